// The backup drive routes over real sockets, through every layer of the
// local API, to an engine state over a real library and the real drive
// engine, with Mirror folders on plain folders standing for volumes: the
// refusals in the API's error shape, a make whose copy job ends complete,
// the copy job's three ends, the restore job, and the guard's answer
// starting a look at the drives; and on ext4 loop drives, a copy stopped
// mid-way (cancel, removal, a pulled drive), a drive that fills up, and a
// pass paused by the guard.

#include "qor/api/routes_drives/routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drives_fixture.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/server/server.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/state/drives/drive_files.hpp"
#include "qor/state/drives/watch.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/drive.hpp"
#include "served.hpp"

namespace drives_test {
namespace {

using computer_test::picture;
using qor_api::jobs::JobState;
using qor_api::testing::Reply;
using qor_api::testing::Served;

class DriveRoutes : public Drives {
 protected:
  void SetUp() override {
    Drives::SetUp();
    put_photos();
    // Before the library's first scan: a file put in later waits as not from
    // a phone instead of becoming a photo.
    scan();
    volumes.push_back(volume("usb1", usb));
  }

  // A small drive must be allowed to fill: no space kept free on it.
  void keep_no_space_free() {
    qor_testkit::write_file(
        qor_library::qordir::QorPaths(library).settings_json,
        R"({"v":1,"disk_guard":{"min_free_percent":0,"min_free_gb":0,"warn_margin_gb":0}})");
    open();
  }

  virtual void put_photos() {
    for (std::uint32_t i = 0; i < 3; ++i) put("Mum/p" + std::to_string(i) + ".png", picture(i));
  }

  std::unique_ptr<Served> serve(std::shared_ptr<EngineState> state,
                                qor_api::routes_drives::RunCall call = {}) {
    return std::make_unique<Served>(
        [call](qor_api::server::Router& r) {
          qor_api::routes_drives::add_routes(r, call);
          r.route("/api/v1/jobs/{id}",
                  {{"GET", qor_api::server::get_job}, {"DELETE", qor_api::server::delete_job}});
        },
        qor_api::server::AppState{std::move(state), bus, jobs, {}});
  }

  // The job's end, read from the store: a bound far above the few copies
  // a job makes, never a timing the test relies on.
  qor_api::jobs::Job ended(const std::string& id) {
    for (int i = 0; i < 12'000 && jobs->get(id)->state == JobState::running; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return *jobs->get(id);
  }

  // Makes a volume a backup drive through the route and waits for its first
  // copy: the drive's id, or an empty text after a failure is reported.
  std::string made_backup(Served& api, const std::string& volume_id) {
    const auto made = api.call("POST", "/api/v1/mirrors", json({{"drive_id", volume_id}}).dump());
    if (made.status != 202) {
      ADD_FAILURE() << made.status << " " << made.body.dump();
      return {};
    }
    const auto job = ended(made.body["job"]["id"]);
    if (!job.result || (*job.result)["outcome"] != "complete") {
      ADD_FAILURE() << job.to_json();
      return {};
    }
    return made.body["mirror_id"];
  }

  static std::string error_of(const Reply& r) {
    std::string out = std::to_string(r.status) + " " + r.body["error"]["code"].get<std::string>() +
                      " " + r.body["error"]["message"].get<std::string>();
    if (r.body["error"].contains("details")) out += " " + r.body["error"]["details"].dump();
    return out;
  }

  fs::path usb = dir.path() / "media" / "usb";
  std::shared_ptr<qor_api::jobs::JobStore> jobs = std::make_shared<qor_api::jobs::JobStore>();
};

// A run call that holds the pass once it has copied its first photo, until
// let go: what a cancel, a removal or a pulled drive meets mid-copy, with no
// timing to hope for. Let go at the latest when it goes, so that no pass is
// left waiting after a failed assertion.
class MidCopy {
 public:
  MidCopy() = default;
  MidCopy(const MidCopy&) = delete;
  MidCopy& operator=(const MidCopy&) = delete;
  ~MidCopy() { let_go(); }

  qor_api::routes_drives::RunCall call(
      std::function<void(const qor_roles::usb::Progress&)> each = {}) {
    return [this, each](const EngineState& state, sm::PendingRun run,
                        const std::optional<sm::RunJob>& job) {
      run.at_step = [this, each](const qor_roles::usb::Progress& p) {
        if (each) each(p);
        if (p.done < 1 || held_.exchange(true)) return;
        reached_.set_value();
        go_.wait();
      };
      return sm::run_usb(state, std::move(run), job);
    };
  }
  // Whether a pass got there: a bound far above one small copy.
  bool reached() {
    return reached_future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  void let_go() {
    if (!let_go_.exchange(true)) go_promise_.set_value();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> let_go_{false};
  std::promise<void> reached_;
  std::future<void> reached_future_ = reached_.get_future();
  std::promise<void> go_promise_;
  std::shared_future<void> go_ = go_promise_.get_future().share();
};

std::size_t files_under(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file() && e.path().string().find("/.qor") == std::string::npos) ++n;
  }
  return n;
}

TEST_F(DriveRoutes, every_refusal_comes_in_the_apis_error_shape) {
  const auto a = drive_id(0xa1);
  record_drive(a, "Stick");
  mirror_folder(usb, a);
  const auto home_api = serve(home());
  const auto viewer_api = serve(engine(TestFamily::id(f.viewer)));
  const auto no_family_api = serve(engine(std::nullopt, false));
  const std::string fields_id = R"({"fields":[{"field":"drive_id","problem":"required"}]})";
  struct Case {
    const char* what;
    Served& api;
    const char* method;
    std::string path;
    std::optional<std::string> body;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"second drives, before first start", *no_family_api, "POST", "/api/v1/mirrors",
       R"({"drive_id":"x","kind":"second_drive"})", "404 not_found not found"},
      {"no drive id", *home_api, "POST", "/api/v1/mirrors", "{}",
       "422 validation_failed drive_id " + fields_id},
      {"a drive id that is a number", *home_api, "POST", "/api/v1/mirrors", R"({"drive_id":7})",
       "422 validation_failed drive_id " + fields_id},
      {"a body that is an array", *home_api, "POST", "/api/v1/mirrors", R"(["usb1"])",
       "400 bad_request the request is not valid: wrong JSON or a wrong value"},
      {"a body that is null", *home_api, "POST", "/api/v1/mirrors", "null",
       "400 bad_request the request is not valid: wrong JSON or a wrong value"},
      {"an action in another letter case", *home_api, "POST", "/api/v1/guard/resolve",
       R"({"action":"Continue"})",
       "422 validation_failed the action must be continue or keep_paused "
       R"({"fields":[{"field":"action","problem":"out_of_range"}]})"},
      {"no action", *home_api, "POST", "/api/v1/guard/resolve", "{}",
       "422 validation_failed the action must be continue or keep_paused "
       R"({"fields":[{"field":"action","problem":"out_of_range"}]})"},
      {"a body that is no object", *home_api, "POST", "/api/v1/guard/resolve", "[]",
       "400 bad_request the request is not valid: wrong JSON or a wrong value"},
      {"a drive the record does not hold", *home_api, "DELETE",
       "/api/v1/mirrors/" + drive_id(0xee).text(), std::nullopt,
       "404 not_found no such backup drive"},
      {"a drive id holding a slash", *home_api, "GET", "/api/v1/mirrors/..%2F..%2Fetc/trash",
       std::nullopt, "404 not_found no such backup drive"},
      {"a drive id of dots", *home_api, "POST", "/api/v1/mirrors/../copy-now", std::nullopt,
       "404 not_found no such backup drive"},
      {"second drives are off", *home_api, "GET", "/api/v1/drives/internal", std::nullopt,
       "404 not_found not found"},
      {"a bad hash", *home_api, "POST", "/api/v1/mirrors/" + a.text() + "/trash/restore",
       R"({"hashes":[1,"abc"]})", "400 bad_request bad hash"},
      {"a Viewer's drive list", *viewer_api, "GET", "/api/v1/mirrors", std::nullopt,
       "403 role_not_allowed only a Photo home manages a backup drive"},
      {"a Viewer's copy now", *viewer_api, "POST", "/api/v1/mirrors/" + a.text() + "/copy-now",
       std::nullopt, "403 role_not_allowed only a Photo home manages a backup drive"},
      {"the list before first start", *no_family_api, "GET", "/api/v1/drives/removable",
       std::nullopt, "412 precondition_failed no family yet: finish first start"},
  };
  for (const auto& c : cases) {
    const auto reply = c.api.call(c.method, c.path, c.body);
    EXPECT_EQ(error_of(reply), c.answer) << c.what;
  }
  // A Viewer answers of its own guard, not of the drives.
  const auto guard = viewer_api->call("GET", "/api/v1/guard");
  EXPECT_EQ(guard.status, 200);
  EXPECT_EQ(guard.body, (json{{"triggered", false}}));
}

TEST_F(DriveRoutes, a_made_drive_is_copied_to_by_its_job_and_its_trash_restore_is_a_done_job) {
  const auto state = home();
  const auto api = serve(state);
  auto removable = api->call("GET", "/api/v1/drives/removable");
  ASSERT_EQ(removable.status, 200) << removable.body.dump();
  ASSERT_EQ(removable.body["items"].size(), 1U);
  EXPECT_EQ(removable.body["items"][0]["id"], "usb1");
  EXPECT_EQ(removable.body["items"][0]["kind"], "removable");

  const auto made = api->call("POST", "/api/v1/mirrors", R"({"drive_id":"usb1","name":"Stick"})");
  ASSERT_EQ(made.status, 202) << made.body.dump();
  const std::string drive = made.body["mirror_id"];
  EXPECT_EQ(made.body["job"]["kind"], "mirror_copy");
  const auto job = ended(made.body["job"]["id"]);
  ASSERT_EQ(job.state, JobState::done);
  EXPECT_EQ((*job.result)["outcome"], "complete") << job.result->dump();
  EXPECT_EQ((*job.result)["copied"], 3);
  EXPECT_EQ(qor_testkit::read_file(usb / "Family Photos" / "Mum" / "p2.png"), picture(2));

  const auto list = api->call("GET", "/api/v1/mirrors");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(item_of(list.body, *DriveId::from_str(drive))["state"], "up_to_date") << list.body;

  const auto restore =
      api->call("POST", "/api/v1/mirrors/" + drive + "/trash/restore", R"({"hashes":[]})");
  ASSERT_EQ(restore.status, 202) << restore.body.dump();
  EXPECT_EQ(restore.body["job"]["kind"], "mirror_restore");
  EXPECT_EQ(restore.body["job"]["state"], "done");
  EXPECT_EQ(restore.body["job"]["total"], 0);
  EXPECT_EQ(restore.body["job"]["result"],
            (json{{"restored", json::array()}, {"not_found", json::array()}}));

  // Taken out of the family: the drive keeps its photos.
  const auto removed = api->call("DELETE", "/api/v1/mirrors/" + drive);
  EXPECT_EQ(removed.status, 204);
  EXPECT_TRUE(fs::exists(usb / "Family Photos" / "Mum" / "p2.png"));
  EXPECT_EQ(api->call("DELETE", "/api/v1/mirrors/" + drive).status, 404);
}

// A file of the library edited at home keeps its photo (the library marks it
// changed), so what a pass replaces on a drive is a drive file whose content
// is not the library's at its path: the old version goes to the drive's
// trash, and a restore puts it back beside the library's version and into
// the library.
TEST_F(DriveRoutes, an_old_version_a_pass_replaced_comes_back_beside_the_new_one) {
  const auto state = home();
  const auto api = serve(state);
  const auto id = made_backup(*api, "usb1");
  ASSERT_FALSE(id.empty());

  const auto on_drive = usb / "Family Photos" / "Mum";
  const auto old_version = picture(50);
  ASSERT_NE(old_version.size(), picture(0).size());
  qor_testkit::write_file(on_drive / "p0.png", old_version);
  const auto copied = api->call("POST", "/api/v1/mirrors/" + id + "/copy-now");
  ASSERT_EQ(copied.status, 202) << copied.body.dump();
  const auto pass = ended(copied.body["job"]["id"]);
  ASSERT_EQ(pass.state, JobState::done) << pass.to_json();
  EXPECT_EQ((*pass.result)["outcome"], "complete") << pass.result->dump();
  EXPECT_EQ((*pass.result)["copied"], 1);
  EXPECT_EQ(qor_testkit::read_file(on_drive / "p0.png"), picture(0));

  const auto old_hash = computer_test::hash_of_picture(50).text();
  const auto trash = api->call("GET", "/api/v1/mirrors/" + id + "/trash");
  ASSERT_EQ(trash.status, 200) << trash.body.dump();
  ASSERT_EQ(trash.body["items"].size(), 1U) << trash.body.dump();
  EXPECT_EQ(trash.body["items"][0]["hash"], old_hash);
  EXPECT_EQ(trash.body["items"][0]["path"], "Mum/p0.png");
  EXPECT_EQ(trash.body["items"][0]["why"], "replaced_by_new_version");

  auto rx = bus->subscribe();
  const auto restored = api->call("POST", "/api/v1/mirrors/" + id + "/trash/restore",
                                  json({{"hashes", json::array({old_hash})}}).dump());
  ASSERT_EQ(restored.status, 202) << restored.body.dump();
  EXPECT_EQ(restored.body["job"]["state"], "done");
  const auto result = restored.body["job"]["result"];
  EXPECT_EQ(result["not_found"], json::array());
  ASSERT_EQ(result["restored"].size(), 1U) << result.dump();
  const auto item = result["restored"][0];
  EXPECT_EQ(item["hash"], old_hash);
  EXPECT_EQ(item["path"], "Mum/p0 (2).png");
  EXPECT_EQ(item["photo_home"], "copied") << item.dump();
  EXPECT_EQ(qor_testkit::read_file(on_drive / "p0.png"), picture(0));
  // Another tool's word that the file put back is the version asked for.
  const auto summed =
      qor_testkit::run_command("b3sum --no-names '" + (on_drive / "p0 (2).png").string() + "'");
  ASSERT_EQ(summed.status, 0) << summed.err;
  EXPECT_EQ(summed.out.substr(0, 64), old_hash);
  ASSERT_TRUE(item.contains("photo_path"));
  EXPECT_EQ(qor_testkit::read_file(library / item["photo_path"].get<std::string>()), old_version);

  std::vector<std::string> seen;
  while (auto e = rx.try_recv()) seen.push_back((*e)->type + " " + (*e)->data.dump());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(photos.changed {"added":1,"changed":0,"gone":0,"rebuild":false})",
                      "mirror.changed " + json({{"mirror_id", id}}).dump()}));
}

TEST_F(DriveRoutes, a_real_drive_made_a_backup_holds_what_the_library_holds) {
  qor_testkit::TestDrive drive(dir.path() / "stick", qor_testkit::DriveFs::ext4);
  if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
  keep_no_space_free();
  volumes = {volume("loop", drive.point())};
  const auto state = home();
  const auto api = serve(state);

  const auto made = api->call("POST", "/api/v1/mirrors", R"({"drive_id":"loop"})");
  ASSERT_EQ(made.status, 202) << made.body.dump() << " " << made.head;
  const auto job = ended(made.body["job"]["id"]);
  ASSERT_EQ(job.state, JobState::done) << job.to_json();
  EXPECT_EQ((*job.result)["outcome"], "complete") << job.result->dump();
  EXPECT_EQ((*job.result)["copied"], 3);

  // Another tool's word that every photo arrived whole: no file to change
  // (the empty person folders are not made on the drive).
  const auto compared = qor_testkit::run_command(
      "rsync -rcn --itemize-changes --exclude=.qor '" + library.string() + "/' '" +
      (drive.point() / "Family Photos").string() + "/' | grep -v '^\\*deleting' | grep -v '^cd'");
  EXPECT_EQ(compared.out, "") << compared.err;

  // Pulled out: the page is told so, and the drive list still shows it.
  ASSERT_TRUE(drive.pull_out());
  EXPECT_EQ(
      error_of(api->call(
          "POST", "/api/v1/mirrors/" + made.body["mirror_id"].get<std::string>() + "/copy-now")),
      R"(409 conflict the drive is not plugged in {"reason":"not_plugged_in"})");
  const auto list = api->call("GET", "/api/v1/mirrors");
  EXPECT_EQ(item_of(list.body, *DriveId::from_str(made.body["mirror_id"].get<std::string>()))
                .at("plugged_in"),
            false);
}

TEST_F(DriveRoutes, a_copy_job_ends_done_failed_or_stopped_and_one_drive_has_one_run) {
  const auto a = drive_id(0xa1);
  record_drive(a, "Stick");
  mirror_folder(usb, a);
  std::atomic<int> mode = 0;
  std::promise<void> go;
  auto released = go.get_future().share();
  const auto api =
      serve(home(),
            [&](const EngineState& state, sm::PendingRun run, const std::optional<sm::RunJob>& job)
                -> std::expected<qor_roles::usb::PassReport, ApiError> {
              released.wait();
              if (mode == 1) return std::unexpected(ApiError::internal("seam"));
              if (mode == 2) throw std::runtime_error("seam");
              if (mode == 3) {
                qor_roles::usb::PassReport full;
                full.outcome = qor_roles::usb::PassOutcome::drive_full;
                full.copied = 1;
                return full;
              }
              if (mode == 4) {
                qor_roles::usb::PassReport unrecorded;
                unrecorded.outcome = qor_roles::usb::PassOutcome::complete;
                unrecorded.warnings.emplace_back("the record refused the entry");
                return unrecorded;
              }
              return sm::run_usb(state, std::move(run), job);
            });
  const std::string copy_now = "/api/v1/mirrors/" + a.text() + "/copy-now";

  // The first run is held: a second ask finds it running.
  const auto first = api->call("POST", copy_now);
  ASSERT_EQ(first.status, 202) << first.body.dump();
  EXPECT_EQ(error_of(api->call("POST", copy_now)),
            R"(409 conflict a copy to this drive is running {"reason":"already_copying"})");
  go.set_value();
  auto job = ended(first.body["job"]["id"]);
  ASSERT_EQ(job.state, JobState::done);
  EXPECT_EQ((*job.result)["outcome"], "complete");
  EXPECT_FALSE(job.result->contains("warnings")) << *job.result;

  struct End {
    int mode;
    JobState state;
    json seen;
  };
  for (const auto& end : std::vector<End>{
           {1, JobState::failed, {{"code", "internal"}, {"message", "the copy could not run"}}},
           {2,
            JobState::failed,
            {{"code", "internal"}, {"message", "the copy stopped unexpectedly"}}},
           {3, JobState::done, "drive_full"},
           {4, JobState::done, "complete"}}) {
    mode = end.mode;
    const auto started = api->call("POST", copy_now);
    ASSERT_EQ(started.status, 202) << started.body.dump();
    job = ended(started.body["job"]["id"]);
    EXPECT_EQ(job.state, end.state) << end.mode;
    if (end.state == JobState::done) {
      EXPECT_EQ((*job.result)["outcome"], end.seen);
      // A complete pass whose record entry was refused says so.
      if (end.mode == 4) {
        EXPECT_EQ((*job.result)["warnings"], json::array({"the record refused the entry"}));
      }
    } else {
      EXPECT_EQ(job.to_json()["error"], end.seen) << job.to_json();
    }
  }
}

TEST_F(DriveRoutes, going_on_past_a_drives_guard_answers_at_once_and_starts_a_look_at_the_drives) {
  const auto a = drive_id(0xa1);
  record_drive(a, "Stick");
  mirror_folder(usb, a);
  fs::create_directories(sm::drives_folder(*lib));
  qor_roles::usb::guard::MassGuard guard(
      qor_roles::usb::drive_guard_file(sm::drives_folder(*lib), a.text()), sfs);
  ASSERT_TRUE(guard.check(1'000, 600, 1'000, {"Mum/p0.png"}).has_value());
  const auto state = home();
  const auto api = serve(state);

  const auto shown = api->call("GET", "/api/v1/guard");
  EXPECT_EQ(shown.body["triggered"], true);
  EXPECT_EQ(shown.body["mirror_id"], a.text());
  EXPECT_EQ(api->call("POST", "/api/v1/mirrors/" + a.text() + "/copy-now").status, 423);
  EXPECT_EQ(api->call("POST", "/api/v1/guard/resolve", R"({"action":"keep_paused"})").body,
            shown.body);

  const auto resolved = api->call("POST", "/api/v1/guard/resolve", R"({"action":"continue"})");
  ASSERT_EQ(resolved.status, 200);
  EXPECT_EQ(resolved.body, (json{{"triggered", false}}));
  // The look it started copies to the drive, which has no last run yet.
  for (int i = 0; i < 12'000 && !state->usb_mirrors().last(a.text()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto last = state->usb_mirrors().last(a.text());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->outcome, "complete");
}

TEST_F(DriveRoutes,
       a_copy_stopped_mid_way_by_its_jobs_cancel_or_the_drives_removal_keeps_what_it_copied) {
  struct Way {
    const char* what;
    std::uint8_t drive;
    bool by_job;
  };
  const std::vector<Way> ways{{"the job's cancel", 0xa1, true}, {"the removal", 0xa2, false}};
  for (const auto& way : ways) record_drive(drive_id(way.drive), "Stick");
  const auto state = home();
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    const auto a = drive_id(way.drive);
    const auto volume_root = dir.path() / "media" / a.text();
    volumes = {volume("v" + a.text(), volume_root)};
    const auto root = mirror_folder(volume_root, a);
    MidCopy mid;
    const auto api = serve(state, mid.call());

    const auto started = api->call("POST", "/api/v1/mirrors/" + a.text() + "/copy-now");
    ASSERT_EQ(started.status, 202) << started.body.dump();
    const std::string job = started.body["job"]["id"];
    ASSERT_TRUE(mid.reached());
    if (way.by_job) {
      EXPECT_EQ(api->call("DELETE", "/api/v1/jobs/" + job).status, 204);
    } else {
      EXPECT_EQ(api->call("DELETE", "/api/v1/mirrors/" + a.text()).status, 204);
    }
    mid.let_go();
    for (int i = 0; i < 12'000 && state->usb_mirrors().is_running(a.text()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto end = ended(job);

    if (way.by_job) {
      EXPECT_EQ(end.state, JobState::cancelled) << end.to_json();
      const auto last = state->usb_mirrors().last(a.text());
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(last->outcome, "cancelled");
    } else {
      ASSERT_EQ(end.state, JobState::done) << end.to_json();
      EXPECT_EQ((*end.result)["outcome"], "cancelled");
      EXPECT_EQ(api->call("POST", "/api/v1/mirrors/" + a.text() + "/copy-now").status, 404);
    }
    // The pass stopped at its next step: the one photo copied stays.
    EXPECT_EQ(files_under(root), 1U);
  }
}

TEST_F(DriveRoutes, a_real_drive_pulled_out_mid_copy_ends_its_job_interrupted) {
  qor_testkit::TestDrive drive(dir.path() / "stick", qor_testkit::DriveFs::ext4);
  if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
  keep_no_space_free();
  volumes = {volume("loop", drive.point())};
  const auto state = home();
  MidCopy mid;
  const auto api = serve(state, mid.call());

  const auto made = api->call("POST", "/api/v1/mirrors", R"({"drive_id":"loop"})");
  ASSERT_EQ(made.status, 202) << made.body.dump();
  ASSERT_TRUE(mid.reached());
  ASSERT_TRUE(drive.pull_out());
  mid.let_go();
  const auto job = ended(made.body["job"]["id"]);
  ASSERT_EQ(job.state, JobState::done) << job.to_json();
  EXPECT_EQ((*job.result)["outcome"], "interrupted") << job.result->dump();

  // Plugged in again: the next look copies the rest.
  ASSERT_TRUE(drive.plug_in());
  sm::usb_check(*state);
  const auto last = state->usb_mirrors().last(made.body["mirror_id"].get<std::string>());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->outcome, "complete");
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto rel = "Mum/p" + std::to_string(i) + ".png";
    EXPECT_EQ(qor_testkit::read_file(drive.point() / "Family Photos" / rel), picture(i)) << rel;
  }
}

// Twelve more photos of 4 MiB: more than a 32 MiB drive holds.
class FullDriveRoutes : public DriveRoutes {
 protected:
  void put_photos() override {
    DriveRoutes::put_photos();
    for (std::uint32_t i = 10; i < 22; ++i)
      put("Mum/big" + std::to_string(i) + ".png", picture(i) + std::string(4U << 20U, 'x'));
  }
};

TEST_F(FullDriveRoutes, a_real_drive_that_fills_up_ends_its_job_done_with_drive_full) {
  qor_testkit::TestDrive drive(dir.path() / "stick", qor_testkit::DriveFs::ext4, 32);
  if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
  keep_no_space_free();
  ASSERT_EQ(sql("SELECT count(*) FROM photos"), "15\n");
  // Made a backup drive while it had room (a make refuses a drive too
  // small for the library): it fills as the copy goes.
  const auto a = drive_id(0xa1);
  record_drive(a, "Stick");
  mirror_folder(drive.point(), a);
  volumes = {volume("loop", drive.point())};
  const auto state = home();
  const auto api = serve(state);

  const auto started = api->call("POST", "/api/v1/mirrors/" + a.text() + "/copy-now");
  ASSERT_EQ(started.status, 202) << started.body.dump();
  const auto job = ended(started.body["job"]["id"]);
  ASSERT_EQ(job.state, JobState::done) << job.to_json();
  EXPECT_EQ((*job.result)["outcome"], "drive_full") << job.result->dump();
  EXPECT_GT((*job.result)["copied"].get<int>(), 0);
  EXPECT_LT((*job.result)["copied"].get<int>(), 15);
}

class NinePhotoDriveRoutes : public DriveRoutes {
 protected:
  void put_photos() override {
    DriveRoutes::put_photos();
    for (std::uint32_t i = 10; i < 16; ++i) put("Mum/q" + std::to_string(i) + ".png", picture(i));
  }
};

TEST_F(NinePhotoDriveRoutes, a_copy_tells_the_page_of_its_progress_at_most_once_a_second) {
  const auto a = drive_id(0xa1);
  record_drive(a, "Stick");
  mirror_folder(usb, a);
  const auto state = home();
  auto rx = bus->subscribe();
  // Each step of the pass takes 400 ms on the engine's clock.
  MidCopy mid;
  const auto api = serve(state, mid.call([this](const qor_roles::usb::Progress&) {
    clock->advance(std::chrono::milliseconds(400));
  }));
  mid.let_go();

  const auto started = api->call("POST", "/api/v1/mirrors/" + a.text() + "/copy-now");
  ASSERT_EQ(started.status, 202) << started.body.dump();
  const auto job = ended(started.body["job"]["id"]);
  ASSERT_EQ(job.state, JobState::done) << job.to_json();
  ASSERT_GE((*job.result)["copied"].get<int>(), 6);

  std::vector<std::int64_t> copying;
  bool finished = false;
  while (auto e = rx.try_recv()) {
    const auto& event = *e;
    if (event->type != "mirror.changed") continue;
    if (event->data.value("state", "") == "copying") {
      copying.push_back(event->at_ms);
      EXPECT_TRUE(event->data.contains("done") && event->data.contains("total")) << event->data;
    } else {
      finished = true;
    }
  }
  EXPECT_TRUE(finished);
  ASSERT_GE(copying.size(), 2U);
  for (std::size_t i = 1; i < copying.size(); ++i)
    EXPECT_GE(copying[i] - copying[i - 1], 1'000) << i;
}

// Twenty-five photos in one folder: moving it at home changes more files
// than the guard lets a pass change unasked.
class GuardedDriveRoutes : public DriveRoutes {
 protected:
  void put_photos() override {
    for (std::uint32_t i = 0; i < 25; ++i)
      put("Mum/Old/" + std::to_string(i) + ".png", picture(100 + i));
  }
};

TEST_F(GuardedDriveRoutes, a_real_drive_paused_by_the_guard_is_copied_to_once_the_page_goes_on) {
  qor_testkit::TestDrive drive(dir.path() / "stick", qor_testkit::DriveFs::ext4);
  if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
  keep_no_space_free();
  volumes = {volume("loop", drive.point())};
  const auto state = home();
  const auto api = serve(state);
  const auto id = made_backup(*api, "loop");
  ASSERT_FALSE(id.empty());
  const auto on_drive = drive.point() / "Family Photos" / "Mum";
  ASSERT_TRUE(fs::exists(on_drive / "Old" / "0.png"));
  // The watcher has seen the drive plugged in already, as in an engine that
  // has been running: no copy is due for it for ten minutes.
  sm::usb_check(*state);

  fs::rename(library / "Mum" / "Old", library / "Mum" / "New");
  scan();
  const auto paused = api->call("POST", "/api/v1/mirrors/" + id + "/copy-now");
  ASSERT_EQ(paused.status, 202) << paused.body.dump();
  EXPECT_EQ((*ended(paused.body["job"]["id"]).result)["outcome"], "paused_by_guard");
  EXPECT_TRUE(fs::exists(on_drive / "Old" / "0.png")) << "the paused pass changed the drive";

  const auto shown = api->call("GET", "/api/v1/guard");
  EXPECT_EQ(shown.body["triggered"], true) << shown.body;
  EXPECT_EQ(shown.body["mirror_id"], id);
  EXPECT_EQ(api->call("POST", "/api/v1/mirrors/" + id + "/copy-now").status, 423);
  const auto kept = api->call("POST", "/api/v1/guard/resolve", R"({"action":"keep_paused"})");
  EXPECT_EQ(kept.body["triggered"], true);

  const auto went_on = api->call("POST", "/api/v1/guard/resolve", R"({"action":"continue"})");
  ASSERT_EQ(went_on.status, 200);
  EXPECT_EQ(went_on.body, (json{{"triggered", false}}));
  // The look it started moves the folder on the drive as well.
  for (int i = 0; i < 12'000 && !fs::exists(on_drive / "New" / "24.png"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 12'000 && state->usb_mirrors().is_running(id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto last = state->usb_mirrors().last(id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->outcome, "complete");
  EXPECT_FALSE(fs::exists(on_drive / "Old"));
  EXPECT_EQ(api->call("GET", "/api/v1/guard").body, (json{{"triggered", false}}));
}

}  // namespace
}  // namespace drives_test
