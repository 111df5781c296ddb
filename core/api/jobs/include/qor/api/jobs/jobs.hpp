#pragma once
// Jobs: long operations that a route starts and answers at once, which the
// page then follows (GET /jobs/{id}) and may cancel (DELETE /jobs/{id}).
// The store only records; the work runs wherever the route started it and
// reports here. Reports after a cancel are dropped, and jobs stay until the
// process ends.
//
//   auto job = store->start("delete_here", hashes.size());
//   ... store->progress(job.id, n, total); ...
//   if (store->get(job.id)->state == JobState::cancelled) stop();
//   store->finish(job.id, result);

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor_api::jobs {

enum class JobState : std::uint8_t { running, done, failed, cancelled };

std::string_view state_text(JobState s);

// The one kind that may not be cancelled: stopping a firewall change half
// way would leave the rules in an unknown state.
inline constexpr std::string_view kFixFirewall = "fix_firewall";

struct Job {
  std::string id;
  std::string kind;
  JobState state = JobState::running;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<nlohmann::json> result;
  std::optional<nlohmann::json> error;

  // {"done","error"?,"id","kind","result"?,"state","total"}
  nlohmann::json to_json() const;
};

class JobStore {
 public:
  // A running job with a new id, done 0 and `total`.
  Job start(std::string_view kind, std::uint64_t total);
  // As `start`, unless a job of `kind` is running (checked and inserted
  // under one hold of the lock).
  std::optional<Job> start_unless_running(std::string_view kind, std::uint64_t total);
  // Only while running.
  void progress(std::string_view id, std::uint64_t done, std::uint64_t total);
  // Unless cancelled: done, with done raised to total; the last outcome
  // reported wins.
  void finish(std::string_view id, nlohmann::json result);
  // Unless cancelled: failed with `error`; an earlier result stays.
  void fail(std::string_view id, nlohmann::json error);
  // True when the job was running and may be cancelled; it is then.
  bool cancel(std::string_view id);
  std::optional<Job> get(std::string_view id) const;
  bool any_running(const std::vector<std::string_view>& kinds) const;
  // Every job kept, whatever its state.
  std::size_t size() const;

 private:
  Job insert_locked(std::string_view kind, std::uint64_t total);

  mutable std::mutex mu_;
  std::map<std::string, Job, std::less<>> jobs_;
};

}  // namespace qor_api::jobs
