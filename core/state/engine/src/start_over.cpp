// The pieces of a start over: the mark, the removal of this computer's own
// state, the settling step, the log lines, the name comparison and the
// carry intake guard.
#include "qor/state/engine/start_over.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/library/qordir/app_config.hpp"
#include "qor/text/case.hpp"
#include "qor/text/properties.hpp"

namespace qor_state::start_over {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kStartOverTarget = "qor_api::state";
constexpr std::string_view kMarkFile = "start-over.json";

// Looks at the entry itself without following a symbolic link, so a link whose target is gone
// still counts as existing. The error code overload keeps a failed look from throwing.
bool exists_now(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// Doubled braces are fmt's way to print a single one: 1700 gives {"started_ms":1700,"v":1}.
std::string mark_text(std::uint64_t started_ms) {
  return fmt::format("{{\"started_ms\":{},\"v\":1}}", started_ms);
}

std::expected<void, ApiError> write_mark(const qor_files::SafeFs& fs, const fs::path& app_data,
                                         std::uint64_t started_ms) {
  auto fail = [](const auto& error) {
    return std::unexpected(
        ApiError::internal("start over: the mark could not be written: " + error.message()));
  };
  // The folder comes first because the mark is written directly inside it. Callers must have the
  // mark in place before they remove anything, since settle_with acts only when it finds one.
  if (auto made = qor_library::qordir::make_app_data_folder(app_data); !made)
    return fail(made.error());
  if (auto written = fs.write_with(app_data / kMarkFile, mark_text(started_ms), {.mode = 0600});
      !written) {
    return fail(written.error());
  }
  return {};
}

bool mark_exists(const fs::path& app_data) { return exists_now(app_data / kMarkFile); }

// Logs and builds the error in one step, so the word for the failed step is the same in both. The
// reason detail stays fixed whichever step failed.
ApiError unfinished(std::string_view word) {
  qor_applog::warn(kStartOverTarget, "start over: could not finish, it goes on at the next start",
                   {qor_applog::text("step", word)});
  return ApiError::internal(fmt::format("start over could not finish: {}", word))
      .with_details({{"reason", "start_over_unfinished"}});
}

std::expected<Removed, ApiError> remove_own_state_with(const fs::path& app_data,
                                                       const qor_files::SafeFs& fs,
                                                       KeyRemover remover) {
  Removed removed;
  const fs::path config = app_data / qor_library::qordir::kAppConfigFile;
  // Counted before the removal, since afterwards nothing would show whether the file had been
  // there.
  removed.pointer_files = exists_now(config) ? 1 : 0;
  // On failure the remover is dropped without running: the mark stays and
  // the next start repeats the whole removal.
  if (auto gone = fs.remove_file(config); !gone) return std::unexpected(unfinished(kPointerFile));
  if (auto keys = remover(); !keys) return std::unexpected(unfinished(kKeys));
  // A fixed number, set whenever the remover succeeds; it does not count what was found.
  removed.key_items = 2;
  const fs::path mark = app_data / kMarkFile;
  removed.marks = exists_now(mark) ? 1 : 0;
  // The mark must go last: removed any earlier, a failure in a later step would leave state behind
  // with nothing to make the next start try again.
  if (auto gone = fs.remove_file(mark); !gone) return std::unexpected(unfinished(kMark));
  return removed;
}

// Finishes an interrupted start over. The lock is the one remove_own_state_async holds, so two
// removals cannot overlap, and the mark is checked only once it is held.
Settled settle_with(const fs::path& app_data, std::mutex& own_state_lock,
                    const std::atomic<bool>& running, const qor_files::SafeFs& fs,
                    KeyRemover remover) {
  std::lock_guard lock(own_state_lock);
  // A removal that held the lock before us may have finished it.
  if (!mark_exists(app_data)) return NothingToSettle{};
  // A start over writes its mark well before its removal, so a mark seen while the flag is set
  // belongs to a request still at work and must not be settled under it.
  if (running.load()) {
    return Refused{
        ApiError::conflict("a start over is running").with_details({{"reason", "running"}})};
  }
  qor_applog::info(kStartOverTarget, "start over: finishing what an earlier run began");
  // Ran means the removal was tried; the result inside may still be an error, which the caller has
  // to check.
  return Ran{remove_own_state_with(app_data, fs, std::move(remover))};
}

void log_finished(std::string_view how, const Dropped& dropped, const Removed& removed,
                  std::string_view family_told) {
  qor_applog::info(
      kStartOverTarget, "start over: finished",
      {qor_applog::text("how", how), qor_applog::text("family_told", family_told),
       qor_applog::num("families", dropped.families),
       qor_applog::num("network_nodes", dropped.network_nodes),
       qor_applog::num("announcements", dropped.announcements),
       qor_applog::num("file_watchers", dropped.file_watchers),
       qor_applog::num("pointer_files", removed.pointer_files),
       qor_applog::num("key_items", removed.key_items), qor_applog::num("marks", removed.marks)});
}

// Case and outer white space do not count: " Lake House " matches "lake house". Inner spaces do.
bool same_name(std::string_view typed, std::string_view name) {
  return qor_text::to_lower(qor_text::trim_white_space(typed)) ==
         qor_text::to_lower(qor_text::trim_white_space(name));
}

// Closes the intake on the blocking pool and returns a guard. The guard keeps only a downgraded
// handle, because start_over_steps later waits for the library to close while the guard is still
// alive.
boost::asio::awaitable<std::expected<IntakeClosed, ApiError>> IntakeClosed::close(
    const qor_library::core::Library& library) {
  auto shut = [library] { library.carry_close_intake(); };
  auto done = co_await qor_async::run_blocking(std::move(shut));
  // Closed or not, the guard opens it again when dropped.
  IntakeClosed guard(library.downgrade());
  if (!done) co_return std::unexpected(ApiError::internal(done.error().message()));
  co_return std::move(guard);
}

// Disarms the source, so that the emptied guard does not reopen the intake when it is destroyed,
// as happens to the local one on return from close.
IntakeClosed::IntakeClosed(IntakeClosed&& other) noexcept
    : library_(std::move(other.library_)), armed_(std::exchange(other.armed_, false)) {}

IntakeClosed::~IntakeClosed() {
  if (!armed_) return;
  // If the library is already gone, there is no intake left to reopen.
  if (auto library = library_.upgrade()) library->carry_open_intake();
}

}  // namespace qor_state::start_over
