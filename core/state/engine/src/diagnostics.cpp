// The Diagnostics screen: the family record's health, the decision to let
// the own log go on without what it lost, and the report a person sends.
#include <mutex>

#include <fmt/format.h>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/applog/files.hpp"
#include "qor/engine/calls/options.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/record_reads.hpp"

namespace qor_state {
namespace {

using nlohmann::json;
using qor_record::ids::DeviceId;

// An upper bound: a shorter log gives fewer lines, and the report's heading states the number
// really read.
constexpr std::size_t kReportLines = 300;
// How many of the last files the screen lists.
constexpr std::size_t kLastFiles = 20;

ApiError no_family() { return ApiError::precondition_failed("no family yet: finish first start"); }

// A device without a name gives null, so the `device_name` key is present in every row that uses
// this.
json name_or_null(const SharedRecord& shared, const DeviceId& device) {
  auto name = diagnostics_json(shared, device);
  return name ? json(*name) : json(nullptr);
}

// Two shapes: a healthy log carries only its state, while a waiting one adds the sequence number
// its loss starts from and since when it waits.
json own_log_json(const std::optional<qor_record::record::OwnLost>& lost) {
  if (!lost) return {{"state", "ok"}};
  return {{"state", "waiting_for_lost_entries"},
          {"lost_from_seq", lost->lost_from_seq},
          {"since_ms", lost->since_ms}};
}

}  // namespace

// Works from copies: the record handle is taken under `inner_mu_`, the record's lists come out in
// a single read, and the JSON is built after both locks are released. Without a node it answers
// with an error; a missing library only leaves the counts at 0 and the transfers empty.
std::expected<json, ApiError> EngineState::diagnostics() const {
  std::optional<SharedRecord> shared;
  {
    std::lock_guard lock(inner_mu_);
    if (inner_.node) shared = inner_.record;
  }
  if (!shared) return std::unexpected(no_family());
  // Returned by value, so the loops below walk lists that stay fixed while the record goes on
  // changing. A name looked up later may therefore be newer than the row it stands in.
  const qor_record::record::Diagnostics d =
      shared->read([](const qor_record::record::FamilyRecord& r) { return r.diagnostics(); });

  // Names are read after the record's diagnostics, one short lock each.
  json forks = json::array();
  for (const auto& f : d.forks) {
    forks.push_back({{"author", f.author.text()},
                     {"device_name", name_or_null(*shared, f.author)},
                     {"seq", f.seq},
                     {"kept_hash", f.kept_hash.text()},
                     {"lost_hash", f.lost_hash.text()},
                     {"found_ms", f.found_ms}});
  }
  json held = json::array();
  for (const auto& h : d.held) {
    held.push_back({{"author", h.author.text()},
                    {"device_name", name_or_null(*shared, h.author)},
                    {"from_seq", h.from_seq},
                    {"count", h.count},
                    {"reason", qor_record::record::to_string(h.reason)},
                    {"since_ms", h.since_ms}});
  }
  json not_applied = json::array();
  // Two lists of the record share one array: first the entries not applied, then those of unknown
  // type. A reader tells the rows apart by `reason` and `type`.
  for (const auto* list : {&d.not_applied, &d.unknown_types}) {
    for (const auto& n : *list) {
      not_applied.push_back({{"author", n.author.text()},
                             {"device_name", name_or_null(*shared, n.author)},
                             {"seq", n.seq},
                             {"type", n.type_code},
                             {"reason", qor_record::fold::reason_name(n.reason)}});
    }
  }
  json rejected = json::array();
  for (const auto& r : d.rejected) {
    // The sequence number and the sending device can both be absent and are then null. The check
    // is written as a code: a value of 3 becomes "S3".
    rejected.push_back({{"author", r.author.text()},
                        {"seq", r.seq ? json(*r.seq) : json(nullptr)},
                        {"check", fmt::format("S{}", static_cast<unsigned>(r.check))},
                        {"from_device", r.from ? json(r.from->text()) : json(nullptr)},
                        {"at_ms", r.at_ms}});
  }

  std::uint64_t files_waiting = 0;
  {
    std::lock_guard lock(inner_mu_);
    if (inner_.library) files_waiting = inner_.library->files_waiting();
  }
  std::uint64_t received_failures = 0;
  std::optional<qor_library::core::Library> library;
  {
    std::lock_guard lock(inner_mu_);
    if (inner_.library) {
      received_failures = inner_.library->received_list_failures();
      // Copied so that the list of received files is read after `inner_mu_` is released, without
      // making other users of the lock wait for it.
      library = *inner_.library;
    }
  }
  // The files that came in, newest first. Each was stored only once its
  // content matched the hash it was announced with.
  json transfers = json::array();
  if (library) {
    auto received = library->last_received(kLastFiles);
    // A failed read costs only this list: it is logged, `transfers` stays empty and the other
    // diagnostics are still returned.
    if (!received) {
      qor_applog::warn(kTarget, "the last files could not be read",
                       {qor_applog::text("error", received.error().message())});
    } else {
      // Walked backwards to put the newest first: files stored at 10, 20 and 30 are listed as 30,
      // 20, 10.
      for (auto it = received->rbegin(); it != received->rend(); ++it) {
        transfers.push_back({{"at_ms", it->stored_ms},
                             {"direction", "in"},
                             {"size_bytes", it->size},
                             {"verified", true},
                             {"result", "stored"},
                             {"hash", it->hash.text()}});
      }
    }
  }
  return json{{"record",
               {{"own_log", own_log_json(d.own_lost)},
                {"forks", std::move(forks)},
                {"held", std::move(held)},
                {"not_applied", std::move(not_applied)},
                {"rejected", std::move(rejected)},
                {"checkpoint_mismatch", d.checkpoint_mismatch}}},
              {"transfers", std::move(transfers)},
              {"files_waiting", files_waiting},
              {"received_list_failures", received_failures}};
}

std::expected<json, ApiError> EngineState::own_log_continue(const json& body) {
  // Only the JSON boolean true counts; the string "true" or the number 1 is refused. The object
  // and key tests must come first, because `[]` on a const json needs a key that exists.
  const bool confirm = body.is_object() && body.contains("confirm") && body["confirm"] == true;
  if (!confirm) {
    return std::unexpected(
        ApiError::validation_failed("confirm must be true")
            .with_details(ApiError::validation_fields({{"confirm", "must be true"}})));
  }
  std::optional<SharedRecord> shared;
  {
    std::lock_guard lock(inner_mu_);
    if (inner_.node) shared = inner_.record;
  }
  if (!shared) return std::unexpected(no_family());
  // The test and the change happen inside one update, so no other writer can come between them.
  // False means that nothing was waiting, which is answered as a conflict instead of a success.
  const bool was_waiting =
      shared->update([](qor_record::record::FamilyRecord& r) { return r.continue_without_lost(); });
  if (!was_waiting) {
    return std::unexpected(ApiError::conflict("the own log is not waiting for lost entries")
                               .with_details({{"reason", "own_log_ok"}}));
  }
  return json{{"own_log", {{"state", "ok"}}}};
}

// Builds plain text and has no error result: what is not there, such as a family, a log folder or
// log lines, is either stated in words or left out.
json EngineState::diagnostics_report() const {
  std::string text;
  {
    std::lock_guard lock(inner_mu_);
    // Both are needed before a role is shown; a library without a running node still reads "not
    // set up".
    const bool family = inner_.node && inner_.library;
    text += "Quorrel " + config_.app_version + "\n";
    text += "System: linux\n";
    text +=
        "This computer: " + (family ? inner_.library->role() : std::string("not set up")) + "\n";
    text += std::string("Headless: ") + (config_.headless ? "true" : "false") + "\n";
    if (inner_.node && inner_.path_report) {
      // Runs with `inner_mu_` held, so a slow path report delays everything else that needs this
      // lock.
      text += "\n" + inner_.path_report(static_cast<std::uint64_t>(now_ms()));
    }
  }
  // The log files are read outside every lock.
  if (!config_.app_data) {
    text += "\nThis engine keeps no log files (it has no app data folder).\n";
  } else {
    // Lines held for a batch are written first, so the report ends with
    // the newest.
    qor_applog::flush();
    const auto lines =
        qor_applog::last_lines(qor_engine::logs_folder(*config_.app_data), kReportLines);
    if (lines.empty()) {
      text += "\nThis computer's log holds no line yet.\n";
    } else {
      text += fmt::format("\nThe last {} lines of this computer's log (times are UTC):\n",
                          lines.size());
      for (const auto& l : lines) text += l + "\n";
    }
  }
  return json{{"text", std::move(text)}};
}

}  // namespace qor_state
