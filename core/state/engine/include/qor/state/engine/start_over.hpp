#pragma once
// The pieces a start over and the settling of an unfinished one run on:
// the mark that says a start over began, the removal of this computer's
// own state in an order that an interrupted run can repeat, the guard that
// keeps the carry intake closed, the family name comparison, the wait for
// the first Photo home to answer and the log lines.
//
// The mark goes last in the removal, so a start over cut short is finished
// by the next start and never undone. The photo folder is never touched.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/api/errors/api_error.hpp"
#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/net/node/node.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/state/engine/key_store.hpp"

namespace qor_state::start_over {

using qor_api::errors::ApiError;

inline constexpr std::string_view kPointerFile = "the pointer file";
inline constexpr std::string_view kKeys = "the keys";
inline constexpr std::string_view kMark = "the mark";
inline constexpr std::string_view kRemovalStopped = "the removal stopped";

// How the family was told: "told", "not_reached" or "not_sent".
inline constexpr std::string_view kTold = "told";
inline constexpr std::string_view kNotReached = "not_reached";
inline constexpr std::string_view kNotSent = "not_sent";

// What the removal of the own state removed.
struct Removed {
  std::uint64_t pointer_files = 0;
  std::uint64_t key_items = 0;
  std::uint64_t marks = 0;
  friend bool operator==(const Removed&, const Removed&) = default;
};

// The live handles a start over let go of, each 0 or 1.
struct Dropped {
  std::uint64_t families = 0;
  std::uint64_t network_nodes = 0;
  std::uint64_t announcements = 0;
  std::uint64_t file_watchers = 0;
  friend bool operator==(const Dropped&, const Dropped&) = default;
};

// The outcome of the settling step: nothing to settle, refused (a start
// over of this run is under way), or the removal ran with its result.
struct NothingToSettle {};
struct Refused {
  ApiError error;
};
struct Ran {
  std::expected<Removed, ApiError> result;
};
using Settled = std::variant<NothingToSettle, Refused, Ran>;

// {"started_ms":…,"v":1}: compact, keys in that order.
std::string mark_text(std::uint64_t started_ms);
// Creates the app-data folder when missing and writes the mark by
// replacement; 500 "start over: the mark could not be written: …".
std::expected<void, ApiError> write_mark(const qor_files::SafeFs& fs,
                                         const std::filesystem::path& app_data,
                                         std::uint64_t started_ms);
bool mark_exists(const std::filesystem::path& app_data);

// Logs the WARN and gives 500 "start over could not finish: <word>" with
// {"reason": "start_over_unfinished"}.
ApiError unfinished(std::string_view word);

// config.json, then the keys through `remover`, then the mark; a file
// already gone counts as removed. Blocking.
std::expected<Removed, ApiError> remove_own_state_with(const std::filesystem::path& app_data,
                                                       const qor_files::SafeFs& fs,
                                                       KeyRemover remover);

// The settling's blocking step, under `own_state_lock` (taken here).
Settled settle_with(const std::filesystem::path& app_data, std::mutex& own_state_lock,
                    const std::atomic<bool>& running, const qor_files::SafeFs& fs,
                    KeyRemover remover);

// INFO "start over: finished" with how, family_told and every count.
void log_finished(std::string_view how, const Dropped& dropped, const Removed& removed,
                  std::string_view family_told);

// Trimmed of white space and lower-cased (full Unicode), equal byte for
// byte.
bool same_name(std::string_view typed, std::string_view name);

// Keeps a library's carry intake closed while armed; dropped armed, it
// opens the intake again when the library still exists.
class IntakeClosed {
 public:
  // Closes the intake on the blocking pool; the task's failure as 500 with
  // its text.
  static boost::asio::awaitable<std::expected<IntakeClosed, ApiError>> close(
      const qor_library::core::Library& library);
  IntakeClosed(IntakeClosed&& other) noexcept;
  IntakeClosed& operator=(IntakeClosed&&) = delete;
  IntakeClosed(const IntakeClosed&) = delete;
  ~IntakeClosed();
  // The intake stays closed for the rest of this run.
  void keep() { armed_ = false; }

 private:
  explicit IntakeClosed(qor_library::core::WeakLibrary library)
      : library_(std::move(library)), armed_(true) {}
  qor_library::core::WeakLibrary library_;
  bool armed_ = false;
};

// One record exchange with a device: success, or the node's error.
using SyncOne = std::function<boost::asio::awaitable<std::expected<void, qor_net::error::NetError>>(
    qor_record::ids::DeviceId)>;
SyncOne sync_with(const qor_net::node::Node& node);

// Whether an exchange's outcome counts as an answer: success, or the
// peer's device_removed (12), refused or closed with.
bool answered(const std::expected<void, qor_net::error::NetError>& outcome);

// One task per home; the first that answered wins and the rest are
// stopped; none when every task ended without an answer or `limit` ran
// out on `clock`.
boost::asio::awaitable<std::optional<qor_record::ids::DeviceId>> first_home_to_answer(
    SyncOne sync, std::vector<qor_record::ids::DeviceId> homes, qor_clock::SharedClock clock,
    std::chrono::nanoseconds limit);

}  // namespace qor_state::start_over
