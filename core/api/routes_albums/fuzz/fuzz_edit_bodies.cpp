// Edit bodies as any page or script could send them, on every album, place,
// trip and rule edit of the engine's album host over one real family
// record and library: an answer or an error, never a throw, and an error
// appends nothing to the record.
//
// The first byte picks the edit, the second the Idempotency-Key (few, so
// that keys are reused) and the path's id; the rest is the JSON body, in
// whose top level "@album", "@person" and "@rule" stand for the world's
// album, person and condition rule, so that seeds reach the edits
// themselves and not only the checks before them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "qor/api/routes_albums/album_routes.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/library/core/create.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace ar = qor_api::routes_albums;
namespace st = qor_state;

constexpr std::int64_t kNow = 1'790'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

qor_record::ids::Hash32 hash_of(std::uint32_t n) {
  qor_record::ids::Hash32 h;
  h.bytes.fill(0);
  for (int i = 0; i < 4; ++i) h.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  h.bytes[31] = 1;
  return h;
}

// A Photo home of a real family with a few dated photos of the family's
// person, an undated one and one of nobody, a hand-made album and a
// condition rule to change.
struct World {
  World() {
    clock->set_wall_ms(kNow);
    st::EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    c.app_data = dir.path() / "app";
    engine = st::EngineState::create(std::move(c));
    engine->set_library(open_library());
    auto record = std::make_shared<qor_net::shared::SharedRecord>(
        family.record_for(qor_net::testfamily::TestFamily::id(family.home)));
    engine->set_node_family(st::camera::NodeFamily{*record, family.home_keys});
    std::uint32_t counter = 0;
    host = ar::engine_album_host(engine,
                                 [counter](std::span<std::uint8_t> out) mutable
                                 -> std::expected<void, qor_api::secrets::RandomError> {
                                   // Distinct ids for every album and rule made, the same in every
                                   // run.
                                   ++counter;
                                   for (std::size_t i = 0; i < out.size(); ++i)
                                     out[i] = static_cast<std::uint8_t>(counter >> (8 * (i % 4)));
                                   return {};
                                 });
    auto album = host->create_album(
        std::nullopt, json{{"name", "Summer"},
                           {"hashes", {hash_of(0).text(), hash_of(1).text(), hash_of(2).text()}}});
    if (!album) std::abort();
    album_id = (*album)["id"].get<std::string>();
    auto rule = host->rule_create(
        json{{"type", "conditions"}, {"settings", {{"name", "Cats"}, {"places", {"rome"}}}}});
    rule_id = rule ? (*rule)["id"].get<std::string>() : "rule-none";
  }

  st::Library open_library() {
    qor_library::core::LibraryConfig c;
    c.photo_folder = dir.path() / "Photos";
    c.engine_version = "test";
    c.clock = clock;
    c.host = "test-host";
    qor_library::core::NewFamily f;
    f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
    f.genesis = "9f2c";
    f.root_key = "rk-1";
    f.family_name = "The Family";
    f.role = "photo_home";
    f.key_ref = json{{"store", "file"}, {"id", 7}};
    auto made = qor_library::core::Library::create(std::move(c), f, {});
    if (!made) std::abort();
    auto library = std::move(made->library);
    for (std::uint32_t i = 0; i < 6; ++i) {
      qor_library::index::PhotoRow r;
      r.hash = hash_of(i);
      if (i != 5) r.person = family.person;
      r.size = 10;
      r.source = 1;
      r.media = 1;
      r.mime = "image/jpeg";
      r.original_name = "IMG.jpg";
      if (i != 4) r.capture_ms = kNow - 20 * kDay + i * 3'600'000;
      r.received_ms = 1;
      r.status = 1;
      auto w =
          library.with_index([&](qor_library::index::Index& ix) { return ix.upsert_photo(r); });
      if (!w) std::abort();
    }
    return library;
  }

  std::size_t entries() const {
    return engine->node_family()->record.read([](const qor_record::record::FamilyRecord& r) {
      std::size_t n = 0;
      for (const auto& e : r.all_entries()) {
        (void)e;
        ++n;
      }
      return n;
    });
  }

  qor_testkit::TempDir dir{"qor-fuzz-edits"};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  qor_net::testfamily::TestFamily family{{.wall_ms = kNow}};
  std::shared_ptr<st::EngineState> engine;
  std::shared_ptr<ar::AlbumHost> host;
  std::string album_id;
  std::string rule_id;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size < 2) return 0;
  auto body = json::parse(data + 2, data + size, nullptr, false);
  if (body.is_discarded()) return 0;
  if (body.is_object()) {
    for (auto& [name, value] : body.items()) {
      if (value == "@album") value = world.album_id;
      if (value == "@person") value = world.family.person.text();
      if (value == "@rule") value = world.rule_id;
    }
  }
  const std::string key = "key-" + std::to_string(data[1] % 4);
  const std::string ids[] = {world.album_id, "alb:gone", "rule-trips", world.rule_id};
  const std::string& id = ids[data[1] % 4];
  const std::size_t before = world.entries();
  bool failed = false;
  auto note = [&](const auto& r) { failed = !r.has_value(); };
  switch (data[0] % 9) {
    case 0: note(world.host->create_album(key, body)); break;
    case 1: note(world.host->album_op(id, key, body)); break;
    case 2: note(world.host->assign_place(key, body)); break;
    case 3:
      note(world.host->on_this_trip(data[1] % 2 ? std::optional(key) : std::nullopt, body));
      break;
    case 4: note(world.host->rule_create(body)); break;
    case 5: note(world.host->rule_put(id, body)); break;
    case 6: note(world.host->rule_delete(id)); break;
    case 7: note(world.host->rule_preview(body)); break;
    default: note(world.host->create_album(std::nullopt, body)); break;
  }
  if (failed && world.entries() != before) std::abort();
  return 0;
}
