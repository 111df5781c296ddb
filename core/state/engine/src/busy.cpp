// The busy marker: its text, its write, the watch that keeps it and the
// engine state's reason.
#include "qor/state/engine/busy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "qor/api/jobs/jobs.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/time.hpp"
#include "qor/files/fsutil/private.hpp"
#include "qor/files/fsutil/write.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace busy {

std::string_view word(std::optional<BusyReason> reason) {
  if (!reason) return "none";
  switch (*reason) {
    case BusyReason::backup: return "backup";
    case BusyReason::camera_import: return "camera import";
    case BusyReason::restore: return "restore";
  }
  return "none";
}

std::string render(std::optional<BusyReason> reason, std::int64_t since_ms,
                   std::int64_t updated_at_ms) {
  // The words need no escaping.
  return fmt::format(R"({{"busy":{},"reason":"{}","since_ms":{},"updated_at_ms":{}}})",
                     reason.has_value(), word(reason), since_ms, updated_at_ms);
}

void write_atomic(const std::filesystem::path& folder, std::string_view text) {
  // The folder may be one the engine was given (the state text's), so an
  // existing one keeps its mode; it must still be this user's, and the
  // marker is never written through a link planted at its name.
  if (!qor_files::fsutil::own_folder(folder)) return;
  const auto tmp = folder / (std::string(kFileName) + ".tmp");
  const auto opened = qor_files::fsutil::open_private(tmp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) return;
  const int fd = *opened;
  bool ok = qor_files::fsutil::write_all(fd, text).has_value();
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), (folder / kFileName).c_str()) == 0) return;
  ::unlink(tmp.c_str());
}

std::optional<std::string> Marker::next(std::optional<BusyReason> reason, std::int64_t now_ms) {
  if (written_ && reason == reason_) {
    if (!reason) return std::nullopt;
    if (now_ms - last_write_ms_ < kHeartbeatMs) return std::nullopt;
  } else {
    since_ms_ = now_ms;
  }
  written_ = true;
  reason_ = reason;
  last_write_ms_ = now_ms;
  return render(reason, since_ms_, now_ms);
}

boost::asio::awaitable<void> watch(qor_clock::SharedClock clock, std::function<Reading()> read,
                                   std::function<boost::asio::awaitable<void>(std::string)> write) {
  Marker marker;
  for (;;) {
    const auto now = static_cast<std::int64_t>(
        std::min<std::uint64_t>(clock->wall_ms(), std::numeric_limits<std::int64_t>::max()));
    const auto reading = read();
    if (reading.gone) co_return;
    if (auto text = marker.next(reading.reason, now)) co_await write(std::move(*text));
    co_await qor_async::sleep(clock, kCycle);
  }
}

}  // namespace busy

std::optional<std::filesystem::path> EngineState::busy_dir() const {
  if (config_.app_data && !config_.app_data->empty()) return config_.app_data;
  if (config_.engine_state_text) {
    auto parent = std::filesystem::path(*config_.engine_state_text).parent_path();
    if (!parent.empty()) return parent;
  }
  return std::nullopt;
}

std::optional<BusyReason> EngineState::busy_reason(const qor_api::jobs::JobStore& jobs) const {
  if (phones_.any_sending()) return BusyReason::backup;
  if (activity_flags_.camera_moving() || camera_importing()) return BusyReason::camera_import;
  if (activity_flags_.restore_word() == "setting_up") return BusyReason::restore;
  // Restoring missing files moves photos as much as the other restores do.
  if (jobs.any_running({"restore", "mirror_restore", "missing_restore"}))
    return BusyReason::restore;
  if (jobs.any_running({"mirror_copy"})) return BusyReason::backup;
  return std::nullopt;
}

boost::asio::awaitable<void> EngineState::watch_busy(
    std::shared_ptr<qor_api::jobs::JobStore> jobs) {
  auto folder = busy_dir();
  if (!folder || !jobs) return []() -> boost::asio::awaitable<void> { co_return; }();
  std::weak_ptr<const EngineState> weak = weak_from_this();
  auto read = [weak, jobs]() -> busy::Reading {
    auto s = weak.lock();
    if (!s) return {.gone = true, .reason = std::nullopt};
    return {.reason = s->busy_reason(*jobs)};
  };
  auto write = [folder = *folder](std::string text) -> boost::asio::awaitable<void> {
    // Its failure, and the pool's, are the marker's own silence.
    // Made outside the co_await: g++ 12 destroys captures made in its
    // operand twice.
    auto job = [folder, text = std::move(text)] { busy::write_atomic(folder, text); };
    (void)co_await qor_async::run_blocking(std::move(job));
  };
  return busy::watch(config_.clock, std::move(read), std::move(write));
}

void EngineState::write_busy_idle() {
  auto folder = busy_dir();
  if (!folder) return;
  const auto now = now_ms();
  busy::write_atomic(*folder, busy::render(std::nullopt, now, now));
}

}  // namespace qor_state
