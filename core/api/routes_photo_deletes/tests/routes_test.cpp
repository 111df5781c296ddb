// The lookup and delete routes served on 127.0.0.1 over a real library
// whose Trash is a folder of the test's.
#include <gtest/gtest.h>

#include <mutex>

#include "qor/api/events/bus.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/routes_photo_deletes/routes.hpp"
#include "qor/async/notify.hpp"
#include "served.hpp"
#include "state_fixture.hpp"

namespace qor_api::routes_photo_deletes {
namespace {

using nlohmann::json;
using qor_api::testing::Reply;
using qor_api::testing::Served;
namespace fs = std::filesystem;

// A Trash that is a folder; it may be missing, or hold each move until
// the test lets it go.
class FolderTrash final : public qor_files::trash::Trash {
 public:
  explicit FolderTrash(fs::path dir) : dir_(std::move(dir)) {}
  std::string describe() const override { return "FolderTrash"; }
  bool available(const fs::path&) const override { return present; }
  // Runs on the thread that does the delete, so a held move stops the job in the middle of a
  // photo. The method is const in the interface, which is why the lock, the condition and the
  // counter are mutable.
  std::expected<qor_files::trash::Moved, qor_files::SystemError> move_to_trash(
      const fs::path& path) const override {
    // With hold_at left empty, no real path matches it and moves go straight through.
    if (hold_first || path == hold_at) {
      std::unique_lock lock(mu);
      // The count goes up before the wait, so wait_for_a_move returns while the file is still in
      // its old place.
      ++moves;
      cv.notify_all();
      // Nothing sets released back to false: after one release, later moves pass without stopping.
      cv.wait(lock, [&] { return released; });
    }
    fs::create_directories(dir_);
    // Copies share a name: a later one gets a number in front.
    fs::path to = dir_ / path.filename();
    // Three files named p0.jpg end as p0.jpg, 1-p0.jpg and 2-p0.jpg.
    for (int n = 1; fs::exists(to); ++n)
      to = dir_ / (std::to_string(n) + "-" + path.filename().string());
    fs::rename(path, to);
    return qor_files::trash::Moved{to};
  }
  void release() {
    // The flag changes under the lock, so a mover that has just tested it can't miss the
    // notification.
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // Only held moves are counted, so this would block forever unless hold_first or hold_at stops
  // one. If a move is already held it returns at once.
  void wait_for_a_move() const {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return moves > 0; });
  }

  // Tests set this and the two hold fields before they post a request, because the job's thread
  // reads them without the lock.
  bool present = true;
  // Every move waits for `release`, or only the move of this path.
  bool hold_first = false;
  fs::path hold_at;

 private:
  fs::path dir_;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int moves = 0;
  bool released = false;
};

// A library of three different photos, Sam/p0.jpg to Sam/p2.jpg, already scanned, with the folder
// trash in place of the system's. The hash at index i belongs to the photo with number i.
class Deletes : public qor_state::testing::StateTest {
 protected:
  // The order matters: files are written before the scan that indexes them, and the hashes are
  // read while lib is still held here, before it is moved into the engine state.
  void SetUp() override {
    StateTest::SetUp();
    for (int i = 0; i < 3; ++i) put(fmt::format("Sam/p{}.jpg", i), jpeg_like(std::to_string(i)));
    add_files();
    qor_state::EngineStateConfig c;
    c.clock = clock;
    c.app_data = app_data;
    c.events = bus;
    state = qor_state::EngineState::create(std::move(c));
    // Subscribing before the library is set leaves the receiver ready for whatever a job publishes
    // later.
    events.emplace(bus->subscribe());
    auto lib = person_library([&](qor_library::core::LibraryConfig& c) { c.trash = trash; });
    ASSERT_TRUE(lib.scan(qor_library::scan::Scope::all()));
    for (int i = 0; i < 3; ++i) {
      auto row = lib.with_index([&](qor_library::index::Index& ix) {
        return ix.file_by_path(fmt::format("Sam/p{}.jpg", i));
      });
      // A photo without an index row or a hash ends the set-up here, so the tests can index into
      // hashes freely.
      ASSERT_TRUE(row && *row && (*row)->hash);
      hashes.push_back((*row)->hash->text());
    }
    state->set_library(std::move(lib));
  }
  // More files before the first scan.
  virtual void add_files() {}
  Reply post(Served& api, std::string_view path, const json& body) {
    return api.call("POST", path, body.dump());
  }
  // Waits up to about 20 seconds, 4000 naps of 5 ms. On a timeout it returns the job as it stands,
  // still running, so the caller's own check fails and the test doesn't hang.
  json wait_job(const std::string& id) {
    for (int i = 0; i < 4000 && jobs->get(id)->state == jobs::JobState::running; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return jobs->get(id)->to_json();
  }

  // The folder is named here but created by the first move, so its absence shows that nothing was
  // moved to it.
  std::shared_ptr<FolderTrash> trash = std::make_shared<FolderTrash>(dir.path() / "trash");
  std::shared_ptr<jobs::JobStore> jobs = std::make_shared<jobs::JobStore>();
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(clock);
  // Optional because a receiver exists only once SetUp has subscribed to the bus.
  std::optional<events::Receiver> events;
  std::shared_ptr<qor_state::EngineState> state;
  std::vector<std::string> hashes;
};

TEST(LookupPage, Bounds) {
  struct Case {
    json body;
    std::uint64_t min, offset, limit;
  };
  // The rows cover the default of 100, a zero raised to a minimum of 1 or left at a minimum of 0,
  // the cut from 1000 to 500, and negative, fractional and text values, which count as missing.
  const Case cases[] = {
      {json::object(), 1, 0, 100},
      {{{"limit", 0}}, 1, 0, 1},
      {{{"limit", 0}}, 0, 0, 0},
      {{{"limit", 1000}, {"offset", 7}}, 1, 7, 500},
      {{{"limit", -3}, {"offset", -1}}, 1, 0, 100},
      {{{"limit", 2.5}, {"offset", "4"}}, 1, 0, 100},
  };
  for (const auto& c : cases) {
    const auto page = lookup_page(c.body, c.min);
    EXPECT_EQ(page.offset, c.offset) << c.body.dump();
    EXPECT_EQ(page.limit, c.limit) << c.body.dump();
  }
}

TEST_F(Deletes, TheLookupShowsWhatADeleteWouldTake) {
  Served api(add_routes, {state, nullptr, jobs, {}});
  // A body without hashes is an empty list, not an error.
  auto empty = post(api, "/api/v1/photos/lookup", json::object());
  ASSERT_EQ(empty.status, 200) << empty.body.dump();
  EXPECT_EQ(empty.body, (json{{"items", json::array()}, {"total", 0}, {"total_bytes", 0}}));

  // Sixty-four hex digits make a well-formed hash, so it passes the parser and fails only when the
  // photo is looked up.
  const std::string unknown(64, 'e');
  // The mode is spelled with a capital on purpose: it must not match, and the plain lookup
  // answers.
  auto r = post(api, "/api/v1/photos/lookup",
                {{"hashes", {hashes[0], unknown, hashes[0], hashes[1]}}, {"mode", "Extra_copies"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["total"], 4);
  ASSERT_EQ(r.body["items"].size(), 4u);
  const json& first = r.body["items"][0];
  EXPECT_EQ(first["hash"], hashes[0]);
  // Braces around a single string build a one-element JSON array, which is the shape of a path
  // list.
  EXPECT_EQ(first["will_delete"], (json{(fs::path(photos) / "Sam/p0.jpg").string()}));
  EXPECT_EQ(first["stays"], json::array());
  EXPECT_EQ(first["changed"], json::array());
  EXPECT_EQ(first["file_missing"], false);
  EXPECT_EQ(first["file_name"], "p0.jpg");
  EXPECT_EQ(r.body["items"][1], (json{{"hash", unknown}, {"not_a_photo", true}}));
  // The repeated hash keeps its own place in the page and gets the same item again.
  EXPECT_EQ(r.body["items"][2], first);
  // The unknown hash adds nothing; the repeat counts once.
  const auto size0 = jpeg_like("0").size(), size1 = jpeg_like("1").size();
  EXPECT_EQ(r.body["total_bytes"], size0 + size1);

  // The limit 0 is raised to 1, so the page holds just the second hash.
  auto one = post(api, "/api/v1/photos/lookup", {{"hashes", hashes}, {"limit", 0}, {"offset", 1}});
  ASSERT_EQ(one.body["items"].size(), 1u);
  EXPECT_EQ(one.body["items"][0]["hash"], hashes[1]);
  // Offset 9 is clipped to the list's 3 entries: the page is empty but the total still tells the
  // full length.
  auto past = post(api, "/api/v1/photos/lookup", {{"hashes", hashes}, {"offset", 9}});
  EXPECT_EQ(past.body["items"], json::array());
  EXPECT_EQ(past.body["total"], 3);
}

TEST_F(Deletes, NoTrashIsAskedAboutFirst) {
  // This makes has_recycle_bin false for the library, which sends the handler through its planning
  // step before any job starts.
  trash->present = false;
  Served api(add_routes, {state, nullptr, jobs, {}});
  // Photos counted, not files; only the literal true allows deleting for good.
  for (const auto& ok : {json(nullptr), json("true"), json(1)}) {
    auto r = post(api, "/api/v1/photos/delete-here",
                  {{"hashes", {hashes[0], hashes[1]}}, {"no_trash_ok", ok}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["error"]["message"], "this drive has no Recycle Bin or Trash");
    // Both photos have one file each that a delete would remove, so the count is 2.
    EXPECT_EQ(r.body["error"]["details"], (json{{"count", 2}, {"reason", "no_trash"}}));
  }
  // A photo whose file is gone already passes.
  fs::remove(photos / "Sam/p2.jpg");
  // No scan runs after the removal, so the plan has to notice the missing file on disk; with
  // nothing to remove, the count is 0 and the job starts without consent.
  auto gone = post(api, "/api/v1/photos/delete-here", {{"hashes", {hashes[2]}}});
  ASSERT_EQ(gone.status, 202) << gone.body.dump();
  // Allowed for good: deleted.
  auto r =
      post(api, "/api/v1/photos/delete-here", {{"hashes", {hashes[0]}}, {"no_trash_ok", true}});
  ASSERT_EQ(r.status, 202);
  // The reply carries the job as it was at its start, so the result has to be fetched once the job
  // has ended.
  const json done = wait_job(r.body["job"]["id"]);
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["result"]["deleted"], (json{hashes[0]}));
  EXPECT_FALSE(fs::exists(photos / "Sam/p0.jpg"));
}

TEST_F(Deletes, AJobMovesFilesToTheTrash) {
  Served api(add_routes, {state, nullptr, jobs, {}});
  auto none = post(api, "/api/v1/photos/delete-here", json::object());
  // An empty list still starts a job, one with a total of 0, and its report has every field
  // present and empty.
  ASSERT_EQ(none.status, 202);
  EXPECT_EQ(none.body["job"]["total"], 0);
  EXPECT_EQ(wait_job(none.body["job"]["id"])["result"], (json{{"deleted", json::array()},
                                                              {"gone_from_library", 0},
                                                              {"needs_confirm", json::array()},
                                                              {"skipped_changed", json::array()},
                                                              {"to_recycle_bin", 0}}));

  auto r = post(api, "/api/v1/photos/delete-here", {{"hashes", {hashes[0], hashes[1]}}});
  ASSERT_EQ(r.status, 202);
  EXPECT_EQ(r.body["job"]["kind"], "delete_here");
  const json done = wait_job(r.body["job"]["id"]);
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["result"]["to_recycle_bin"], 2);
  // The deleted list comes back in the order of the request.
  EXPECT_EQ(done["result"]["deleted"], (json{hashes[0], hashes[1]}));
  // The two files have different names, so neither gets a number in front.
  EXPECT_TRUE(fs::exists(dir.path() / "trash/p0.jpg"));
  // The photo stays known to the index after its file is gone; only its state changes.
  EXPECT_EQ(state->library()->photo_state(*qor_record::ids::Hash32::from_str(hashes[0])).value(),
            qor_library::index::photo_status::kDeletedHere);
}

// The photo's index change refused by a trigger: the job fails with the
// text, its rows change all or not at all, and no later photo is touched.
TEST_F(Deletes, AnIndexFailureFailsTheJob) {
  // The trigger is part of the database schema, so it also applies when the job works through its
  // own copy of the library.
  auto lib = *state->library();
  ASSERT_TRUE(lib.with_index([&](qor_library::index::Index& ix) {
    return ix.conn().exec(
        "CREATE TRIGGER refuse BEFORE UPDATE OF status ON photos BEGIN SELECT RAISE(ABORT, "
        "'refused'); END");
  }));
  Served api(add_routes, {state, nullptr, jobs, {}});
  auto r = post(api, "/api/v1/photos/delete-here", {{"hashes", {hashes[0], hashes[1]}}});
  ASSERT_EQ(r.status, 202);
  const json failed = wait_job(r.body["job"]["id"]);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"]["code"], "internal");
  // The trigger's text is searched for, not compared, because other words may stand around it in
  // the message.
  EXPECT_NE(failed["error"]["message"].get<std::string>().find("refused"), std::string::npos)
      << failed.dump();
  const auto first = *qor_record::ids::Hash32::from_str(hashes[0]);
  // The file went to the Trash before the index write; the row deletes of
  // the same transaction were undone with it.
  EXPECT_TRUE(fs::exists(dir.path() / "trash/p0.jpg"));
  // The photo still counts as here, although its file already lies in the trash.
  EXPECT_EQ(lib.photo_state(first).value(), qor_library::index::photo_status::kHere);
  const auto rows =
      lib.with_index([&](qor_library::index::Index& ix) { return ix.files_by_hash(first); });
  ASSERT_TRUE(rows.has_value());
  // The one file row is back too, so the index holds the same as before the job.
  EXPECT_EQ(rows->size(), 1u);
  // The job ended at the first photo's failure and never reached the second.
  EXPECT_TRUE(fs::exists(photos / "Sam/p1.jpg"));
  EXPECT_EQ(lib.photo_state(*qor_record::ids::Hash32::from_str(hashes[1])).value(),
            qor_library::index::photo_status::kHere);
}

TEST_F(Deletes, ACancelledJobStopsBetweenPhotos) {
  // Set before the request, so the very first move stops and the job can't run ahead of the
  // cancel.
  trash->hold_first = true;
  Served api(add_routes, {state, nullptr, jobs, {}});
  auto r = post(api, "/api/v1/photos/delete-here", {{"hashes", hashes}});
  ASSERT_EQ(r.status, 202);
  const std::string id = r.body["job"]["id"];
  // The order is what makes the test certain: p0 is in hand, then the cancel is recorded, then the
  // move may go on. A release before the cancel would let the job start on p1.
  trash->wait_for_a_move();
  jobs->cancel(id);
  trash->release();
  // The file is watched rather than the job, since the job may already read as cancelled while the
  // move is still under way.
  for (int i = 0; i < 4000 && fs::exists(photos / "Sam/p0.jpg"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The photo in hand is finished; none after it is touched.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The pause just before gives a job that ignored the cancel time to take p1 and p2, so that
  // finding them means something.
  EXPECT_FALSE(fs::exists(photos / "Sam/p0.jpg"));
  EXPECT_TRUE(fs::exists(photos / "Sam/p1.jpg"));
  EXPECT_TRUE(fs::exists(photos / "Sam/p2.jpg"));
  // The job coroutine still reports its outcome to the store after the stop; the cancelled state
  // must survive that.
  EXPECT_EQ(jobs->get(id)->state, jobs::JobState::cancelled);
}

// Sam's p0 has three extra copies, p1 one, p2 none; "big" (3,000,000
// bytes) two.
class ExtraCopies : public Deletes {
 protected:
  // Called from the base SetUp before the scan. Copies with the same bytes share one hash, so the
  // scan sees one photo with several files.
  void add_files() override {
    for (const char* at : {"x", "y", "z"}) put(fmt::format("{}/p0.jpg", at), jpeg_like("0"));
    put("x/p1.jpg", jpeg_like("1"));
    std::string big = jpeg_like("big");
    // Padding to an exact size gives round sums: the two extra copies come to 6,000,000 bytes.
    big.resize(kBig, 'b');
    for (const char* at : {"Sam", "x", "y"}) put(fmt::format("{}/big.jpg", at), big);
  }
  void SetUp() override {
    Deletes::SetUp();
    // The base set-up records hashes for p0 to p2 only, so this one is looked up after the scan.
    auto row = state->library()->with_index(
        [&](qor_library::index::Index& ix) { return ix.file_by_path("Sam/big.jpg"); });
    ASSERT_TRUE(row && *row && (*row)->hash);
    big = (*row)->hash->text();
  }
  // Routes of this module and the job routes.
  static void with_jobs(server::Router& r) {
    add_routes(r);
    r.route("/api/v1/jobs/{id}", {{"GET", server::get_job}, {"DELETE", server::delete_job}});
  }
  // The routes answer with absolute paths as text, so the expected values are built the same way.
  std::string at(const std::string& rel) const { return (photos / rel).string(); }
  // Used where the order of the copies is not part of what is checked. It sorts its own copy and
  // leaves the reply as it was.
  static json sorted(json a) {
    std::sort(a.begin(), a.end());
    return a;
  }
  // The data of the "photos.changed" events published since the last call.
  std::vector<json> changes() {
    std::vector<json> out;
    // Reading empties the receiver: events of other types are dropped, and a second call sees only
    // what came in between.
    for (auto e = events->try_recv(); e; e = events->try_recv())
      if ((*e)->type == "photos.changed") out.push_back((*e)->data);
    return out;
  }

  static constexpr std::size_t kBig = 3'000'000;
  std::string big;
};

TEST_F(ExtraCopies, TheReviewShowsWhichCopiesGo) {
  Served api(add_routes, {state, nullptr, jobs, {}});
  const std::string unknown(64, 'e');
  const json list = {hashes[0], hashes[1], hashes[2], big, unknown};
  auto r = post(api, "/api/v1/photos/lookup", {{"hashes", list}, {"mode", "extra_copies"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // Just items and total: unlike the plain lookup, this mode leaves out total_bytes by default.
  EXPECT_EQ(r.body.size(), 2u) << "no summary unless asked";
  EXPECT_EQ(r.body["total"], 5);
  ASSERT_EQ(r.body["items"].size(), 5u);
  const json& p0 = r.body["items"][0];
  EXPECT_EQ(p0["hash"], hashes[0]);
  EXPECT_EQ(sorted(p0["will_delete"]), (json{at("x/p0.jpg"), at("y/p0.jpg"), at("z/p0.jpg")}));
  // Of four equal files, the one in Sam's folder is kept and the other three are listed to go,
  // which is what keep_basis reports.
  EXPECT_EQ(p0["stays"], (json{at("Sam/p0.jpg")}));
  EXPECT_EQ(p0["changed"], json::array());
  EXPECT_EQ(p0["keep_basis"], "person_folder");
  EXPECT_EQ(p0["skip"], nullptr);
  EXPECT_EQ(p0["file_missing"], false);
  EXPECT_EQ(p0["file_name"], "p0.jpg");
  EXPECT_EQ(p0["extra_bytes"], 3 * jpeg_like("0").size());
  // The photo p2 has one file and therefore no extra copy; it is marked as skipped, not left out
  // of the page.
  EXPECT_EQ(r.body["items"][2]["skip"], "nothing_to_delete");
  EXPECT_EQ(r.body["items"][2]["will_delete"], json::array());
  EXPECT_EQ(r.body["items"][3]["extra_bytes"], 6'000'000);
  EXPECT_EQ(r.body["items"][4], (json{{"hash", unknown}, {"not_a_photo", true}}));

  // A summary only for the literal true; then a page of 0 is allowed.
  auto text = post(api, "/api/v1/photos/lookup",
                   {{"hashes", list}, {"mode", "extra_copies"}, {"summary", "true"}, {"limit", 0}});
  EXPECT_FALSE(text.body.contains("usable_photos"));
  // Without a real summary request the smallest page is 1, so the limit 0 still gives one item.
  EXPECT_EQ(text.body["items"].size(), 1u);
  auto whole = post(api, "/api/v1/photos/lookup",
                    {{"hashes", list}, {"mode", "extra_copies"}, {"summary", true}, {"limit", 0}});
  ASSERT_EQ(whole.status, 200) << whole.body.dump();
  const auto s0 = jpeg_like("0").size(), s1 = jpeg_like("1").size(), s2 = jpeg_like("2").size();
  // Extra files are 3 of p0, 1 of p1 and 2 of big, so 6 in 3 usable photos. The total_bytes field
  // counts each known photo once, p2 included, while total_extra_bytes counts only the copies that
  // would go.
  EXPECT_EQ(whole.body, (json{{"items", json::array()},
                              {"not_a_photo_hashes", {unknown}},
                              {"nothing_to_delete", 1},
                              {"nothing_to_delete_hashes", {hashes[2]}},
                              {"skipped_photos", 0},
                              {"total", 5},
                              {"total_bytes", s0 + s1 + s2 + kBig},
                              {"total_extra_bytes", 3 * s0 + s1 + 2 * kBig},
                              {"total_extra_files", 6},
                              {"usable_photos", 3}}));

  // Page bounds: at most 500; past the end nothing, with the full total.
  const json many(std::vector<std::string>(600, hashes[2]));
  // Repeats are not merged in a lookup, so 600 equal hashes fill the page up to the cap of 500.
  auto capped = post(api, "/api/v1/photos/lookup",
                     {{"hashes", many}, {"mode", "extra_copies"}, {"limit", 1000}});
  EXPECT_EQ(capped.body["items"].size(), 500u);
  // Offset 5 is exactly the length of the list, and the text "9" counts as no limit given.
  auto past = post(api, "/api/v1/photos/lookup",
                   {{"hashes", list}, {"mode", "extra_copies"}, {"offset", 5}, {"limit", "9"}});
  EXPECT_EQ(past.body, (json{{"items", json::array()}, {"total", 5}}));
  // One malformed hash refuses the whole request, where an unknown but well-formed one gets an
  // item of its own.
  auto bad = post(api, "/api/v1/photos/lookup", {{"hashes", {"zz"}}, {"mode", "extra_copies"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"]["message"], "bad hash");
}

TEST_F(ExtraCopies, AJobDeletesTheCopiesAndSaysSo) {
  Served api(add_routes, {state, nullptr, jobs, {}});
  // The expectation here is a bare string, not a map from hash to paths; it ties no photo to a
  // path and the copies still go.
  auto r = post(api, "/api/v1/photos/delete-extra-copies",
                {{"hashes", {hashes[0], hashes[0], hashes[0]}}, {"expect_keep", "x"}});
  ASSERT_EQ(r.status, 202) << r.body.dump();
  EXPECT_EQ(r.body["job"]["kind"], "delete_extra_copies");
  // Three repeats of one hash are merged to one photo, so both the total and the final done count
  // are 1.
  EXPECT_EQ(r.body["job"]["total"], 1);
  const json done = wait_job(r.body["job"]["id"]);
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["done"], 1);
  const auto s0 = jpeg_like("0").size();
  // The bytes are those of the three removed copies; the copy that stays is not counted.
  EXPECT_EQ(done["result"], (json{{"bytes", 3 * s0},
                                  {"deleted_by_system", 0},
                                  {"deleted_files", 3},
                                  {"deleted_for_good", 0},
                                  {"no_trash_count", 0},
                                  {"not_found", json::array()},
                                  {"nothing_to_delete", json::array()},
                                  {"photos", 1},
                                  {"skipped_changed", json::array()},
                                  {"skipped_keep", json::array()},
                                  {"skipped_unreadable", json::array()},
                                  {"to_recycle_bin", 3}}));
  for (const char* rel : {"x/p0.jpg", "y/p0.jpg", "z/p0.jpg"})
    EXPECT_FALSE(fs::exists(photos / rel));
  EXPECT_TRUE(fs::exists(photos / "Sam/p0.jpg"));
  // Files gone, not photos.
  EXPECT_EQ(changes(),
            (std::vector<json>{{{"added", 0}, {"changed", 0}, {"gone", 3}, {"rebuild", false}}}));

  // Nothing left to delete: no event.
  auto again = post(api, "/api/v1/photos/delete-extra-copies", {{"hashes", {hashes[0]}}});
  EXPECT_EQ(wait_job(again.body["job"]["id"])["result"]["nothing_to_delete"], (json{hashes[0]}));
  EXPECT_TRUE(changes().empty());

  // An expectation of numbers only is an empty one: p1 stays whole. The
  // expected copy of "big" is the one that stays: its copies go.
  auto kept = post(api, "/api/v1/photos/delete-extra-copies",
                   {{"hashes", {hashes[1], big}},
                    {"expect_keep", {{hashes[1], {1, 2}}, {big, {at("Sam/big.jpg"), 7}}}}});
  ASSERT_EQ(kept.status, 202) << kept.body.dump();
  const json result = wait_job(kept.body["job"]["id"])["result"];
  // No path is left in p1's expectation once the numbers are dropped, so it can't match the copy
  // that would stay and the photo is skipped.
  EXPECT_EQ(result["skipped_keep"], (json{hashes[1]}));
  // These are x/big.jpg and y/big.jpg. The 7 beside the path is dropped and does no harm to the
  // expectation.
  EXPECT_EQ(result["deleted_files"], 2);
  EXPECT_TRUE(fs::exists(photos / "x/p1.jpg"));
  EXPECT_FALSE(fs::exists(photos / "x/big.jpg"));
}

TEST_F(ExtraCopies, BadExpectationsAreRefused) {
  Served api(add_routes, {state, nullptr, jobs, {}});
  struct Case {
    json expect_keep;
    std::string message;
  };
  // The key is checked before its value: "not-a-hash" with a 5 reports the hash, not the path. The
  // second key is one digit short of 64. In the last row the inner braces make an object, which is
  // refused where a path or a list of paths is wanted.
  const Case cases[] = {
      {{{"not-a-hash", 5}}, "bad hash in expect_keep"},
      {{{std::string(63, 'e'), "x"}}, "bad hash in expect_keep"},
      {{{hashes[0], 5}}, "expect_keep holds paths"},
      {{{hashes[0], {{"a", "b"}}}}, "expect_keep holds paths"},
  };
  for (const auto& c : cases) {
    auto r = post(api, "/api/v1/photos/delete-extra-copies",
                  {{"hashes", {hashes[0]}}, {"expect_keep", c.expect_keep}});
    EXPECT_EQ(r.status, 400) << c.expect_keep.dump();
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.expect_keep.dump();
  }
  // The entries are numbers and so no hashes at all, yet the answer is about their count: the
  // length is checked before the entries are parsed.
  auto many =
      post(api, "/api/v1/photos/delete-extra-copies", {{"hashes", std::vector<int>(100'001, 1)}});
  EXPECT_EQ(many.body["error"]["message"], "too many hashes in one call");
  // Nothing was started.
  EXPECT_TRUE(fs::exists(photos / "x/p0.jpg"));
  // A refused request must leave no trace in the event stream either.
  EXPECT_TRUE(changes().empty());
}

TEST_F(ExtraCopies, NoTrashIsAskedAboutFirst) {
  trash->present = false;
  Served api(add_routes, {state, nullptr, jobs, {}});
  for (const auto& ok : {json(nullptr), json("true"), json(1)}) {
    auto r = post(api, "/api/v1/photos/delete-extra-copies",
                  {{"hashes", {hashes[0], hashes[1], hashes[2]}}, {"no_trash_ok", ok}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["error"]["message"], "this drive has no Recycle Bin or Trash");
    // Three photos were sent but p2 has no extra copy, so 2 would lose files. Counting files would
    // have given 4, three of p0 and one of p1.
    EXPECT_EQ(r.body["error"]["details"], (json{{"count", 2}, {"reason", "no_trash"}}));
  }
  // No extra copy: nothing would be lost.
  auto none = post(api, "/api/v1/photos/delete-extra-copies", {{"hashes", {hashes[2]}}});
  ASSERT_EQ(none.status, 202) << none.body.dump();
  EXPECT_EQ(wait_job(none.body["job"]["id"])["state"], "done");

  // With consent given, the same three copies count as deleted for good and none as moved.
  auto r = post(api, "/api/v1/photos/delete-extra-copies",
                {{"hashes", {hashes[0]}}, {"no_trash_ok", true}});
  ASSERT_EQ(r.status, 202);
  const json done = wait_job(r.body["job"]["id"]);
  EXPECT_EQ(done["result"]["deleted_for_good"], 3);
  EXPECT_EQ(done["result"]["to_recycle_bin"], 0);
  EXPECT_FALSE(fs::exists(photos / "x/p0.jpg"));
  // A move would have created this folder, so its absence shows that the trash was not used.
  EXPECT_FALSE(fs::exists(dir.path() / "trash"));
}

TEST_F(ExtraCopies, ProgressShowsAndACancelStopsBetweenPhotos) {
  // Only the single extra copy of p1 is held; the three moves of p0 pass, which fixes the progress
  // at one finished photo.
  trash->hold_at = photos / "x/p1.jpg";
  // The job routes are added so that progress and cancelling go through the API, not through the
  // store directly.
  Served api(with_jobs, {state, nullptr, jobs, {}});
  auto r =
      post(api, "/api/v1/photos/delete-extra-copies", {{"hashes", {hashes[0], hashes[1], big}}});
  ASSERT_EQ(r.status, 202);
  const std::string id = r.body["job"]["id"];
  trash->wait_for_a_move();
  // p0 is done while p1 is in hand.
  auto running = api.call("GET", "/api/v1/jobs/" + id);
  EXPECT_EQ(running.body["state"], "running") << running.body.dump();
  EXPECT_EQ(running.body["done"], 1);
  EXPECT_EQ(running.body["total"], 3);
  // The cancel arrives while p1 is held, so the job has to finish that photo and then stop before
  // big.
  EXPECT_EQ(api.call("DELETE", "/api/v1/jobs/" + id).status, 204);
  trash->release();
  // The job ends by announcing what went before the stop.
  std::vector<json> seen;
  // Waits for the event and not for the job's state, which may read as cancelled while files are
  // still being moved. The limit is again about 20 seconds.
  for (int i = 0; i < 4000 && seen.empty(); ++i) {
    seen = changes();
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["gone"], 4);  // three of p0, the one of p1
  EXPECT_FALSE(fs::exists(photos / "x/p1.jpg"));
  // Both extra copies of big remain, so the stop came before its first move.
  EXPECT_TRUE(fs::exists(photos / "x/big.jpg"));
  EXPECT_TRUE(fs::exists(photos / "y/big.jpg"));
  EXPECT_EQ(api.call("GET", "/api/v1/jobs/" + id).body["state"], "cancelled");
}

TEST_F(ExtraCopies, AnIndexFailureFailsTheJob) {
  // Here the removal of a file row is refused, where the trigger in the delete-here test refuses
  // the photo's status change.
  ASSERT_TRUE(state->library()->with_index([&](qor_library::index::Index& ix) {
    return ix.conn().exec(
        "CREATE TRIGGER refuse BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  Served api(add_routes, {state, nullptr, jobs, {}});
  auto r = post(api, "/api/v1/photos/delete-extra-copies", {{"hashes", {hashes[0]}}});
  ASSERT_EQ(r.status, 202);
  const json failed = wait_job(r.body["job"]["id"]);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"]["code"], "internal");
  EXPECT_NE(failed["error"]["message"].get<std::string>().find("refused"), std::string::npos)
      << failed.dump();
  // No file row could be removed, so there is no change to announce.
  EXPECT_TRUE(changes().empty());
}

TEST_F(ExtraCopies, BodiesUpTo16MiB) {
  Served api(add_routes, {state, nullptr, jobs, {}});
  // Over 1 MiB is fine here.
  auto padded = api.call("POST", "/api/v1/photos/lookup", "{}" + std::string(1024 * 1024 + 1, ' '));
  // The padding is trailing blanks, which JSON permits, so the body still reads as an empty object
  // and only its size is put to the test.
  EXPECT_EQ(padded.status, 200) << padded.body.dump();
  // Over 16 MiB is refused with the limit of these routes, on the
  // announced length alone.
  for (const char* path : {"/api/v1/photos/lookup", "/api/v1/photos/delete-here",
                           "/api/v1/photos/delete-extra-copies"}) {
    // A plain socket is used because the request is deliberately left unfinished: it announces a
    // body that is never sent.
    asio::io_context ctx;
    asio::ip::tcp::socket sock(ctx);
    sock.connect({asio::ip::address_v4::loopback(), api.port()});
    // The announced length is 16 × 1024 × 1024 + 1 = 16777217, one byte over the limit.
    const std::string head = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: 16777217\r\n\r\n",
        path, api.port(), api.token());
    asio::write(sock, asio::buffer(head));
    std::string raw;
    boost::system::error_code ec;
    // Reads until the server closes the connection. That close is reported through ec, which is
    // expected and therefore not checked.
    asio::read(sock, asio::dynamic_buffer(raw), ec);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << path << ": " << raw;
    // The blank line ends the headers; the JSON starts 4 bytes after the match.
    const auto at = raw.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << raw;
    EXPECT_EQ(json::parse(raw.substr(at + 4))["error"],
              (json{{"code", "too_large"}, {"message", "the request body is over 16 MiB"}}))
        << path;
  }
}

}  // namespace
}  // namespace qor_api::routes_photo_deletes
