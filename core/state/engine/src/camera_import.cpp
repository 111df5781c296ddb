// The answer to "whose camera is this?" turned into a running import: the
// record is claimed under the camera lock, the family learns the person
// and the camera, the camera gets its folder, the import is planned again
// against the disk's room and its thread starts. Every failure puts the
// record back where it was, so that the page can ask again.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "qor/api/fields/fields.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/names/names.hpp"
#include "qor/library/owners/inputs.hpp"
#include "qor/record/family/fold/fold.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace {

constexpr std::string_view kImportTarget = "qor_api::state::camera";
// An earlier import of the same volume is waited for at most this often.
constexpr int kEarlierImportWaits = 600;
// Together with the count above this bounds the wait at about a minute (600 times 100 ms), after
// which the new import goes on to start its thread.
constexpr auto kEarlierImportWait = std::chrono::milliseconds(100);

ApiError no_family_yet() {
  return ApiError::precondition_failed("no family yet: finish first start");
}

// Appends entries as this computer and answers the fold's refusal, if any.
std::expected<void, ApiError> write_entries(const camera::NodeFamily& family,
                                            std::vector<qor_record::body::Item> items,
                                            const qor_clock::Clock& clock) {
  // Without a signer this computer cannot write entries, which is answered like having no family.
  if (!family.signer) return std::unexpected(no_family_yet());
  auto appended = family.record.append(*family.signer, std::move(items), clock);
  if (!appended) return std::unexpected(qor_api::fields::append_error(appended.error()));
  return family.record.read(
      [&](const qor_record::record::FamilyRecord& record) -> std::expected<void, ApiError> {
        // A successful append only means that the entries were written; the fold may still refuse
        // them. The refused entries are therefore searched for the hashes of those just appended,
        // and refusals of other entries are passed over.
        for (const auto& skipped : record.fold().not_applied()) {
          const bool ours = std::ranges::any_of(
              *appended, [&](const auto& e) { return e.hash() == skipped.hash; });
          if (!ours) continue;
          return std::unexpected(ApiError::conflict(
              fmt::format("the family record did not take this change ({}): load the album again",
                          qor_record::fold::reason_name(skipped.reason))));
        }
        return {};
      });
}

bool person_in_family(const camera::NodeFamily& family, const qor_record::ids::PersonId& person) {
  return family.record.read([&](const qor_record::record::FamilyRecord& record) {
    return record.state().contains("person/" + person.text() + "/added");
  });
}

}  // namespace

namespace camera {

// A text person_id wins over family, and "family": false alone is no answer. Without a person the
// whole body counts as no answer, its other fields included, and camera_import then falls back to
// the answer kept in the record. For example {"family": true} gives the person "family" with
// remember on and junk kept.
std::optional<CameraAnswer> answer_of(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  CameraAnswer answer;
  const auto person = body.find("person_id");
  const auto family = body.find("family");
  if (person != body.end() && person->is_string()) {
    answer.person = person->get<std::string>();
  } else if (family != body.end() && family->is_boolean() && family->get<bool>()) {
    answer.person = "family";
  } else {
    return std::nullopt;
  }
  const auto remember = body.find("remember");
  answer.remember = remember != body.end() && remember->is_boolean() ? remember->get<bool>() : true;
  const auto junk = body.find("leave_out_junk");
  answer.leave_out_junk = junk != body.end() && junk->is_boolean() ? junk->get<bool>() : false;
  return answer;
}

}  // namespace camera

std::optional<camera::stage::NoSpace> EngineState::camera_room(const Library& library,
                                                               std::uint64_t items,
                                                               std::uint64_t bytes) {
  auto status = library.disk_status();
  // A disk whose room cannot be read counts as having enough, so it does not hold up the import.
  // With 300 bytes of room and 500 to bring, the answer is 500 needed and 200 short; an exact fit
  // passes.
  if (!status || status->room >= bytes) return std::nullopt;
  return camera::stage::NoSpace{bytes, bytes - status->room, 0, items};
}

// Works in two halves. The record is checked and copied into a claim under camera_mu_, then
// camera_import_claimed does the slow work without that lock. The claim holds its own copies and
// shared pointers, because the record may be erased in the meantime by a new attach.
std::expected<nlohmann::json, ApiError> EngineState::camera_import(std::string_view id,
                                                                   const nlohmann::json& body) {
  // Opened before the lock is taken, and before the record is touched, so a failure here leaves
  // nothing to put back.
  auto library = this->library();
  if (!library) return std::unexpected(std::move(library.error()));
  const auto given = camera::answer_of(body);

  camera::Claim claim;
  {
    std::lock_guard lock(camera_mu_);
    camera::Conn* c = camera_hub_.find(id);
    if (c == nullptr) return std::unexpected(ApiError::not_found("no such camera"));
    if (!camera::is<camera::stage::Asking>(c->stage) &&
        !camera::is<camera::stage::NoSpace>(c->stage)) {
      return std::unexpected(ApiError::conflict("this camera is not waiting for an answer")
                                 .with_details({{"reason", "not_waiting"}}));
    }
    // Each refusal up to accept returns with the stage unchanged.
    if (!c->identity) return std::unexpected(ApiError::conflict("the camera is still being read"));
    camera::CameraAnswer answer;
    if (given) {
      answer = *given;
    } else if (c->answer) {
      // The answer kept by accept outlives a failed set-up or a lack of room, so the page can try
      // again without naming the person a second time.
      answer = *c->answer;
    } else {
      return std::unexpected(ApiError::bad_request("whose camera is this?"));
    }
    claim.connection = c->connection;
    // Copied rather than moved, since the same answer is moved into the record by accept below.
    claim.answer = answer;
    claim.identity = c->identity;
    claim.storage = c->storage;
    claim.items = c->items;
    // Shared with the record: camera_stop raises the very flag that the import's thread is given.
    claim.stop = c->stop;
    claim.finished = c->finished;
    claim.source = c->source;
    claim.person = c->person;
    claim.automatic = c->automatic;
    claim.generation = c->generation;
    // From here a second answer finds the record `Starting` and is refused.
    auto before = camera_hub_.accept(id, std::move(answer));
    // The stage was checked under this same lock, so accept has a stage to hand back; the plain
    // question is only a fallback.
    claim.before = before ? std::move(*before) : camera::Stage{camera::stage::Asking{}};
  }

  const std::string key(id);
  auto answer = camera_import_claimed(claim, key, *library);
  if (!answer) {
    {
      std::lock_guard lock(camera_mu_);
      camera_hub_.set_up_failed(key, claim.before);
    }
    camera_changed(key);
  }
  return answer;
}

// The order of the steps matters. The person comes before the source, whose entry names that
// person; the entries come before the folders, which are built from the record; the plan comes
// before set_up, which needs its sizes; and the thread starts last, with the generation that
// set_up returned. camera_mu_ is held only for short spans between them.
std::expected<nlohmann::json, ApiError> EngineState::camera_import_claimed(
    const camera::Claim& claim, const std::string& id, const Library& library) {
  if (!claim.identity) return std::unexpected(ApiError::conflict("the camera is still being read"));
  const auto& identity = *claim.identity;
  const auto& clock = *config_.clock;

  // Whose camera it is.
  qor_record::ids::PersonId person;
  // "family" is the marker set by answer_of and not an id, so it must be tested before parsing.
  // The shared person is made the first time it is needed, and its entry is written before its id
  // is used.
  if (claim.answer.person == "family") {
    if (auto shared = shared_person()) {
      person = *shared;
    } else {
      auto family = node_family();
      if (!family) return std::unexpected(no_family_yet());
      auto fresh = qor_state::online::random_person_id();
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      qor_record::body::PersonAdded added;
      added.person = *fresh;
      added.name = "Family";
      added.folder = "Family";
      added.permissions = qor_record::body::member_permissions();
      added.shared = true;
      if (auto written = write_entries(*family, {added.item()}, clock); !written)
        return std::unexpected(std::move(written.error()));
      person = *fresh;
    }
  } else {
    auto parsed = qor_record::ids::PersonId::from_str(claim.answer.person);
    if (!parsed) return std::unexpected(ApiError::bad_request("bad person_id"));
    auto family = node_family();
    if (!family) return std::unexpected(no_family_yet());
    // An id can be well formed and still belong to nobody; this keeps it out of the source's
    // entry.
    if (!person_in_family(*family, *parsed))
      return std::unexpected(ApiError::not_found("no such person"));
    person = *parsed;
  }

  // Fetched again because an existing shared person is found above without asking for the family.
  auto family = node_family();
  if (!family) return std::unexpected(no_family_yet());

  // The camera as a source of the family, with its person and auto flag.
  qor_record::ids::SourceId source;
  // A known source gets an entry only for what differs. If the person is the same and only the
  // remember choice changed, the update carries just the automatic flag; if nothing changed,
  // nothing is written and repeated imports do not make the record grow.
  if (claim.source) {
    source = *claim.source;
    qor_record::body::SourceUpdated update;
    update.source = source;
    if (!claim.person || *claim.person != person) update.person = person;
    if (claim.automatic != claim.answer.remember) update.automatic = claim.answer.remember;
    if (update.person || update.automatic) {
      if (auto written = write_entries(*family, {update.item()}, clock); !written)
        return std::unexpected(std::move(written.error()));
    }
  } else {
    auto fresh = camera::random_source_id();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    source = *fresh;
    qor_record::body::SourceAdded added;
    added.source = source;
    added.name = identity.name;
    // These are the numbers that kind_word reads: 4 is shown as "card", and 1 as "camera".
    added.kind =
        claim.storage && claim.storage->kind() == qor_media::camera::StorageKind::Card ? 4 : 1;
    added.model = identity.name;
    added.serial = identity.serial;
    added.person = person;
    added.folder = qor_library::names::device_folder_name(identity.name);
    added.automatic = claim.answer.remember;
    added.make = identity.make;
    if (auto written = write_entries(*family, {added.item()}, clock); !written)
      return std::unexpected(std::move(written.error()));
  }

  // Its names, remembered here and shared; none of this stops the set-up.
  const auto learnable = learnable_names(source, identity);
  library.learn_camera_alias(source, learnable.learn_keys());
  share_camera_names(source, learnable);
  refresh_folders();
  // The library's folders follow the record the entries went into, so the
  // camera's folder is known before anything is copied into it.
  library.set_folders(family->record.read([](const qor_record::record::FamilyRecord& record) {
    return qor_library::owners::FolderInputs::from_state(record.state());
  }));
  if (!library.folders().device_folder(person, qor_library::owners::FolderOwner(source)))
    return std::unexpected(ApiError::internal("the camera's folder was not made"));

  // What is new now, with what this camera brought before.
  const bool use_seen = identity.serial.has_value();
  std::optional<qor_media::camera::Seen> seen;
  if (use_seen) seen = library.camera_seen(source);
  // Static, so that the reference below has a living empty list to bind to when the claim has
  // none.
  static const std::vector<qor_media::camera::CardItem> kNoItems;
  const auto& items = claim.items ? *claim.items : kNoItems;
  auto plan =
      library.plan_camera_import(items, seen ? &*seen : nullptr, claim.answer.leave_out_junk);
  if (!plan) return std::unexpected(ApiError::from(plan.error()));
  // Copied because the plan is moved into the record below while the thread still needs this list.
  const std::vector<std::size_t> fresh_items = plan->items;
  const std::uint64_t planned = fresh_items.size();
  const auto short_of_room = camera_room(library, planned, plan->new_bytes);
  // A clock set before 1970 gives a negative time, which would become a huge number once unsigned.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_ms()));

  std::optional<std::uint64_t> generation;
  bool running = false;
  bool no_space = false;
  {
    std::lock_guard lock(camera_mu_);
    camera::Hub::SetUp setup;
    setup.source = source;
    setup.person = person;
    setup.automatic = claim.answer.remember;
    setup.plan = std::move(*plan);
    // Turns the shortage back into free bytes for set_up to compare: 500 needed and 200 short
    // means 300 free, and set_up arrives at the same shortage. With no shortage the largest value
    // lets any plan through.
    setup.free_bytes = short_of_room ? short_of_room->needed_bytes - short_of_room->short_by_bytes
                                     : std::numeric_limits<std::uint64_t>::max();
    setup.now_ms = now;
    generation = camera_hub_.set_up(id, std::move(setup));
    // Read under the same lock as set_up, so the stage seen is the one it has just chosen.
    if (const auto* c = camera_hub_.find(id); generation && c != nullptr) {
      running = camera::is<camera::stage::Running>(c->stage);
      no_space = camera::is<camera::stage::NoSpace>(c->stage);
    }
  }
  // The record was erased, or left Starting, while the lock was not held.
  if (!generation) return std::unexpected(ApiError::not_found("no such camera"));
  camera_changed(id);
  if (no_space) camera_prompt();
  // Nothing new and too little room are not errors: the call succeeds and says that no import
  // started.
  if (!running) return nlohmann::json{{"started", false}};

  // An import of this volume that a new attach took over must end first.
  for (int waits = 0; waits < kEarlierImportWaits; ++waits) {
    std::vector<camera::Flag> earlier;
    {
      std::lock_guard lock(camera_mu_);
      // Asked afresh in each round, which also drops the imports that have ended since.
      if (!camera_hub_.still_running(claim.connection)) break;
      for (const auto& [connection, finished] : camera_hub_.running())
        if (connection == claim.connection) earlier.push_back(finished);
    }
    // The wait uses the wake's own mutex and copies of the flags, so camera_mu_ stays free and the
    // earlier import can still report its end.
    std::unique_lock lock(camera_wake_.mutex());
    camera_wake_.wait_for(lock, kEarlierImportWait, [&] {
      return std::ranges::all_of(earlier, [](const camera::Flag& f) { return f->load(); });
    });
  }

  qor_media::camera::CameraTarget target{person, source};
  // The thread outlives this call, so it captures everything by value. It holds the engine only
  // weakly until it runs: if the engine is gone by then, the copying is skipped, but the finished
  // flag is still raised.
  auto started = camera_threads_->start(
      "camera-import", [weak = weak_from_this(), wake = camera_wake_, id, generation = *generation,
                        storage = claim.storage, items = claim.items, fresh_items, target, use_seen,
                        stop = claim.stop, finished = claim.finished] {
        if (auto state = weak.lock())
          state->camera_run(id, generation, storage, items, fresh_items, target, use_seen, stop);
        finished->store(true);
        // A later import of the same volume waits for this flag.
        { std::lock_guard barrier(wake.mutex()); }
        // Taking and releasing the mutex after the flag is raised closes a gap: a waiter that saw
        // the flag down but was not yet asleep would otherwise miss this call and sleep out its
        // time.
        wake.notify_all();
      });
  if (!started) {
    qor_applog::warn(kImportTarget, "the import of a camera could not start",
                     {qor_applog::text("error", started.error())});
    // Left `Running` without a thread, the record would never end.
    camera::RunEnd end;
    // ended turns this into Disconnected with nothing safe, a stage that the caller's
    // set_up_failed leaves alone.
    end.how = camera::RunEnd::How::Failed;
    end.planned = planned;
    {
      std::lock_guard lock(camera_mu_);
      camera_hub_.ended(id, *generation, end);
    }
    // No thread will raise it now, and a new attach may already have put this flag among those
    // that a later import waits for.
    claim.finished->store(true);
    camera_changed(id);
    return std::unexpected(ApiError::internal("the import of a camera could not start"));
  }
  return nlohmann::json{{"started", true}};
}

// Starting counts too, so the answer is true from the moment an answer is claimed and not just
// once files move.
bool EngineState::camera_importing() const {
  std::lock_guard lock(camera_mu_);
  return std::ranges::any_of(camera_hub_.conns(), [](const camera::Conn& c) {
    return camera::is<camera::stage::Starting>(c.stage) ||
           camera::is<camera::stage::Running>(c.stage);
  });
}

std::expected<void, ApiError> EngineState::camera_stop(std::string_view id) {
  std::lock_guard lock(camera_mu_);
  camera::Conn* c = camera_hub_.find(id);
  if (c == nullptr) return std::unexpected(ApiError::not_found("no such camera"));
  // Only a request: the stage changes when the import notices it and reports through ended. set_up
  // lowers the flag again, so a stop given while nothing runs does not end the next import.
  c->stop->store(true);
  return {};
}

}  // namespace qor_state
