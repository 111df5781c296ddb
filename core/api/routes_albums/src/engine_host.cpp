// The album host over the engine state: the album set is the engine
// state's album list with its new-album times; the host adds an album's
// history and the album changes once per key.

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "edit_checks.hpp"
#include "place_edits.hpp"
#include "rule_edits.hpp"

#include "qor/album/history/album_view.hpp"
#include "qor/album/list/album_list.hpp"
#include "qor/album/ops/album_ops.hpp"
#include "qor/album/rule_json/rules.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/api/fields/fields.hpp"
#include "qor/api/idempotency/idempotency.hpp"
#include "qor/api/routes_albums/album_routes.hpp"
#include "qor/api/secrets/ids.hpp"
#include "qor/api/server/helpers.hpp"
#include "qor/media/metadata/zone.hpp"
#include "qor/record/family/fold/fold.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/state/albums/album_list.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/globe.hpp"

namespace qor_api::routes_albums {
namespace {

using nlohmann::json;
using qor_record::ids::Hash32;

constexpr std::string_view kNoFamily = "no family yet: finish first start";

// Holds the engine weakly and locks it for the length of each call. The static list in
// engine_album_host owns hosts, so a strong pointer here would keep every engine alive and its
// list entry would never expire. Edits with an Idempotency-Key pass through remembered_, and the
// private change and create do the work behind it.
class EngineAlbumHost final : public AlbumHost {
 public:
  EngineAlbumHost(std::weak_ptr<qor_state::EngineState> engine, secrets::RandomSource random)
      : engine_(std::move(engine)), random_(std::move(random)) {}

  // `for_reading` is the interface's `put_off`. The edits below pass false, because they need a
  // set that matches the record as it is now.
  std::expected<SharedSet, ApiError> albums_of(bool for_reading) override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(ApiError::internal("the engine state is gone"));
    return engine->albums_of(for_reading);
  }

  std::expected<ForRead, ApiError> albums_for_read() override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(ApiError::internal("the engine state is gone"));
    return engine->albums_for_read();
  }

  // There is no error to return here, so an engine that is gone reads as a list without failures.
  std::vector<std::string> album_folders_failed() const override {
    auto engine = engine_.lock();
    return engine ? engine->album_folders_failed() : std::vector<std::string>{};
  }

  TimesNow album_times() const override {
    auto engine = engine_.lock();
    return engine ? engine->album_times() : TimesNow{};
  }

  std::expected<Detail, ApiError> album_detail(std::string_view id,
                                               std::span<const AlbumRow> rows) override {
    auto engine = engine_.lock();
    // An engine that is gone and an engine without a family end in the same precondition_failed
    // answer here, unlike in the calls that report an internal error.
    auto family = engine ? engine->node_family() : std::nullopt;
    if (!family) return std::unexpected(ApiError::precondition_failed(kNoFamily));
    // Everything is computed inside one read, so that the edits, the clashes and the state they
    // are judged by belong to the same moment of the record.
    return family->record.read([&](const qor_record::record::FamilyRecord& record) {
      std::vector<qor_record::entry::Entry> entries;
      for (const auto& e : record.all_entries()) entries.push_back(e);
      std::unordered_map<Hash32, const qor_record::entry::Entry*> by_hash;
      // The map points into `entries`, so it is filled only after the vector is complete: a later
      // push_back could move the elements and leave the pointers dangling.
      for (const auto& e : entries) by_hash.emplace(e.hash(), &e);
      qor_album::history::EntryLookup lookup =
          [&](const Hash32& h) -> const qor_record::entry::Entry* {
        auto it = by_hash.find(h);
        return it == by_hash.end() ? nullptr : it->second;
      };
      // Detail holds JSON values of its own, so it may leave the callback while the copied entries
      // and the lookup end with it.
      Detail d;
      d.edits = qor_album::history::edits_of(id, entries, record.state());
      d.clashes = qor_album::history::clashes_of(id, record.state(), lookup, rows);
      return d;
    });
  }

  void album_opened(std::string_view id) override {
    if (auto engine = engine_.lock()) engine->album_opened(id);
  }

  std::expected<json, ApiError> create_album(std::optional<std::string> key,
                                             const json& body) override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(ApiError::internal("the engine state is gone"));
    // The prefix keeps the kinds of edit apart in the one shared memory: the key "k1" becomes
    // "create|k1" here and "album|k1" in album_op, so a client may use it for both. Without a key
    // the memory gets nullopt and the answer is not kept.
    std::optional<std::string> memory_key;
    if (key) memory_key = "create|" + *key;
    return remembered_.once(memory_key, body, engine->now_ms(),
                            [&] { return create(*engine, body); });
  }

  std::expected<json, ApiError> album_op(std::string_view id, std::string key,
                                         const json& body) override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(ApiError::internal("the engine state is gone"));
    // The album id is part of the fingerprint because the body does not name the album: the same
    // key and body sent to two albums must not look like one request.
    const json fingerprint = {{"album", id}, {"body", body}};
    // The lambda borrows the engine, the id and the body by reference, so it may only run while
    // this call lasts.
    return remembered_.once("album|" + key, fingerprint, engine->now_ms(),
                            [&] { return change(*engine, id, body); });
  }

  std::expected<json, ApiError> assign_place(std::string key, const json& body) override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(ApiError::internal("the engine state is gone"));
    return remembered_.once("assign|" + key, body, engine->now_ms(),
                            [&] { return edits::assign_place(*engine, body); });
  }

  std::expected<json, ApiError> on_this_trip(std::optional<std::string> key,
                                             const json& body) override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(ApiError::internal("the engine state is gone"));
    std::optional<std::string> memory_key;
    if (key) memory_key = "trip|" + *key;
    return remembered_.once(memory_key, body, engine->now_ms(),
                            [&] { return edits::on_this_trip(*engine, body); });
  }

  std::expected<json, ApiError> rule_list() override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(ApiError::internal("the engine state is gone"));
    return edits::rules_json(*engine);
  }

  std::expected<json, ApiError> rule_create(const json& body) override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(ApiError::internal("the engine state is gone"));
    return edits::create_rule(*engine, random_, body);
  }

  // Never remembered: a repeat runs the version check again.
  std::expected<json, ApiError> rule_put(std::string_view id, const json& body) override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(ApiError::internal("the engine state is gone"));
    // Tested before `listed`, since the built-in rule has a fixed id and a save function of its
    // own. With no key nothing is remembered, but going through `once` still puts the edit in line
    // with the other album edits.
    if (id == qor_album::rule_json::kTripRuleId)
      return remembered_.once(std::nullopt, body, engine->now_ms(), [&]() -> Result {
        auto saved = edits::save_trip_rule(*engine, body);
        if (!saved) return std::unexpected(saved.error());
        // A success that carries JSON null, the interface's answer for the trip rule, and not an
        // absent result.
        return json(nullptr);
      });
    // An unknown id is answered before the body is looked at, so a bad body sent to a missing rule
    // gives not_found.
    if (!listed(*engine, id)) return std::unexpected(ApiError::not_found("no such rule"));
    return remembered_.once(std::nullopt, body, engine->now_ms(),
                            [&] { return edits::change_rule(*engine, id, body); });
  }

  std::expected<void, ApiError> rule_delete(std::string_view id) override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(ApiError::internal("the engine state is gone"));
    // Comes before the lookup so that the built-in rule is answered with a conflict whatever the
    // list of condition rules holds.
    if (id == qor_album::rule_json::kTripRuleId)
      return std::unexpected(ApiError::conflict("the built-in trip rule cannot be removed"));
    if (!listed(*engine, id)) return std::unexpected(ApiError::not_found("no such rule"));
    return edits::delete_rule(*engine, id);
  }

  std::expected<json, ApiError> rule_preview(const json& body) override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(ApiError::internal("the engine state is gone"));
    return edits::preview_rule(*engine, body);
  }

  // The engine state's globe answer: its bytes as they are, its version as
  // the tag.
  std::expected<GlobeDoc, ApiError> globe(const std::optional<std::string>& person) override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(ApiError::internal("the engine state is gone"));
    // Only a view of the caller's string, which outlives this call; left empty, it asks for
    // everybody's globe.
    std::optional<std::string_view> who;
    if (person) who = *person;
    auto answer = engine->globe(who);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Moving the shared pointer hands on the same bytes, so a large globe document is not copied
    // for each request.
    return GlobeDoc{std::move(answer->body), std::move(answer->version)};
  }

  std::expected<Library, ApiError> library() const override {
    auto engine = engine_.lock();
    if (!engine) return std::unexpected(ApiError::internal("the engine state is gone"));
    return engine->library();
  }

 private:
  using Result = std::expected<json, ApiError>;

  // Reads the rules afresh on each call, so a rule just created or deleted is seen at once; ids
  // must match exactly.
  static bool listed(const qor_state::EngineState& engine, std::string_view id) {
    const auto rules = edits::advanced_rules(engine);
    return std::any_of(rules.begin(), rules.end(), [&](const auto& r) { return r.id == id; });
  }

  // No id at all rather than one another device could make too: two albums
  // under one id would merge on every device.
  std::expected<std::string, ApiError> new_album_id(std::string_view kind) const {
    auto id = secrets::ids::random_album_id(kind, random_);
    if (id) return std::move(*id);
    std::string message = "no new album id could be made: the system's random source failed";
    // A zero errno means there is no system reason to name, so the bracketed part is left out.
    // Otherwise it is added: errno 5 gives " (Input/output error)" on Linux.
    if (id.error().errno_value != 0)
      message +=
          " (" + std::error_code(id.error().errno_value, std::generic_category()).message() + ")";
    return std::unexpected(ApiError::internal(message));
  }

  // One album operation: the version checked against the set now, the
  // edits planned on one snapshot of the record and appended together.
  std::expected<json, ApiError> change(qor_state::EngineState& engine, std::string_view path_id,
                                       const json& body) {
    auto family = edits::editable(engine);
    if (!family) return std::unexpected(family.error());
    // The version is judged against this set, so it must be current: an older one could accept a
    // version that the record has already left behind.
    auto set = albums_of(false);
    if (!set) return std::unexpected(set.error());
    // `find` may return a row whose own id differs from the one in the path, so the row's id is
    // used from here on. An id without a row is kept as it came and left for the planner to judge.
    const AlbumRow* found = (*set)->find(path_id);
    const std::string id = found ? found->id : std::string(path_id);
    // The version is optional. A body that is no object yields end(), as does an object without
    // the field, and null counts as absent, so in these cases the check is skipped. {"version": 7}
    // is refused, since a version must be a string.
    if (auto v = body.is_object() ? body.find("version") : body.end();
        v != body.end() && !v->is_null()) {
      if (!v->is_string())
        return std::unexpected(qor_api::fields::bad_field("version", "not_allowed_characters"));
      const AlbumRow* row = qor_album::ops::Cx::listed((*set)->rows, id);
      auto op = body.find("op");
      // A missing or non-string op becomes "" for the staleness test only; the planner still
      // receives the body as it was sent.
      const std::string op_text = op != body.end() && op->is_string() ? op->get<std::string>() : "";
      // Staleness depends on the op as well as the version. The conflict carries the album as it
      // is now, so the client can show it without asking again.
      if (row && row->is_stale(v->get_ref<const std::string&>(), op_text))
        return std::unexpected(ApiError::conflict("the album changed meanwhile: load it again")
                                   .with_details({{"album", album_item(**set, *row, album_times())},
                                                  {"reason", "album_changed"}}));
    }
    auto planned = family->record.read([&](const qor_record::record::FamilyRecord& record) {
      std::unordered_map<Hash32, const qor_record::entry::Entry*> by_hash;
      for (const auto& e : record.all_entries()) by_hash.emplace(e.hash(), &e);
      // The context borrows the record's state by pointer, so it is built, used and dropped inside
      // this read.
      qor_album::ops::Cx cx;
      cx.rows = (*set)->rows;
      cx.state = &record.state();
      cx.find_entry = [&](const Hash32& h) -> std::optional<qor_record::entry::Entry> {
        auto it = by_hash.find(h);
        if (it == by_hash.end()) return std::nullopt;
        return *it->second;
      };
      // Given as a function, so that random bytes are drawn only if the plan asks for a new album.
      cx.new_album_id = [this] { return new_album_id("split"); };
      return qor_album::ops::plan(id, body, cx);
    });
    if (!planned) return std::unexpected(planned.error());
    json entries = json::array();
    // An empty plan is a success, not an error: nothing is appended, and the answer has the album,
    // an empty "entries" and a null "entry".
    if (!planned->empty()) {
      std::vector<qor_record::body::Item> items;
      for (const auto& e : *planned) items.push_back(e.item());
      auto appended = edits::append_checked(engine, *family, std::move(items));
      if (!appended) return std::unexpected(appended.error());
      for (const auto& e : *appended) entries.push_back(qor_album::ops::entry_ref(e.hash()));
    }
    // Fetched again because the set from before the append does not show this edit.
    auto after = albums_of(false);
    if (!after) return std::unexpected(after.error());
    const AlbumRow* row = qor_album::ops::Cx::listed((*after)->rows, id);
    json out = json::object();
    // An album that is no longer listed after its edit gives null here, while the entries still
    // tell what was appended.
    out["album"] = row ? album_item(**after, *row, album_times()) : json(nullptr);
    out["entries"] = entries;
    out["entry"] = entries.empty() ? json(nullptr) : entries.front();
    return out;
  }

  std::expected<json, ApiError> create(qor_state::EngineState& engine, const json& body) {
    // The role and family are checked before the fields, and the fields before the library is
    // read, so a refused request costs little and appends nothing.
    auto family = edits::editable(engine);
    if (!family) return std::unexpected(family.error());
    auto name = qor_album::ops::name_field(body);
    if (!name) return std::unexpected(name.error());
    auto hashes = qor_api::fields::hashes_field(body);
    if (!hashes) return std::unexpected(hashes.error());
    auto input = engine.album_list().album_input();
    if (!input) return std::unexpected(input.error());
    // The range comes only from photos the album logic places in time, a
    // person's photos with a known date; the others still join the album.
    const std::unordered_set<Hash32> wanted(hashes->begin(), hashes->end());
    // Both ends are set by the same rows, so `last` has a value whenever `first` has one. Wanted
    // photos taken at 1000, 3000 and 2000 ms give 1000 and 3000.
    std::optional<std::int64_t> first, last;
    for (const auto& row : input->rows) {
      if (!row.person || !row.capture_ms || *row.capture_ms <= 0 || !wanted.contains(row.hash))
        continue;
      // value_or falls back to the row's own time, so the first matching row becomes both ends of
      // the range.
      first = std::min(first.value_or(*row.capture_ms), *row.capture_ms);
      last = std::max(last.value_or(*row.capture_ms), *row.capture_ms);
    }
    // Reached when not one of the hashes is a dated photo of a person. A single such photo is
    // enough, and then all the hashes go into the album.
    if (!first) return std::unexpected(qor_api::fields::bad_field("hashes", "not_found"));
    auto made = new_album_id("hand");
    if (!made) return std::unexpected(made.error());
    const std::string id = std::move(*made);
    std::vector<qor_record::body::Item> edits;
    // The casts to unsigned cannot wrap, because the loop above skipped times of zero or less.
    for (const auto& e :
         qor_album::ops::create(id, *name, *hashes, static_cast<std::uint64_t>(*first),
                                static_cast<std::uint64_t>(*last)))
      edits.push_back(e.item());
    auto appended = edits::append_checked(engine, *family, std::move(edits));
    if (!appended) return std::unexpected(appended.error());
    auto set = albums_of(false);
    if (!set) return std::unexpected(set.error());
    const AlbumRow* row = (*set)->find(id);
    // The id is compared again because `find` can answer with a row of another id, and that would
    // pass off a different album as the new one.
    if (row == nullptr || row->id != id)
      return std::unexpected(ApiError::internal("the new album is not listed"));
    return (*set)->json(*row);
  }

  std::weak_ptr<qor_state::EngineState> engine_;
  secrets::RandomSource random_;
  // Lives as long as the host, so a retry finds its first answer only when it reaches the same
  // host.
  idempotency::Remembered remembered_;
};

}  // namespace

std::shared_ptr<AlbumHost> engine_album_host(
    const std::shared_ptr<qor_state::EngineState>& engine) {
  // One host per engine state, so that its cache and times outlive a
  // request; hosts of engine states that are gone are dropped.
  static std::mutex mu;
  static std::vector<std::pair<std::weak_ptr<qor_state::EngineState>, std::shared_ptr<AlbumHost>>>
      hosts;
  // Held over both the search and the insert, so that two first requests at once cannot make two
  // hosts with separate memories of keys.
  std::lock_guard lock(mu);
  std::erase_if(hosts, [](const auto& h) { return h.first.expired(); });
  for (const auto& [weak, host] : hosts)
    if (weak.lock() == engine) return host;
  auto host = std::make_shared<EngineAlbumHost>(engine, secrets::system_random);
  hosts.emplace_back(engine, host);
  return host;
}

// Each call makes a new host with an empty memory, so keys used on the shared host are unknown to
// it.
std::shared_ptr<AlbumHost> engine_album_host(const std::shared_ptr<qor_state::EngineState>& engine,
                                             secrets::RandomSource random) {
  return std::make_shared<EngineAlbumHost>(engine, std::move(random));
}

HostOf engine_album_hosts() {
  return [](const server::AppState& state) -> std::shared_ptr<AlbumHost> {
    // Without an engine the result is a null host, which the caller has to test for. Passed on, a
    // null engine would be listed as an entry that has already expired.
    if (!state.engine) return nullptr;
    return engine_album_host(state.engine);
  };
}

}  // namespace qor_api::routes_albums
