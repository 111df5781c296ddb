/*
 * Collects a row for each finished preview in memory and writes the rows in batches through a
 * function supplied by set_write. record appends under mu_ and calls flush once the batch is full
 * or old enough; flush swaps the rows out, writes them with neither lock held and hands them back
 * to the batch if the write fails. recorder and idle_hook wrap these two calls for the preview
 * code and refer to the object only weakly, so they do nothing once it is gone.
 */
#include "qor/library/core/preview_recording.hpp"

#include <limits>

#include "qor/applog/event.hpp"

namespace qor_library::core {

namespace {
inline constexpr std::string_view kLogName = "qor_index::library";
}

std::shared_ptr<PreviewRecording> PreviewRecording::make(qor_clock::SharedClock clock) {
  return std::make_shared<PreviewRecording>(std::move(clock));
}

PreviewRecording::PreviewRecording(qor_clock::SharedClock clock) : clock_(std::move(clock)) {
  batch_.started = clock_->monotonic();
}

void PreviewRecording::set_write(Write write) {
  std::lock_guard lock(write_mu_);
  write_ = std::make_shared<const Write>(std::move(write));
}

void PreviewRecording::record(const qor_record::ids::Hash32& hash, std::uint32_t px,
                              std::uint64_t bytes) {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    const std::uint64_t wall = clock_->wall_ms();
    constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto mono = clock_->monotonic();
    // The row about to be pushed is already counted, so the push that brings the batch to
    // kBatchRows also flushes it. Age is checked only when a row arrives; a quiet batch waits for
    // another caller of flush.
    due =
        batch_.rows.size() + 1 >= kBatchRows || mono.saturating_since(batch_.started) >= kBatchAge;
    batch_.rows.push_back(qor_library::index::PreviewRow{
        hash, px, bytes, 1, static_cast<std::int64_t>(wall > cap ? cap : wall)});
  }
  // flush locks mu_ itself, so it has to run after the scope above has released it.
  if (due) flush();
}

void PreviewRecording::flush() {
  std::vector<qor_library::index::PreviewRow> rows;
  {
    std::lock_guard lock(mu_);
    if (batch_.rows.empty()) return;
    batch_.started = clock_->monotonic();
    rows.swap(batch_.rows);
  }
  // The copied pointer keeps the function alive during the call even if set_write replaces it
  // meanwhile.
  std::shared_ptr<const Write> write;
  {
    std::lock_guard lock(write_mu_);
    write = write_;
  }
  auto written =
      write ? (*write)(rows)
            : std::expected<void, qor_files::error::IndexError>(
                  std::unexpected(qor_files::error::IndexError(
                      qor_files::error::IndexError::Invalid{"the index is not open yet"})));
  if (written) return;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    dropped = batch_.put_back(std::move(rows));
  }
  qor_applog::warn(
      kLogName, "previews could not be written to the index; tried again later",
      {qor_applog::text("error", written.error().message()), qor_applog::num("dropped", dropped)});
}

qor_media::previews::PreviewRecorder PreviewRecording::recorder() {
  std::weak_ptr<PreviewRecording> self = weak_from_this();
  return std::make_shared<
      const std::function<void(const qor_record::ids::Hash32&, std::uint32_t, std::uint64_t)>>(
      [self](const qor_record::ids::Hash32& hash, std::uint32_t px, std::uint64_t bytes) {
        if (auto me = self.lock()) me->record(hash, px, bytes);
      });
}

qor_media::previews::IdleHook PreviewRecording::idle_hook() {
  std::weak_ptr<PreviewRecording> self = weak_from_this();
  return std::make_shared<const std::function<void()>>([self] {
    if (auto me = self.lock()) me->flush();
  });
}

std::size_t PreviewRecording::waiting() const {
  std::lock_guard lock(mu_);
  return batch_.rows.size();
}

}  // namespace qor_library::core
