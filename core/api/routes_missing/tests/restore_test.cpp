/*
 * Tests the restore of missing photos at two levels: plan and run called directly, and the HTTP
 * route that starts them as a job. The fixture writes photos, scans them, deletes the files and
 * scans again until the library lists them as missing. A scripted source then stands in for other
 * computers and backup drives, putting files back on disk and rescanning so the library sees them.
 * Every plan shares one running flag, which is held from an accepted plan until that plan is
 * dropped or its run ends. The event bus and job store are shared too, so each test can check what
 * a run announced and recorded.
 */
#include <gtest/gtest.h>

#include <latch>

#include "qor/async/notify.hpp"

#include "qor/api/events/bus.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/routes_missing/restore.hpp"
#include "qor/async/runtime.hpp"
#include "qor/library/qordir/paths.hpp"
#include "served.hpp"
#include "state_fixture.hpp"

namespace qor_api::routes_missing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Other computers and drives as a test scripts them: each batch asked is
// noted, and the photos a source "has" are put back and scanned in.
class Scripted final : public RestoreSources {
 public:
  // Takes its own Library value and a callback that writes one photo back; the hashes passed to it
  // must be known to that callback.
  Scripted(Library library, std::function<void(const Hash32&)> put_back)
      : library_(std::move(library)), put_back_(std::move(put_back)) {}
  bool is_photo_home() const override { return photo_home; }
  std::pair<std::uint64_t, std::uint64_t> usb_source_counts() const override { return drives; }
  // Copies back what on_drive holds, then rescans. A scripted failure is reported next to the
  // copies made, so a pass can both restore photos and fail.
  DriveFetch usb_fetch_back_for(const std::set<Hash32>& hashes) override {
    asked_drive = hashes;
    DriveFetch out;
    for (const auto& h : hashes)
      if (on_drive.contains(h)) {
        put_back_(h);
        ++out.copied;
      }
    rescan();
    out.failed = drive_fails;
    return out;
  }
  bool has_fetch_sources() const override { return computers; }
  // Notes the size of the batch, then answers with the scripted report. Only the fetched count is
  // worked out here, from zero for each batch, so a test scripts just the other fields.
  asio::awaitable<AskReport> ask_sources(std::vector<Hash32> batch) override {
    batches.push_back(batch.size());
    AskReport r = report;
    r.fetched = 0;
    for (const auto& h : batch)
      if (held.contains(h)) {
        put_back_(h);
        ++r.fetched;
      }
    rescan();
    co_return r;
  }
  // A file back on disk is still listed as missing until a scan finds it, so both fetch paths end
  // with this.
  void rescan() { (void)library_.scan(qor_library::scan::Scope::all()); }

  bool photo_home = true;
  bool computers = true;
  // Recorded drives first, then those plugged in: {2, 1} leads to one drive counted as unreached.
  std::pair<std::uint64_t, std::uint64_t> drives{0, 0};
  std::set<Hash32> held, on_drive;
  bool drive_fails = false;
  // In order: fetched, sources answered, sources unreached, and the text of a pull that broke off.
  // By default one computer answers in full.
  AskReport report{0, 1, 0, std::nullopt};
  std::vector<std::size_t> batches;
  std::set<Hash32> asked_drive;

 private:
  Library library_;
  std::function<void(const Hash32&)> put_back_;
};

// Call with_missing before host when the plan needs a library: until then lib is empty, and host
// hands out a precondition error in its place.
class Restore : public qor_state::testing::StateTest {
 protected:
  // `n` photos in Sam's folder, scanned in, then their files deleted.
  void with_missing(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string rel = fmt::format("Sam/p{:04}.jpg", i);
      // The bytes come from the path, so that each photo gets its own hash; by_hash could not tell
      // equal files apart.
      const std::string bytes = jpeg_like(rel);
      put(rel, bytes);
      files.emplace_back(rel, bytes);
    }
    lib = person_library();
    ASSERT_TRUE(lib->scan(qor_library::scan::Scope::all()));
    for (const auto& [rel, bytes] : files) {
      // Three layers can be empty here: the index call may fail, the path may have no row, and the
      // row may have no hash yet.
      auto row =
          lib->with_index([&](qor_library::index::Index& ix) { return ix.file_by_path(rel); });
      ASSERT_TRUE(row && *row && (*row)->hash);
      by_hash[*(*row)->hash] = rel;
      hashes.push_back(*(*row)->hash);
      // The file goes only after its hash was read, because the tests ask for photos by hash.
      fs::remove(photos / rel);
    }
    // Gone at one scan, missing at a scan after the grace time.
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(lib->scan(qor_library::scan::Scope::all()));
    clock->advance(std::chrono::hours(24));
    ASSERT_TRUE(lib->scan(qor_library::scan::Scope::all()));
    ASSERT_EQ(lib->missing()->size(), static_cast<std::size_t>(n));
    // So many gone at once trips the mass-change guard: answered here.
    ASSERT_TRUE(lib->confirm_mass_change());
    ASSERT_FALSE(lib->mass_change_paused());
    // The callback captures the fixture itself, so sources must not be used after the test object
    // is gone. An unknown hash throws from at().
    sources = std::make_shared<Scripted>(*lib, [this](const Hash32& h) {
      const auto& rel = by_hash.at(h);
      for (const auto& [r, bytes] : files)
        if (r == rel) put(r, bytes);
    });
  }
  // Builds a fresh host on each call but hands out the same running flag, sources and bus, so
  // separate plans compete for one flag.
  RestoreHost host() {
    RestoreHost h;
    if (lib)
      h.library = *lib;
    else
      h.library =
          std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
    h.node_running = true;
    h.running = running;
    h.sources = sources;
    h.events = bus;
    return h;
  }
  // Blocks the test thread until the run ends, on a runtime of its own. The plan is moved in, so
  // its hold on the running flag ends with the run. A failed run is noted as a test failure and
  // gives null.
  json run_to_end(RestorePlan p) {
    qor_async::Runtime rt{{.workers = 2}};
    auto r = rt.block_on(run(std::move(p), jobs, job.id));
    EXPECT_TRUE(r);
    return r ? *r : json();
  }
  std::vector<std::string> texts_of(std::span<const Hash32> hs) {
    std::vector<std::string> out;
    for (const auto& h : hs) out.push_back(h.text());
    return out;
  }

  std::optional<Library> lib;
  std::vector<std::pair<std::string, std::string>> files;
  std::map<Hash32, std::string> by_hash;
  std::vector<Hash32> hashes;
  std::shared_ptr<Scripted> sources;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(clock);
  std::shared_ptr<jobs::JobStore> jobs = std::make_shared<jobs::JobStore>();
  jobs::Job job = jobs->start("missing_restore", 0);
};

// The ASSERT leaves only this helper, not the calling test, which goes on with its next check.
// Pass nullptr as details when the error should carry none.
void expect_refused(const std::expected<RestorePlan, ApiError>& p, int status,
                    std::string_view message, const json& details) {
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().status(), status);
  EXPECT_EQ(p.error().message(), message);
  EXPECT_EQ(p.error().details().value_or(nullptr), details);
}

// The extra brace level makes "fields" an array holding one object, not an object itself.
json field(std::string_view name, std::string_view problem) {
  return {{"fields", {{{"field", name}, {"problem", problem}}}}};
}

// Each step mends the cause of the refusal before it, so the next check in line is the one that
// answers. Moving a check in plan can therefore break several expectations here.
TEST_F(Restore, PlanRefusalsInTheirOrder) {
  with_missing(3);
  auto h = host();
  h.node_running = false;
  expect_refused(plan(h, json::object()), 412, "no family yet: finish first start", nullptr);
  sources->photo_home = false;
  expect_refused(plan(host(), json::object()), 403, "only a Photo home manages a backup drive",
                 nullptr);
  sources->photo_home = true;
  expect_refused(plan(host(), json::array()), 422, "body", field("body", "not_an_object"));
  expect_refused(plan(host(), {{"hashes", "x"}}), 422, "hashes", field("hashes", "required"));
  expect_refused(plan(host(), {{"hashes", json::array()}}), 422, "hashes",
                 field("hashes", "out_of_range"));
  // One hash repeated 10,001 times is still too many, so the limit applies to the list as sent and
  // not to its distinct hashes.
  expect_refused(plan(host(), {{"hashes", std::vector<std::string>(10'001, hashes[0].text())}}),
                 422, "hashes", field("hashes", "out_of_range"));
  expect_refused(plan(host(), {{"hashes", {5}}}), 422, "hashes",
                 field("hashes", "not_allowed_characters"));
  // A text of the wrong length is reported as bad characters; out_of_range is kept for the length
  // of the list.
  expect_refused(plan(host(), {{"hashes", {std::string(63, 'a')}}}), 422, "hashes",
                 field("hashes", "not_allowed_characters"));
  EXPECT_FALSE(running->load());

  // This hash belongs to no photo the fixture made, so asking for it alone leaves nothing to
  // restore.
  Hash32 present;
  present.bytes.fill(0x42);
  expect_refused(plan(host(), {{"hashes", {present.text()}}}), 409, "no photo is missing",
                 {{"reason", "nothing_missing"}});
  EXPECT_FALSE(running->load());
  sources->computers = false;
  // A null list asks for every missing photo, hence the count of 3. With no computers and no
  // recorded drives there is nowhere to ask.
  expect_refused(plan(host(), {{"hashes", nullptr}}), 409,
                 "no other computer or backup drive holds a copy",
                 {{"count", 3}, {"reason", "no_other_copy"}});
  sources->drives = {1, 0};  // a recorded drive, even unplugged, may hold them

  const fs::path family = qor_library::qordir::QorPaths(photos).family_json;
  // Moving family.json away is enough for the photo folder to count as gone. It is moved back
  // below, since the later plans need it.
  fs::rename(family, dir.path() / "family.json");
  expect_refused(plan(host(), json::object()), 409, "the photo folder is not there",
                 {{"reason", "folder_missing"}});
  fs::rename(dir.path() / "family.json", family);

  auto first = plan(host(), {{"hashes", {hashes[2].text(), hashes[0].text(), present.text()}}});
  ASSERT_TRUE(first) << first.error().message();
  // In the missing list's order, only those asked for.
  std::vector<Hash32> want;
  const auto missing = lib->missing();
  for (const auto& m : *missing)
    if (m.hash == hashes[0] || m.hash == hashes[2]) want.push_back(m.hash);
  EXPECT_EQ(texts_of(first->hashes), texts_of(want));
  expect_refused(plan(host(), json::object()), 409, "a restore is already running",
                 {{"reason", "restore_running"}});
  // Overwriting the result destroys the accepted plan, which must free the flag even though it was
  // never run.
  first = std::unexpected(ApiError::internal("dropped"));
  EXPECT_FALSE(running->load());
  EXPECT_TRUE(plan(host(), json::object()));
}

// Computers hold the 600 even-numbered photos, and the drive is then asked only for the 600 left.
// It has one of them, so 601 come back and 599 stay missing.
TEST_F(Restore, ComputersInBatchesThenDrives) {
  with_missing(1'200);
  for (std::size_t i = 0; i < 1'200; i += 2) sources->held.insert(hashes[i]);
  sources->drives = {1, 1};
  sources->on_drive.insert(hashes[1]);
  auto p = plan(host(), json::object());
  ASSERT_TRUE(p) << p.error().message();
  // Subscribed before the run starts, so that its event is not missed.
  auto events = bus->subscribe();
  const json result = run_to_end(std::move(*p));
  EXPECT_EQ(sources->batches, (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_EQ(sources->asked_drive.size(), 600u);
  EXPECT_EQ(result["requested"], 1'200);
  EXPECT_EQ(result["restored"], 601);
  EXPECT_EQ(result["still_missing"].size(), 599u);
  // Every source answered: nobody holds the rest.
  EXPECT_EQ(result["not_held"], result["still_missing"]);
  EXPECT_EQ(result["not_reached"], json::array());
  // The computer answered in each of the three batches but counts once; with the one drive that
  // makes 2.
  EXPECT_EQ(result["sources"], (json{{"answered", 2}, {"unreached", 0}}));
  EXPECT_EQ(result["stopped"], nullptr);
  EXPECT_FALSE(running->load());
  auto job_now = jobs->get(job.id);
  ASSERT_TRUE(job_now);
  // Progress counts photos restored, not photos asked for.
  EXPECT_EQ(job_now->done, 601u);
  auto e = events.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->type, "missing.changed");
  EXPECT_EQ((*e)->data, (json{{"fetched_back", 601}, {"remaining", 599}, {"restore", true}}));
}

// No source ever holds a photo here, so the same 4 stay missing through all cases. Any source that
// was not fully heard must move them from not_held to not_reached.
TEST_F(Restore, WhatWasNotReachedMayStillExist) {
  with_missing(4);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    json sources;
    json stopped;
  };
  const Case cases[] = {
      {"a computer unreachable",
       [&] {
         sources->report = {0, 1, 1, std::nullopt};
       },
       {{"answered", 1}, {"unreached", 1}},
       nullptr},
      {"a drive not plugged in",
       [&] {
         sources->drives = {2, 1};
       },
       {{"answered", 2}, {"unreached", 1}},
       nullptr},
      {"a pull that failed part-way",
       [&] {
         // The counts look like a full answer here; the error text alone must keep the photos out
         // of not_held.
         sources->report = {0, 1, 0, "cut short"};
       },
       {{"answered", 1}, {"unreached", 0}},
       nullptr},
      {"the drive pass failed",
       [&] {
         sources->drives = {1, 1};
         sources->drive_fails = true;
       },
       {{"answered", 2}, {"unreached", 0}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to one computer answering in full and no drives, so that no case inherits the setup of
    // the one before.
    sources->report = {0, 1, 0, std::nullopt};
    sources->drives = {0, 0};
    sources->drive_fails = false;
    c.arrange();
    auto p = plan(host(), json::object());
    ASSERT_TRUE(p) << p.error().message();
    const json r = run_to_end(std::move(*p));
    EXPECT_EQ(r["not_held"], json::array());
    EXPECT_EQ(r["not_reached"].size(), 4u);
    EXPECT_EQ(r["sources"], c.sources);
    EXPECT_EQ(r["stopped"], c.stopped);
  }

  // The guard trips, or the folder goes, between the plan and the run: no
  // computer asked, no drive pass.
  sources->drives = {1, 1};
  // The cases above filled these records; they must be empty for the checks that nobody was asked.
  sources->batches.clear();
  sources->asked_drive.clear();
  {
    auto p = plan(host(), json::object());
    ASSERT_TRUE(p);
    const std::vector<std::string> many(5, "Sam/x.jpg");
    ASSERT_TRUE(lib->note_changes(100'000, many));
    ASSERT_TRUE(lib->mass_change_paused());
    // The first plan still holds the flag, and that is reported ahead of the paused guard.
    expect_refused(plan(host(), json::object()), 409, "a restore is already running",
                   {{"reason", "restore_running"}});
    const json r = run_to_end(std::move(*p));
    EXPECT_TRUE(sources->batches.empty());
    EXPECT_TRUE(sources->asked_drive.empty());
    EXPECT_EQ(r["stopped"], "guard_paused");
    EXPECT_EQ(r["not_reached"].size(), 4u);
    // The run has ended and freed the flag, so the same request now meets the guard.
    expect_refused(plan(host(), json::object()), 409,
                   "many files changed at once: answer the question about it first",
                   {{"reason", "guard_paused"}});
    ASSERT_TRUE(lib->confirm_mass_change());
  }
  auto p = plan(host(), json::object());
  ASSERT_TRUE(p);
  // Done last, because nothing puts the file back and later plans would be refused.
  fs::remove(qor_library::qordir::QorPaths(photos).family_json);
  const json r = run_to_end(std::move(*p));
  EXPECT_TRUE(sources->batches.empty());
  EXPECT_TRUE(sources->asked_drive.empty());
  EXPECT_EQ(r["stopped"], "folder_missing");
  EXPECT_EQ(r["not_reached"].size(), 4u);
  EXPECT_FALSE(running->load());
}

TEST_F(Restore, TheRouteStartsOneJobAtATime) {
  with_missing(2);
  sources->held.insert(hashes[0]);
  // The first run waits in its first batch until the test lets it go.
  auto release = std::make_shared<qor_async::Notify>();
  auto entered = std::make_shared<std::latch>(1);
  auto gate = std::make_shared<std::atomic<bool>>(true);
  // Passes fetches on to the scripted source, but can hold one batch open so the test can act
  // while a job is surely running.
  struct Held final : RestoreSources {
    std::shared_ptr<Scripted> inner;
    std::shared_ptr<std::latch> entered;
    std::shared_ptr<qor_async::Notify> release;
    std::shared_ptr<std::atomic<bool>> gate;
    bool is_photo_home() const override { return true; }
    std::pair<std::uint64_t, std::uint64_t> usb_source_counts() const override { return {0, 0}; }
    DriveFetch usb_fetch_back_for(const std::set<Hash32>& h) override {
      return inner->usb_fetch_back_for(h);
    }
    bool has_fetch_sources() const override { return true; }
    asio::awaitable<AskReport> ask_sources(std::vector<Hash32> batch) override {
      // exchange lets just one call see true. Later batches pass straight through, which matters
      // because release is notified only once.
      if (gate->exchange(false)) {
        entered->count_down();
        co_await release->notified();
      }
      co_return co_await inner->ask_sources(std::move(batch));
    }
  };
  auto held = std::make_shared<Held>();
  held->inner = sources;
  held->entered = entered;
  held->release = release;
  held->gate = gate;
  // Called for the route's requests; each host shares the fixture's running flag, which is how a
  // second request learns of the first.
  auto host_of = [this, held](const server::AppState&) -> std::expected<RestoreHost, ApiError> {
    RestoreHost h = host();
    h.sources = held;
    return h;
  };
  qor_api::testing::Served api([&](server::Router& r) { add_routes(r, host_of); },
                               {nullptr, bus, jobs, {}});
  auto started = api.call("POST", "/api/v1/missing/restore", "{}");
  ASSERT_EQ(started.status, 202) << started.body.dump();
  EXPECT_EQ(started.body["job"]["kind"], "missing_restore");
  EXPECT_EQ(started.body["job"]["total"], 2);
  const std::string id = started.body["job"]["id"];
  // Once this returns the first job is inside its batch, so the 409 below does not depend on
  // timing.
  entered->wait();
  auto second = api.call("POST", "/api/v1/missing/restore", R"({"hashes":null})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["error"]["details"]["reason"], "restore_running");
  // The shape of the body is checked before the running flag, so this is a bad request even during
  // a restore.
  EXPECT_EQ(api.call("POST", "/api/v1/missing/restore", "[]").body["error"]["code"], "bad_request");
  release->notify_one();
  // The job ends on the runtime: its answer is read from the job store.
  for (int i = 0; i < 2000 && jobs->get(id)->state == jobs::JobState::running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop gives up after 2000 waits of 5 ms, about 10 seconds; a job still running then fails
  // the next check.
  auto done = jobs->get(id);
  ASSERT_EQ(done->state, jobs::JobState::done);
  EXPECT_EQ((*done->result)["restored"], 1);
  EXPECT_EQ((*done->result)["not_held"].size(), 1u);
  // One photo is still missing and the flag is free again, so a new job is accepted. The gate is
  // already spent, so this one does not wait.
  EXPECT_EQ(api.call("POST", "/api/v1/missing/restore", "{}").status, 202);
}

}  // namespace
}  // namespace qor_api::routes_missing
