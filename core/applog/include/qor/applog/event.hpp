#pragma once
// The structured logging facade every part of the program logs through: an
// event is a level, a target (the name of its log source, e.g.
// "qor_index::fsx": data, which stays as it is when the code that logs
// moves), a message and named fields. Events go to the one
// process-wide sink; before a sink is installed they go nowhere.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace qor_applog {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Field {
  enum class Kind : std::uint8_t {
    Quoted,  // a text value: written in double quotes with escapes
    Plain,   // numbers, booleans, errors and values recorded for display
  };
  std::string_view name;
  std::string value;
  Kind kind;
};

// A text field, written quoted.
Field text(std::string_view name, std::string_view value);
// A field recorded for display, written as it is.
Field display(std::string_view name, std::string_view value);
Field flag(std::string_view name, bool value);
Field err(std::string_view name, std::error_code value);
template <std::integral T>
Field num(std::string_view name, T value) {
  return Field{name, fmt::format("{}", value), Field::Kind::Plain};
}

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Asked before an event is built in full, so filtered events cost little.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) const = 0;
  // An event nobody waits to see on disk (one line a request): it may be
  // held and written with others a little later, in the order logged.
  virtual void write_later(const Event& event) const { write(event); }
  // Writes every event held by `write_later` before it returns.
  virtual void flush() const {}
};

// Installs the process-wide sink. It stays for the rest of the process;
// false (and nothing changes) when one is already installed.
bool install_default_sink(std::shared_ptr<const Sink> sink);
bool has_default_sink();

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// As `emit`, through the sink's `write_later`.
void emit_later(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields = {});
// Writes every line held for later (at a clean stop, before reading the
// log back).
void flush();

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}

}  // namespace qor_applog
