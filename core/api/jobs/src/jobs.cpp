/*
 * Keeps job records in a map guarded by one mutex and applies the rules for changing their state.
 * Callers get copies, so a `Job` in hand does not follow later reports and has to be fetched again
 * with `get`. Reports for an unknown id are dropped without an error.
 */
#include "qor/api/jobs/jobs.hpp"

#include <algorithm>
#include <utility>

#include "qor/api/secrets/ids.hpp"

namespace qor_api::jobs {

std::string_view state_text(JobState s) {
  switch (s) {
    case JobState::running: return "running";
    case JobState::done: return "done";
    case JobState::failed: return "failed";
    case JobState::cancelled: return "cancelled";
  }
  return "running";
}

nlohmann::json Job::to_json() const {
  // nlohmann's object is a std::map: keys come out in byte order.
  nlohmann::json j = nlohmann::json::object();
  j["id"] = id;
  j["kind"] = kind;
  j["state"] = state_text(state);
  j["done"] = done;
  j["total"] = total;
  // `result` and `error` are left out when unset; both appear when a job received one outcome
  // after the other.
  if (result) j["result"] = *result;
  if (error) j["error"] = *error;
  return j;
}

// The caller must hold `mu_`, which is not recursive, so taking it here again would deadlock.
// Holding it across the lookup and the insert keeps the id unique.
Job JobStore::insert_locked(std::string_view kind, std::uint64_t total) {
  for (;;) {
    // Job ids name work, they grant nothing: the predictable fallback of
    // `random_id` is fine here. Should it ever repeat an id, draw again
    // rather than overwrite a job.
    Job job;
    job.id = secrets::ids::random_id("job_", 6);
    job.kind = std::string(kind);
    job.total = total;
    if (jobs_.contains(job.id)) continue;
    jobs_.emplace(job.id, job);
    return job;
  }
}

Job JobStore::start(std::string_view kind, std::uint64_t total) {
  std::lock_guard lock(mu_);
  return insert_locked(kind, total);
}

// Calling `any_running` and then `start` would release the lock in between and let two callers
// both start a job.
std::optional<Job> JobStore::start_unless_running(std::string_view kind, std::uint64_t total) {
  std::lock_guard lock(mu_);
  for (const auto& [id, job] : jobs_) {
    if (job.state == JobState::running && job.kind == kind) return std::nullopt;
  }
  return insert_locked(kind, total);
}

void JobStore::progress(std::string_view id, std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.state != JobState::running) return;
  it->second.done = done;
  it->second.total = total;
}

void JobStore::finish(std::string_view id, nlohmann::json result) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.state == JobState::cancelled) return;
  auto& job = it->second;
  job.state = JobState::done;
  // Progress of 3 out of 10 becomes 10, while 5 out of 2 stays 5, so the count never goes down.
  job.done = std::max(job.done, job.total);
  job.result = std::move(result);
}

// Only a cancel blocks this, so a job already done can still turn failed; its `done` count and
// result are left as they were.
void JobStore::fail(std::string_view id, nlohmann::json error) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.state == JobState::cancelled) return;
  it->second.state = JobState::failed;
  it->second.error = std::move(error);
}

bool JobStore::cancel(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  // The kind is tested under the same lock as the state, so a firewall job is refused even while
  // running.
  if (it == jobs_.end() || it->second.state != JobState::running || it->second.kind == kFixFirewall)
    return false;
  it->second.state = JobState::cancelled;
  return true;
}

std::optional<Job> JobStore::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

bool JobStore::any_running(const std::vector<std::string_view>& kinds) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, job] : jobs_) {
    if (job.state != JobState::running) continue;
    if (std::find(kinds.begin(), kinds.end(), job.kind) != kinds.end()) return true;
  }
  return false;
}

std::size_t JobStore::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace qor_api::jobs
