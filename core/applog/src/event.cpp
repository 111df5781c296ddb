#include "qor/applog/event.hpp"

#include <atomic>

#include "qor/files/durable.hpp"

namespace qor_applog {

namespace {
// Set once and never cleared: the sink lives until the process ends, so a
// plain pointer read is enough on the logging path.
std::atomic<const Sink*> g_sink{nullptr};
// Never freed, so that a line logged while the process exits still finds it.
const std::shared_ptr<const Sink>* g_keep = nullptr;

void report_folder_flush(std::string_view step, std::error_code failure) {
  warn("qor_index::fsx", "the step is done, but its folder could not be flushed to the disk",
       {text("step", step), err("error", failure)});
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

Field text(std::string_view name, std::string_view value) {
  return Field{name, std::string(value), Field::Kind::Quoted};
}

Field display(std::string_view name, std::string_view value) {
  return Field{name, std::string(value), Field::Kind::Plain};
}

Field flag(std::string_view name, bool value) {
  return Field{name, value ? "true" : "false", Field::Kind::Plain};
}

Field err(std::string_view name, std::error_code value) {
  return Field{name, value.message(), Field::Kind::Plain};
}

bool install_default_sink(std::shared_ptr<const Sink> sink) {
  if (!sink) return false;
  const Sink* expected = nullptr;
  const Sink* raw = sink.get();
  if (!g_sink.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return false;
  // Kept alive for the rest of the process on purpose; only the one
  // thread whose exchange succeeded gets here.
  g_keep = new std::shared_ptr<const Sink>(std::move(sink));
  qor_files::set_flush_failure_reporter(&report_folder_flush);
  return true;
}

bool has_default_sink() { return g_sink.load(std::memory_order_acquire) != nullptr; }

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->write(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

void emit_later(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) {
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->write_later(
      Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

void flush() {
  if (const Sink* sink = g_sink.load(std::memory_order_acquire)) sink->flush();
}

}  // namespace qor_applog
