#pragma once
// Bringing back photos whose file is gone from the library: first from the
// family's other computers that hold copies, then from this library's
// backup drives plugged in now. The plan refuses at once every reason not
// to start; the run is a background job that ends with what came back
// and, for the rest, whether anybody holds them.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/server/router.hpp"
#include "qor/async/asio.hpp"
#include "qor/library/core/library.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_api::events {
class EventBus;
}
namespace qor_api::jobs {
class JobStore;
}

namespace qor_api::routes_missing {

using errors::ApiError;
using qor_library::core::Library;
using qor_record::ids::Hash32;

inline constexpr std::size_t kBatch = 500;
inline constexpr std::size_t kMaxRequested = 10'000;

// What the other computers that hold copies answered for one batch.
struct AskReport {
  std::uint64_t fetched = 0;
  std::uint64_t answered = 0;
  std::uint64_t unreachable = 0;
  // Some pull failed part-way.
  std::optional<std::string> error;
};

struct DriveFetch {
  std::uint64_t copied = 0;
  bool failed = false;
};

// Where copies may be: the other computers and the backup drives.
class RestoreSources {
 public:
  virtual ~RestoreSources() = default;
  virtual bool is_photo_home() const = 0;
  // Recorded backup drives of this library, and of them plugged in now.
  virtual std::pair<std::uint64_t, std::uint64_t> usb_source_counts() const = 0;
  // Blocking.
  virtual DriveFetch usb_fetch_back_for(const std::set<Hash32>& hashes) = 0;
  virtual bool has_fetch_sources() const = 0;
  virtual asio::awaitable<AskReport> ask_sources(std::vector<Hash32> batch) = 0;
};

// What a restore needs of the engine.
struct RestoreHost {
  std::expected<Library, ApiError> library =
      std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  bool node_running = false;
  std::shared_ptr<std::atomic<bool>> running;  // one per engine
  std::shared_ptr<RestoreSources> sources;
  std::shared_ptr<events::EventBus> events;
  std::int64_t now_ms = 0;
};

// Holds the restore-running flag from the plan to the end of the run; a
// plan or run dropped early clears it too.
class RunningFlag {
 public:
  explicit RunningFlag(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  RunningFlag(RunningFlag&& o) noexcept : flag_(std::move(o.flag_)) {}
  RunningFlag& operator=(RunningFlag&& o) noexcept {
    if (this != &o) {
      release();
      flag_ = std::move(o.flag_);
    }
    return *this;
  }
  ~RunningFlag() { release(); }
  void release() {
    if (flag_) flag_->store(false);
    flag_.reset();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct RestorePlan {
  std::vector<Hash32> hashes;
  Library library;
  std::shared_ptr<RestoreSources> sources;
  std::shared_ptr<events::EventBus> events;
  RunningFlag flag;
};

// Blocking: reads the missing list.
std::expected<RestorePlan, ApiError> plan(RestoreHost host, const nlohmann::json& body);

// Progress goes to the job; the answer is the job's result.
asio::awaitable<nlohmann::json> run(RestorePlan plan, std::shared_ptr<jobs::JobStore> jobs,
                                    std::string job_id);

// POST /api/v1/missing/restore over the engine state.
asio::awaitable<server::Answer> post_restore(const server::AppState& state, http::Request& req);
void add_routes(server::Router& router);

// The same over another host, for tests with scripted sources.
using HostOf = std::function<std::expected<RestoreHost, ApiError>(const server::AppState&)>;
asio::awaitable<server::Answer> post_restore_with(const server::AppState& state, http::Request& req,
                                                  const HostOf& host_of);
void add_routes(server::Router& router, HostOf host_of);

}  // namespace qor_api::routes_missing
