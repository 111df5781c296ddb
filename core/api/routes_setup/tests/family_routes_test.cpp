// A family made through POST /api/v1/setup/create on the real engine state
// (its node on 127.0.0.1), and its recovery words shown, put off and
// marked saved through their routes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "fake_system_store.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/crypto/links/link.hpp"
#include "qor/crypto/recovery.hpp"
#include "qor/keystore/key_store.hpp"
#include "qor/roles/usb_runs/usb_mirrors.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "scripted_host.hpp"
#include "served.hpp"
#include "volume_fixture.hpp"

namespace qor_api::routes_setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using served_test::Reply;
using served_test::Served;

// Looks in the raw reply text, with the line breaks on both sides, so the header must stand as a
// whole line with exactly this value; a longer value or another spelling does not match.
bool no_store(const Reply& r) {
  return r.raw.find("\r\nCache-Control: no-store\r\n") != std::string::npos;
}

// Each engine lives in its own folder under one temp dir, so a test can run several computers side
// by side. The temp dir is the first member and so the last destroyed, after the engines that keep
// files in it.
class FamilyRoutes : public ::testing::Test {
 protected:
  // The nodes run on the served API's runtime: they are stopped on it while
  // it still runs, so that no task of the stop outlives the runtime it ran on.
  struct StopNodes {
    FamilyRoutes* t;
    Served* api;
    // A test declares this after its Served, so it is destroyed first, while the runtime is still
    // there. As a destructor it also runs when an ASSERT leaves the test early.
    ~StopNodes() { t->stop_nodes(api->runtime()); }
  };
  void stop_nodes(qor_async::Runtime& rt) {
    // Goes through all engines the test has made, not just the one behind the given runtime; an
    // engine without a node is passed over.
    for (auto& engine : engines) {
      if (auto old = engine->take_node()) {
        (void)rt.block_on(old->node.shutdown_within(std::chrono::seconds(10)));
      }
    }
  }

  // Builds a real engine state on a hand-set clock and on loopback. Calling it again makes another
  // computer: the name picks the folders, and last_clock then points to the newest engine's clock.
  std::shared_ptr<qor_state::EngineState> engine(const std::string& name,
                                                 qor_state::StateSeams seams = {}) {
    const auto clock = qor_clock::ManualClock::shared();
    // A fixed time that moves only when a test moves it, so an answer with a time in it can be
    // compared exactly, as saved_at_ms is.
    clock->set_wall_ms(1'790'000'000'123);
    last_clock = clock;
    qor_state::EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    c.app_data = dir.path() / name / "app";
    c.keys_folder = dir.path() / name / "app" / "keys";
    // The four bytes 7f 00 00 01 are the loopback address, so the node is not reachable from other
    // machines.
    c.node.bind_ipv4 = 0x7f000001;
    c.node.port = 0;
    c.node.further_ports = 0;
    c.node.node_switch = false;
    auto e = qor_state::EngineState::create(std::move(c), std::move(seams));
    e->online().set_parts(qor_state::online::online_parts());
    // Keeps the engine alive and within reach of stop_nodes, also where a test passes the result
    // straight into Served and holds no pointer itself.
    engines.push_back(e);
    return e;
  }
  // May be called again with the same name: a folder that exists is left as it is and the same
  // path comes back, which lets tests use it to name an expected folder.
  fs::path photos(const std::string& name) {
    auto p = dir.path() / name / "Family Photos";
    fs::create_directories(p);
    return p;
  }
  // Reads the keys folder on disk instead of asking a route, so what an answer claims about the
  // words is checked against what was really kept. The path must match keys_folder in engine().
  bool pending_key(const std::string& name) const {
    return fs::exists(dir.path() / name / "app" / "keys" /
                      qor_keystore::key_file_name(qor_keystore::KeyItem::RecoveryPending));
  }
  // The probe of the folder check without the disk's room, so that a small
  // test disk is no refusal; it counts the folders looked at.
  HostOf probe_host() {
    // The lambda holds the host and the counter by shared pointer, so both live as long as the
    // server may call it. It sets the same host up anew on each call and hands it out.
    return [h = host, n = checks](const server::AppState&) -> std::shared_ptr<FirstStartHost> {
      h->checks.space = nullptr;
      h->checks.volume = [n](const fs::path&) {
        // Tests that expect a refusal before the disk is looked at require this count to be still
        // 0.
        ++*n;
        return qor_library::volume::VolumeInfo{"ext4", false, false};
      };
      return h;
    };
  }
  static std::string create_body(const fs::path& folder, std::string family = "The Smiths") {
    // Going through json escapes whatever the folder text holds, such as a NUL byte or quotes. The
    // name Anna comes back as the last part of person_folder.
    return json{{"family_name", family}, {"your_name", "Anna"}, {"folder", folder.string()}}.dump();
  }

  qor_testkit::TempDir dir{"qor-family-routes"};
  // Holds the engines until the fixture is destroyed, in the order they were made.
  std::vector<std::shared_ptr<qor_state::EngineState>> engines;
  // The clock of the engine made last. A test that makes a second engine must take the first one's
  // clock or time before that.
  std::shared_ptr<qor_clock::ManualClock> last_clock;
  std::shared_ptr<setup_test::ScriptedHost> host = std::make_shared<setup_test::ScriptedHost>();
  // Atomic, as a request may be handled on another thread than the one reading the count, and
  // shared, as the probe's lambda holds it too.
  std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);
};

TEST_F(FamilyRoutes, OneCreateAtATimeThenTheFamilyIsThere) {
  // The first create waits in its record folder's first file step until the
  // second has been answered.
  std::promise<void> entered;
  // Two promises make the overlap certain instead of timed: entered tells the test that the create
  // is inside its file step, release lets it go on.
  std::promise<void> release;
  // A std::function needs a lambda that can be copied, and a plain future cannot be; a shared one
  // can. The flag below sits behind a shared pointer for the same reason.
  auto released = release.get_future().share();
  auto first_step = std::make_shared<std::atomic<bool>>(true);
  qor_state::StateSeams seams;
  seams.record_files = [&entered, released, first_step](std::string_view,
                                                        const fs::path&) -> std::error_code {
    // exchange gives true to the first caller alone. Later file steps pass straight through;
    // without this they would set the promise a second time, which throws.
    if (first_step->exchange(false)) {
      entered.set_value();
      released.wait();
    }
    // An empty error code means no error, so the seam delays the step but does not make it fail.
    return {};
  };
  Served api(engine("one", std::move(seams)), probe_host());
  const StopNodes stop{this, &api};
  const auto folder = photos("one");

  // Made in the folder that was checked, without the blanks around it.
  const fs::path blanks_around = " " + folder.string() + " ";
  // Written by the thread and read after join, so it needs no lock.
  Reply first;
  std::thread t(
      [&] { first = api.call("POST", "/api/v1/setup/create", create_body(blanks_around)); });
  // From here the first create is known to be held inside its file step, so the second request
  // meets a running create whatever the machine's speed.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto second = api.call("POST", "/api/v1/setup/create", create_body(folder));
  // Must come before the join: the first create is still waiting on this promise, and the join
  // would wait for it without end.
  release.set_value();
  t.join();
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(second.body["error"]["message"], "a family is being created");
  // The reason lets a caller tell a create that still runs, a 409, from a family that is already
  // there, which is the 412 below.
  EXPECT_EQ(second.body["error"]["details"], (json{{"reason", "running"}}));

  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["recovery_key"], "not_saved");
  EXPECT_EQ(first.body["person_folder"], (folder / "Anna").string());
  for (const char* key : {"family_id", "device_id", "person_id"})
    EXPECT_TRUE(first.body[key].is_string()) << key;
  // The pending key file stays after the create; it goes when the words are marked saved.
  EXPECT_TRUE(pending_key("one"));

  // The same request as the second, but nothing runs any more, so the refusal is now about the
  // state of the computer and has status 412.
  auto third = api.call("POST", "/api/v1/setup/create", create_body(folder));
  EXPECT_EQ(third.status, 412);
  EXPECT_EQ(third.body["error"]["message"], "the family is already created");

  // The words, the same each time, never kept by a cache.
  auto words = api.call("GET", "/api/v1/setup/recovery-words");
  auto again = api.call("GET", "/api/v1/setup/recovery-words");
  ASSERT_EQ(words.status, 200) << words.body;
  EXPECT_EQ(words.body["words"].size(), 12U);
  // Reading the words does not use them up: the second answer equals the first in full.
  EXPECT_EQ(words.body, again.body);
  EXPECT_TRUE(no_store(words) && no_store(again)) << words.raw;

  auto later = api.call("POST", "/api/v1/setup/recovery-words/later");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, (json{{"recovery_key", "later"}}));
  EXPECT_TRUE(no_store(later));
}

TEST_F(FamilyRoutes, WordsSavedWhateverTheBodySays) {
  int n = 0;
  // A known text, a value of the wrong type and no value at all: the route needs JSON, but what it
  // says about how does not change the outcome.
  for (const char* body : {R"({"how":"written"})", R"({"how":7})", "{}"}) {
    // Words can be marked saved once per family, so each body gets a computer of its own: saved0,
    // saved1, saved2.
    const std::string name = "saved" + std::to_string(n++);
    Served api(engine(name), probe_host());
    const StopNodes stop{this, &api};
    auto made = api.call("POST", "/api/v1/setup/create", create_body(photos(name)));
    ASSERT_EQ(made.status, 200) << made.body;

    // A body that is not JSON saves nothing.
    auto not_json = api.call("POST", "/api/v1/setup/recovery-words/saved", "written");
    EXPECT_EQ(not_json.status, 400) << body;
    EXPECT_EQ(not_json.body["error"]["code"], "bad_request");
    // The refused request must leave both the pending key and the words route as they were, or the
    // person could lose words not yet written down.
    EXPECT_TRUE(pending_key(name));
    EXPECT_EQ(api.call("GET", "/api/v1/setup/recovery-words").status, 200);

    auto saved = api.call("POST", "/api/v1/setup/recovery-words/saved", body);
    ASSERT_EQ(saved.status, 200) << body << saved.body;
    // The time is the one engine() set on the clock, to the millisecond, since nothing in this
    // test moves it.
    EXPECT_EQ(saved.body, (json{{"recovery_key", "saved"}, {"saved_at_ms", 1'790'000'000'123}}))
        << body;
    EXPECT_TRUE(no_store(saved));
    // Saving removes the pending key from disk, which is why the words cannot be shown again and
    // both requests below get 410.
    EXPECT_FALSE(pending_key(name));

    auto twice = api.call("POST", "/api/v1/setup/recovery-words/saved", body);
    EXPECT_EQ(twice.status, 410) << body;
    EXPECT_EQ(twice.body["error"]["message"], "already saved");
    EXPECT_EQ(api.call("GET", "/api/v1/setup/recovery-words").status, 410) << body;
  }
}

// The recovery key in Settings: its state, a replacement refused for
// eleven words, then made with the current words, whose new words the
// words route shows; no answer is kept by a cache.
TEST_F(FamilyRoutes, TheRecoveryKeyIsShownAndReplacedWithTheCurrentWords) {
  auto e = engine("replace");
  // No drive of this machine is read for the family's root log.
  e->usb_mirrors().set_read_source(qor_roles::usb_runs::ReadExplicit{
      [] { return std::vector<qor_roles::usb_runs::MountInfo>{}; }});
  Served api(e, probe_host());
  const StopNodes stop{this, &api};
  auto made = api.call("POST", "/api/v1/setup/create", create_body(photos("replace")));
  ASSERT_EQ(made.status, 200) << made.body;
  // Takes a copy of the words out of the reply, which is gone at the end of the statement. They
  // are needed later, once as proof and once to compare with the new ones.
  const auto words = api.call("GET", "/api/v1/setup/recovery-words").body["words"];
  ASSERT_EQ(words.size(), 12U);

  auto shown = api.call("GET", "/api/v1/settings/recovery-key");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, (json{{"state", "not_saved"}}));
  EXPECT_TRUE(no_store(shown)) << shown.raw;

  json eleven = words;
  // Drops the last of the 12 words. The other eleven stay right, so the count alone is at fault.
  eleven.erase(eleven.end() - 1);
  auto refused = api.call("POST", "/api/v1/settings/recovery-key/replace",
                          json{{"recovery_words", eleven}}.dump());
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["error"]["details"]["reason"], "wrong_count") << refused.body;
  // Text that does not parse is a 400, while JSON with the wrong number of words is the 422 above.
  EXPECT_EQ(api.call("POST", "/api/v1/settings/recovery-key/replace", "{words").status, 400);

  // The two refused requests changed nothing: the same words are still the current ones and are
  // accepted.
  auto replaced = api.call("POST", "/api/v1/settings/recovery-key/replace",
                           json{{"recovery_words", words}}.dump());
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  // New words have not been written down by anyone yet, so the state starts again at not_saved,
  // while the family keeps its id.
  EXPECT_EQ(replaced.body["recovery_key"], "not_saved");
  EXPECT_EQ(replaced.body["family_id"], made.body["family_id"]);
  EXPECT_TRUE(no_store(replaced));

  shown = api.call("GET", "/api/v1/settings/recovery-key");
  EXPECT_EQ(shown.body["state"], "not_saved");
  // Kitchen is the computer_name given in engine(), so the answer names the computer where the
  // replacement was made.
  EXPECT_EQ(shown.body["replaced"]["computer"], "Kitchen") << shown.body;
  auto fresh = api.call("GET", "/api/v1/setup/recovery-words");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body["words"].size(), 12U);
  // Both lists hold 12 words, so this comparison is what shows that the words really changed.
  EXPECT_NE(fresh.body["words"], words);
}

// No family comes into being here, so there is no node to stop and no StopNodes.
TEST_F(FamilyRoutes, RefusedNamesAndFoldersMakeNothing) {
  Served api(engine("none"), probe_host());
  const auto folder = photos("none");
  struct Case {
    const char* name;
    std::string body;
    // Searched for in the whole error as text, so it may be a field, a problem or the message.
    std::string named;  // in the error
  };
  // In the first case the folder is a good one, so the name of 41 characters is the sole cause of
  // the refusal; the other two have a good name and a bad folder.
  const std::vector<Case> cases{
      {"41 characters, the folder not looked at", create_body(folder, std::string(41, 'x')),
       "family_name"},
      {"relative folder", create_body("Photos"), "not_absolute"},
      {"blank folder", create_body("   "), "path is required"},
  };
  for (const auto& c : cases) {
    auto r = api.call("POST", "/api/v1/setup/create", c.body);
    EXPECT_EQ(r.status, 422) << c.name << r.body;
    EXPECT_EQ(r.body["error"]["code"], "validation_failed") << c.name;
    EXPECT_NE(r.body["error"].dump().find(c.named), std::string::npos) << c.name << r.body;
  }
  // Still 0 after three refusals: none of them got as far as the volume probe.
  EXPECT_EQ(*checks, 0);
  EXPECT_FALSE(pending_key("none"));
  EXPECT_TRUE(fs::is_empty(folder));
  // With no family there are no words to show, which is 412, unlike the 410 for words already
  // saved.
  EXPECT_EQ(api.call("GET", "/api/v1/setup/recovery-words").status, 412);

  auto not_json = api.call("POST", "/api/v1/setup/create", "{family");
  EXPECT_EQ(not_json.status, 400);
}

TEST_F(FamilyRoutes, ACreateOnAFat32StickIsRefusedAndKeepsNothing) {
  // The folder lies on a FAT32 stick, as its recorded volume facts tell.
  const fs::path stick = dir.path() / "stick";
  // The engine is named stick as well, so its app folder lies beside Photos under the same stick
  // folder.
  const fs::path folder = stick / "Photos";
  fs::create_directories(folder);
  fs::create_directories(dir.path() / "empty");
  const auto volume = setup_test::play_recorded("fat32", stick, dir.path() / "empty");
  auto on_stick = [h = host, probe = volume.probe](const server::AppState&) {
    // Takes over the recorded probe whole, in place of the fixed ext4 answer of probe_host, so the
    // refusal comes from the volume's facts.
    h->checks = probe;
    return std::shared_ptr<FirstStartHost>(h);
  };
  Served api(engine("stick"), on_stick);
  auto r = api.call("POST", "/api/v1/setup/create", create_body(folder));
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.body["error"].dump().find("fat32_4gb_limit"), std::string::npos) << r.body;
  EXPECT_FALSE(pending_key("stick"));
  // Holds if the keys folder was not made or is empty. The exists test must come first, since
  // is_empty throws for a path that is not there.
  EXPECT_FALSE(fs::exists(dir.path() / "stick" / "app" / "keys") &&
               !fs::is_empty(dir.path() / "stick" / "app" / "keys"));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(api.call("GET", "/api/v1/setup/recovery-words").status, 412);
}

TEST_F(FamilyRoutes, StartOverLeavesTheFamilyAndACreateSettlesAMarkFirst) {
  Served api(engine("leave"), probe_host());
  const StopNodes stop{this, &api};
  // Holds this engine's clock by its own pointer, for the loop below that moves it on.
  const auto clock = last_clock;
  const fs::path app = dir.path() / "leave" / "app";
  auto made = api.call("POST", "/api/v1/setup/create", create_body(photos("leave")));
  ASSERT_EQ(made.status, 200) << made.body;

  // One text is broken JSON and the other is JSON but not an object; both count as a bad request.
  for (const char* body : {"{confirm", "[]"}) {
    auto r = api.call("POST", "/api/v1/setup/start-over", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body["error"]["code"], "bad_request") << body;
  }
  // Here the body is an object, but the name is a number or absent, which is a failed validation
  // instead.
  for (const char* body : {R"({"confirm_family_name":7})", "{}"}) {
    auto r = api.call("POST", "/api/v1/setup/start-over", body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(r.body["error"]["code"], "validation_failed") << body;
  }
  // None of the four refused requests has left the family. This also gives meaning to the check
  // after the real one, that the file is gone.
  ASSERT_TRUE(fs::exists(app / "config.json"));

  // The request may wait for the library on the hand-set clock: it is moved
  // on until the answer is in.
  Reply left;
  // Set after the reply is stored, so the loop below ends once the answer is in; the reply itself
  // is read after the join.
  std::atomic<bool> done{false};
  std::thread t([&] {
    // The family is called The Smiths: a blank in front and other capitals still confirm it.
    left = api.call("POST", "/api/v1/setup/start-over", R"({"confirm_family_name":" the SMITHS"})");
    done = true;
  });
  while (!done) {
    // The hand-set clock moves 50 ms for each real millisecond or so slept, so a wait counted on
    // it ends soon. Without this a wait on that clock would never end.
    clock->advance(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  ASSERT_EQ(left.status, 200) << left.body;
  // The answer names the folder that the family was in, so the person can still find it.
  EXPECT_EQ(left.body, (json{{"state", "first_run"},
                             {"main_folder", photos("leave").string()},
                             {"family_told", "not_sent"},
                             {"told_computer", nullptr}}));
  EXPECT_FALSE(fs::exists(app / "config.json"));
  // A start-over that went through leaves no mark behind, so the one written below is the test's
  // own.
  EXPECT_FALSE(fs::exists(app / "start-over.json"));

  // A mark left behind is settled by the next create, which then makes the
  // family in a new folder.
  const auto again = photos("leave2");
  // The stream is a temporary and closes at the end of the statement, so the file is on disk
  // before the request is sent.
  std::ofstream(app / "start-over.json") << "";
  // The same engine had a family before; having left it, it may create again instead of getting
  // the 412 for a family already created.
  auto remade = api.call("POST", "/api/v1/setup/create", create_body(again));
  ASSERT_EQ(remade.status, 200) << remade.body;
  EXPECT_FALSE(fs::exists(app / "start-over.json"));
  EXPECT_TRUE(fs::exists(app / "config.json"));
}

// A join's link, built in code: loopback addresses cannot be in a link's
// text, and nothing is dialled before the key is loaded.
std::string join_body(const fs::path& folder, std::uint64_t expiry_ms) {
  // Fixed bytes give the same secret and ids on each run. The expiry is left to the caller, so one
  // helper makes both good and expired links.
  std::array<std::uint8_t, 16> secret{};
  secret.fill(5);
  qor_record::ids::FamilyId family;
  family.bytes.fill(7);
  qor_record::ids::DeviceId home;
  home.bytes.fill(9);
  // The address is from a range reserved for documentation: it can stand in a link's text but
  // belongs to no real computer.
  const qor_crypto::qr::PairingLink link{
      {qor_crypto::qr::SocketAddress::v4({198, 51, 100, 7}, 47801)},
      family,
      qor_crypto::ids::PublicKey::from_device_id(home),
      qor_crypto::pairing::PairingSecret::from_bytes(secret),
      expiry_ms};
  auto text = link.to_link();
  // Fails the test with a clear message instead of reading a text that is not there.
  if (!text) throw std::runtime_error("the link has no text");
  return json{{"pair_link", std::string(text->view())}, {"folder", folder.string()}}.dump();
}

// A folder that no file call can be given whole is refused by every route
// that takes a folder from the person, before any of them looks at the
// disk: a NUL byte (the system would read the path cut short, here as a
// folder that exists), a name longer than a folder's, a path longer than
// the system takes.
TEST_F(FamilyRoutes, AFolderNoFileCallTakesWholeIsRefusedBeforeTheDiskIsLooked) {
  // All requests here are refused before anything starts, so no node has to be stopped.
  Served api(engine("paths"), probe_host());
  const auto before_nul = photos("paths");
  struct Bad {
    // A std::string keeps the NUL byte and what follows it; a plain C string would end there.
    std::string folder;
    const char* problem;
  };
  std::string long_path;
  while (long_path.size() < 5000) long_path += "/" + std::string(49, 'd');
  // The NUL is given with its length, or it would be lost. The name of 300 passes the usual limit
  // of 255 bytes; the long path grows by 50 a round to 5000, past Linux's 4096, with names of 49,
  // so its length alone is wrong.
  const std::vector<Bad> folders{
      {before_nul.string() + std::string("\0", 1) + "/elsewhere", "not_allowed_characters"},
      {(dir.path() / std::string(300, 'n')).string(), "too_long"},
      {long_path, "too_long"},
  };
  // Ten minutes after the engine's time, so the join's link is still good and its folder is the
  // one thing to refuse.
  const std::uint64_t later = last_clock->wall_ms() + 600'000;
  struct Route {
    const char* path;
    std::function<std::string(const std::string&)> body;
    // Not the same for all routes: create and join report the folder as path, restore as folder.
    const char* field;  // the refusal's field
  };
  const std::vector<Route> routes{
      {"/api/v1/setup/folder-check",
       [](const std::string& f) {
         return json{{"path", f}}.dump();
       },
       "path"},
      {"/api/v1/setup/create", [](const std::string& f) { return create_body(f); }, "path"},
      {"/api/v1/setup/join", [later](const std::string& f) { return join_body(f, later); }, "path"},
      {"/api/v1/setup/restore",
       [](const std::string& f) {
         // One word is no full set of recovery words, yet the answer expected is about the folder,
         // so the folder's text must be judged before the words are.
         return json{{"removal_reason", "lost_or_stolen"},
                     {"folder", f},
                     {"recovery_words", json::array({"abandon"})}}
             .dump();
       },
       "folder"},
  };
  for (const auto& route : routes) {
    for (const auto& bad : folders) {
      // Gives the folder's length and not its text, which may hold a NUL byte or run to thousands
      // of characters.
      SCOPED_TRACE(std::string(route.path) + " " + bad.problem + " " +
                   std::to_string(bad.folder.size()));
      auto r = api.call("POST", route.path, route.body(bad.folder));
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(r.body["error"]["code"], "validation_failed");
      EXPECT_EQ(
          r.body["error"]["details"],
          (json{{"fields", json::array({{{"field", route.field}, {"problem", bad.problem}}})}}));
    }
  }
  // Twelve refused requests, the folder check's own among them, and the volume probe was not
  // called once.
  EXPECT_EQ(*checks, 0);
  EXPECT_FALSE(pending_key("paths"));
  // This is the folder that a path cut short at the NUL would have reached, so anything made by
  // mistake would show here.
  EXPECT_TRUE(fs::is_empty(before_nul));
  EXPECT_EQ(api.call("GET", "/api/v1/setup/recovery-words").status, 412);
}

// A folder whose path reads well but that cannot be made (no folder can be
// made in /proc) is the person's choice refused, as a folder that cannot be
// written, and the create keeps nothing.
TEST_F(FamilyRoutes, AFolderThatCannotBeMadeIsRefusedAndKeepsNothing) {
  Served api(engine("proc"), probe_host());
  // The path is absolute, short and without odd characters, and the probe calls its volume ext4,
  // so the refusal has to come from trying to make the folder.
  auto r = api.call("POST", "/api/v1/setup/create", create_body("/proc/qor-no-such/Family Photos"));
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.body["error"]["code"], "validation_failed");
  // The field is folder here, while a create whose path text is bad reports path.
  EXPECT_EQ(r.body["error"]["details"],
            (json{{"fields", json::array({{{"field", "folder"}, {"problem", "not_writable"}}})}}));
  EXPECT_FALSE(pending_key("proc"));
  EXPECT_EQ(api.call("GET", "/api/v1/setup/recovery-words").status, 412);
}

TEST_F(FamilyRoutes, AJoinIsRefusedForEachBadInputInTurn) {
  auto e = engine("joiner");
  Served api(e, probe_host());
  const StopNodes stop{this, &api};
  const auto folder = photos("joiner");
  const std::uint64_t later = last_clock->wall_ms() + 600'000;

  auto none = api.call("GET", "/api/v1/setup/join");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body["error"]["message"], "no join");
  // Cancelling when nothing runs is no error: the answer is 204 without a body, though the GET
  // before it found no join.
  auto cancelled = api.call("DELETE", "/api/v1/setup/join");
  EXPECT_EQ(cancelled.status, 204);
  EXPECT_TRUE(cancelled.body.is_null());

  struct Case {
    std::string body;
    int status;
    // Null means that the details are not compared, as for the text that is not JSON.
    json details;
  };
  // A link that is blank or a number counts as missing. A missing folder is reported before the
  // unreadable link. An expiry equal to the clock's time is already expired, and the last link is
  // good, so its relative folder is what is refused.
  const std::vector<Case> cases{
      {"pair me", 400, nullptr},
      {json{{"pair_link", "  "}, {"folder", folder.string()}}.dump(), 422,
       json{{"fields", json::array({{{"field", "pair_link"}, {"problem", "required"}}})}}},
      {json{{"pair_link", 7}, {"folder", folder.string()}}.dump(), 422,
       json{{"fields", json::array({{{"field", "pair_link"}, {"problem", "required"}}})}}},
      {json{{"pair_link", "qor://x"}}.dump(), 422,
       json{{"fields", json::array({{{"field", "folder"}, {"problem", "required"}}})}}},
      {json{{"pair_link", "not a link"}, {"folder", folder.string()}}.dump(), 422,
       json{{"reason", "not_a_link"}}},
      {join_body(folder, last_clock->wall_ms()), 422, json{{"reason", "expired"}}},
      {join_body("Photos", later), 422,
       json{{"fields", json::array({{{"field", "path"}, {"problem", "not_absolute"}}})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = api.call("POST", "/api/v1/setup/join", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.details.is_null()) {
      EXPECT_EQ(r.body["error"]["details"], c.details);
    }
  }
  // None of the refused requests has left a join behind.
  EXPECT_EQ(api.call("GET", "/api/v1/setup/join").status, 404);

  // A join that runs is not started twice.
  qor_state::JoinLive running;
  running.join_id = "jn_1";
  e->set_join(running);
  // Link and folder are both good, so the 409 is due to the running join alone; the GET after it
  // shows that join untouched.
  auto twice = api.call("POST", "/api/v1/setup/join", join_body(folder, later));
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body["error"]["message"], "a join is running");
  EXPECT_EQ(api.call("GET", "/api/v1/setup/join").body["join_id"], "jn_1");
}

TEST_F(FamilyRoutes, NoJoinIntoAFolderWithAFamilyNorFromAComputerInOne) {
  auto home = engine("home");
  Served home_api(home, probe_host());
  const StopNodes stop_home{this, &home_api};
  const auto family_folder = photos("home");
  ASSERT_EQ(home_api.call("POST", "/api/v1/setup/create", create_body(family_folder)).status, 200);
  // The newest engine is still home, so this is home's time; the joiner made below has a clock of
  // its own.
  const std::uint64_t later = last_clock->wall_ms() + 600'000;
  // The folder is empty and the link is good, which leaves the family on this computer as the
  // reason.
  auto in_family = home_api.call("POST", "/api/v1/setup/join", join_body(photos("other"), later));
  EXPECT_EQ(in_family.status, 412);
  EXPECT_EQ(in_family.body["error"]["message"], "this computer is already in a family");

  // A second computer with its own app folder and no family. What stops it is the family already
  // in the folder it is given.
  auto joiner = engine("joiner");
  Served api(joiner, probe_host());
  const StopNodes stop{this, &api};
  auto taken = api.call("POST", "/api/v1/setup/join",
                        join_body(family_folder, last_clock->wall_ms() + 600'000));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body["error"]["message"], "this folder already holds a family");
  EXPECT_EQ(taken.body["error"]["details"], (json{{"reason", "folder_has_family"}}));
}

TEST_F(FamilyRoutes, AJoinIntoAFat32FolderIsStartedAndEndsOnALockedKeyStore) {
  auto e = engine("joiner");
  auto store = std::make_shared<keystore_test::FakeSystemStore>();
  // Locked before the server starts, so the join finds no open key store when it comes to need
  // one.
  store->lock();
  e->with_system_key_store(store);
  // The folder lies on a recorded FAT32 volume.
  auto fat32 = [h = host](const server::AppState&) -> std::shared_ptr<FirstStartHost> {
    h->checks.space = nullptr;
    h->checks.volume = [](const fs::path&) {
      return qor_library::volume::VolumeInfo{"fat32", false, true};
    };
    return h;
  };
  Served api(e, fat32);
  const StopNodes stop{this, &api};
  // Set after engine(), which sets a time of its own, and before the link's expiry is taken from
  // it. The time leaves 26879, or 0x68ff, when divided by 65536, and the expected join id ends in
  // 68ff.
  last_clock->set_wall_ms(1'700'000'000'255);
  auto started = api.call("POST", "/api/v1/setup/join",
                          join_body(photos("joiner"), last_clock->wall_ms() + 600'000));
  // A create on FAT32 is refused, but a join is let through; it fails later, and for another
  // reason.
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, (json{{"join_id", "jn_68ff"}, {"state", "connecting"}}));
  Reply now;
  // The join goes on after its answer, so its state is polled, with the limit on real time because
  // the engine's clock stands still.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Asks at least once, so there is a reply to check below. If the limit passes first, the state
  // check fails and shows where the join stood.
  do {
    now = api.call("GET", "/api/v1/setup/join");
    if (now.body.value("state", "") == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < limit);
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(now.body["state"], "failed");
  EXPECT_EQ(now.body["error"], "key_store_locked");
  // A join that has already failed can still be cancelled without an error.
  EXPECT_EQ(api.call("DELETE", "/api/v1/setup/join").status, 204);
}

TEST_F(FamilyRoutes, ARestoreFromAFamilysFolderIsAFinishedJobAndAWaitNeedsAnAddress) {
  // Gives an engine an empty list of mounts, so drives plugged into the test machine play no part.
  // It is called for both engines before they serve.
  const auto no_drives = [](qor_state::EngineState& e) {
    e.usb_mirrors().set_read_source(qor_roles::usb_runs::ReadExplicit{
        [] { return std::vector<qor_roles::usb_runs::MountInfo>{}; }});
  };
  auto home = engine("home");
  no_drives(*home);
  Served home_api(home, probe_host());
  const StopNodes stop_home{this, &home_api};
  const auto family_folder = photos("home");
  auto made = home_api.call("POST", "/api/v1/setup/create", create_body(family_folder));
  ASSERT_EQ(made.status, 200) << made.body;
  // Copied out of the reply, for use on the other computer below.
  const auto words = home_api.call("GET", "/api/v1/setup/recovery-words").body["words"];
  ASSERT_EQ(words.size(), 12U);

  auto there = engine("there");
  no_drives(*there);
  Served api(there, probe_host());
  const StopNodes stop{this, &api};
  auto none = api.call("GET", "/api/v1/setup/restore");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body["error"]["message"], "no restore");
  auto cancelled = api.call("DELETE", "/api/v1/setup/restore");
  // As with a join, cancelling a restore that does not exist is answered with 204 and no body.
  EXPECT_EQ(cancelled.status, 204);
  EXPECT_TRUE(cancelled.body.is_null()) << cancelled.raw;
  EXPECT_EQ(api.call("POST", "/api/v1/setup/restore", "{words").status, 400);

  // An empty folder waits for a phone, which needs an address a phone can
  // dial: on loopback alone there is none.
  auto nowhere = api.call("POST", "/api/v1/setup/restore",
                          json{{"removal_reason", "lost_or_stolen"},
                               {"folder", photos("empty").string()},
                               {"recovery_words", words}}
                              .dump());
  EXPECT_EQ(nowhere.status, 409);
  // The words and the folder are accepted as far as this point; what is lacking is an address to
  // put into the phone's link.
  EXPECT_EQ(nowhere.body["error"]["details"], (json{{"reason", "no_address"}})) << nowhere.body;

  // A copy of the family's folder is restored from at once.
  const fs::path copy = dir.path() / "there" / "Copied Photos";
  // The -a keeps the tree as it is, hidden folders included, and the quotes are needed for the
  // space in the folder's name.
  const auto copied =
      std::system(("cp -a '" + family_folder.string() + "' '" + copy.string() + "'").c_str());
  ASSERT_EQ(copied, 0);
  auto restored = api.call("POST", "/api/v1/setup/restore",
                           json{{"removal_reason", "sold_or_replaced"},
                                {"folder", copy.string()},
                                {"recovery_words", words}}
                               .dump());
  ASSERT_EQ(restored.status, 202) << restored.body;
  // Although the status is 202, the job in the answer is already over, at 1 of 1, so the test does
  // not poll.
  const json job = restored.body["job"];
  EXPECT_EQ(job["kind"], "restore");
  EXPECT_EQ(job["state"], "done");
  EXPECT_EQ(job["done"], 1);
  EXPECT_EQ(job["total"], 1);
  EXPECT_EQ(job["result"]["family_id"], made.body["family_id"]) << job;
  // The family had one device, the computer that created it, and the restore takes that one out.
  EXPECT_EQ(job["result"]["removed_devices"].size(), 1U);
  // The job list must tell the same as the answer did when asked by the job's id.
  EXPECT_EQ(api.jobs()->get(job["id"].get<std::string>())->state, jobs::JobState::done);
  EXPECT_EQ(there->step(), qor_state::Step::done);
  // The restored computer now runs a node, which StopNodes shuts down at the end.
  EXPECT_TRUE(there->installed_node());
}

TEST_F(FamilyRoutes, ACreateEndsARestoreThatWaitsForAPhone) {
  qor_state::StateSeams seams;
  // The wait's link from the listener's loopback socket, which an
  // announced link leaves out.
  seams.restore_link = [](const std::vector<qor_quic::SocketAddr>&) {
    // Gives a link whatever addresses come in. Without it the wait would be refused with
    // no_address, as loopback alone is in the test above.
    return std::optional<std::string>("qor-test-link");
  };
  // The transport gets real time while the engine's own clock stands still. The seams must be
  // complete here, as they are moved into the engine next.
  seams.transport_clock = qor_clock::SystemClock::shared();
  auto e = engine("waiting", std::move(seams));
  Served api(e, probe_host());
  const StopNodes stop{this, &api};
  // There is no family yet to take words from, so a well-formed set is made from fixed bytes.
  json words = json::array();
  std::array<std::uint8_t, 16> raw{};
  raw.fill(0x11);
  for (std::string_view w :
       qor_crypto::recovery::RecoverySecret::from_bytes(raw)->to_words().words()) {
    words.push_back(std::string(w));
  }
  auto waiting = api.call("POST", "/api/v1/setup/restore",
                          json{{"removal_reason", "lost_or_stolen"},
                               {"folder", photos("empty").string()},
                               {"recovery_words", words}}
                              .dump());
  ASSERT_EQ(waiting.status, 202) << waiting.body;
  EXPECT_EQ(waiting.body["restore"]["state"], "waiting_for_phone");
  EXPECT_EQ(api.call("GET", "/api/v1/setup/restore").body["state"], "waiting_for_phone");

  // A waiting restore does not block the create, which uses another folder and goes through.
  auto made = api.call("POST", "/api/v1/setup/create", create_body(photos("made")));
  ASSERT_EQ(made.status, 200) << made.body;
  const auto ended = api.call("GET", "/api/v1/setup/restore").body;
  EXPECT_EQ(ended["state"], "failed");
  EXPECT_EQ(ended["error"], "cancelled");
  // The ended restore can still be asked for: it keeps its id and shows failed with cancelled, not
  // the 404 for no restore.
  EXPECT_EQ(ended["restore_id"], waiting.body["restore"]["restore_id"]);
}

}  // namespace
}  // namespace qor_api::routes_setup
