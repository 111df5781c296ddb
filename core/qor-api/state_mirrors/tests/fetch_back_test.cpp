// Missing photos copied back from plugged backup drives: the budget of one
// call, the wait of a copy that failed, and the work a drive that is not
// plugged in leaves over.

#include "qor/api/state_mirrors/fetch_back.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drives_fixture.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/missing_restore/restore.hpp"
#include "qor/api/state_mirrors/drive_files.hpp"
#include "qor/roles/usb/drive_index.hpp"
#include "qor/testkit/command.hpp"
#include "served.hpp"

namespace qor_api::state::mirrors {
void PrintTo(const FetchedBack& f, std::ostream* os) {
  *os << "{" << f.copied << ", " << (f.left_over ? "left over" : "none left") << "}";
}
}  // namespace qor_api::state::mirrors

namespace drives_test {
namespace {

using computer_test::hash_of_picture;
using computer_test::picture;
using qor_log::ids::Hash32;

std::string rel_of(int n) { return "Mum/p" + std::to_string(n) + ".png"; }

class DriveFetchBack : public Drives {
 protected:
  // `n` photos that the library held and lost, each with its copy in the
  // Mirror folder of drive `id` (whose drive index names it).
  void photos_only_on_the_drive(int n, const DriveId& id) {
    volumes.push_back(volume("usb1", usb));
    drive_root = mirror_folder(usb, id);
    qor_roles::usb::DriveIndex index;
    for (int i = 0; i < n; ++i) {
      put(rel_of(i), picture(i));
      const auto copy = drive_root / rel_of(i);
      fs::create_directories(copy.parent_path());
      qor_testkit::write_file(copy, picture(i));
      index.insert(rel_of(i), {hash_of_picture(i), picture(i).size(), 0});
    }
    scan();
    const auto drives = sm::drives_folder(*lib);
    fs::create_directories(drives);
    ASSERT_TRUE(index.save(drives / (id.text() + ".index.json"), sfs).has_value());
    for (int i = 0; i < n; ++i) fs::remove(library / rel_of(i));
    // Gone at one scan, missing at a scan after the grace time.
    clock->advance(std::chrono::seconds(1));
    scan();
    clock->advance(std::chrono::hours(24));
    scan();
    ASSERT_EQ(missing_count(), static_cast<std::size_t>(n));
    ASSERT_FALSE(lib->mass_change_paused());
  }

  // The person's answer to the library's mass-change question.
  void answer_the_guard() {
    ASSERT_TRUE(lib->mass_change_paused());
    ASSERT_TRUE(lib->confirm_mass_change().has_value());
    ASSERT_FALSE(lib->mass_change_paused());
  }

  std::size_t missing_count() {
    const auto missing = lib->missing();
    EXPECT_TRUE(missing.has_value());
    return missing ? missing->size() : 0;
  }

  // The data of every event of `type` published since `rx` was made.
  static std::vector<json> published(qor_api::events::Receiver& rx, std::string_view type) {
    std::vector<json> out;
    while (auto ev = rx.try_recv())
      if ((*ev)->type == type) out.push_back((*ev)->data);
    return out;
  }

  fs::path usb = dir.path() / "media" / "usb";
  fs::path drive_root;
};

TEST_F(DriveFetchBack, one_call_copies_within_its_budget_and_says_the_rest_is_left_over) {
  EXPECT_EQ(sm::kFetchBackBudget, 500U);
  constexpr std::uint64_t kBudget = 5;
  const auto a = drive_id(0xa1);
  record_drive(a, "Stick");
  photos_only_on_the_drive(12, a);
  const auto state = home();
  auto rx = bus->subscribe();
  const auto fetch = [&](const std::optional<std::set<Hash32>>& only = std::nullopt) {
    return sm::usb_fetch_back_for(*state, only, kBudget);
  };
  // Many files changed at once stop photo intake until the person answers.
  const std::vector<std::string> examples{"Mum/p0.png"};
  ASSERT_TRUE(lib->note_changes(1'000'000, examples).has_value());
  EXPECT_EQ(fetch(), (sm::FetchedBack{0, true}));
  answer_the_guard();

  EXPECT_EQ(fetch(), (sm::FetchedBack{5, true}));
  EXPECT_EQ(missing_count(), 7U);
  EXPECT_EQ(
      published(rx, "photos.changed"),
      std::vector<json>{json({{"added", 5}, {"gone", 0}, {"changed", 0}, {"rebuild", false}})});
  // The index holds them again, as the sqlite3 tool reads it.
  EXPECT_EQ(sql("SELECT count(*) FROM files WHERE state = 1 AND rel_path LIKE 'Mum/%'"), "5\n");
  // Byte for byte the drive's copies, by b3sum over both folders.
  const auto sums = [](const fs::path& root) {
    return qor_testkit::run_command("cd " + computer_test::q(root) +
                                    " && find Mum -type f -print0 | LC_ALL=C sort -z"
                                    " | xargs -0 b3sum")
        .out;
  };
  const auto here = sums(library);
  EXPECT_EQ(std::ranges::count(here, '\n'), 5);
  const auto there = sums(drive_root);
  for (std::size_t at = 0, end = 0; at < here.size(); at = end + 1) {
    end = here.find('\n', at);
    EXPECT_NE(there.find(here.substr(at, end - at)), std::string::npos)
        << here.substr(at, end - at);
  }

  // Asked only for the last two still missing, only those come.
  const auto still = lib->missing().value();
  ASSERT_EQ(still.size(), 7U);
  EXPECT_EQ(fetch(std::set<Hash32>{still[5].hash, still[6].hash}), (sm::FetchedBack{2, false}));
  EXPECT_EQ(missing_count(), 5U);
  EXPECT_EQ(fetch(), (sm::FetchedBack{5, false}));
  EXPECT_EQ(missing_count(), 0U);
  EXPECT_EQ(fetch(), (sm::FetchedBack{0, false}));
  EXPECT_EQ(sm::usb_source_counts(*state), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
}

TEST_F(DriveFetchBack,
       a_copy_that_failed_waits_ten_minutes_on_that_drive_unless_the_photo_comes_back) {
  const auto a = drive_id(0xa1);
  record_drive(a, "Stick");
  photos_only_on_the_drive(3, a);
  // The drive's copy of photo 0 went bad since the drive was written.
  qor_testkit::write_file(drive_root / rel_of(0), picture(99));
  const auto state = home();
  const auto& usb = state->usb_mirrors();
  const auto h0 = hash_of_picture(0);

  EXPECT_EQ(sm::usb_fetch_back_for(*state, std::nullopt), (sm::FetchedBack{2, false}));
  EXPECT_TRUE(usb.fetch_waits(a.text(), h0, clock->wall_ms()));
  // Mended on the drive, it is still not asked of it until the wait ends.
  qor_testkit::write_file(drive_root / rel_of(0), picture(0));
  EXPECT_EQ(sm::usb_fetch_back_for(*state, std::nullopt), (sm::FetchedBack{0, false}));
  clock->advance(std::chrono::milliseconds(qor_api::mirrors::kFetchWaitMs - 1));
  EXPECT_EQ(sm::usb_fetch_back_for(*state, std::nullopt), (sm::FetchedBack{0, false}));
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(sm::usb_fetch_back_for(*state, std::nullopt), (sm::FetchedBack{1, false}));
  EXPECT_EQ(missing_count(), 0U);

  // A wait ends too once the photo is back by another road.
  usb.fetch_failed(a.text(), h0, clock->wall_ms() + qor_api::mirrors::kFetchWaitMs);
  EXPECT_EQ(sm::usb_fetch_back_for(*state, std::nullopt), (sm::FetchedBack{0, false}));
  EXPECT_FALSE(usb.fetch_waits(a.text(), h0, clock->wall_ms()));
}

TEST_F(DriveFetchBack, a_recorded_drive_not_plugged_in_leaves_work_over) {
  const auto a = drive_id(0xa1);
  const auto b = drive_id(0xb2);
  record_drive(a, "Stick");
  record_drive(b, "In a drawer");
  photos_only_on_the_drive(2, a);
  const auto state = home();
  EXPECT_EQ(sm::usb_source_counts(*state), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_EQ(sm::usb_fetch_back_for(*state, std::nullopt), (sm::FetchedBack{2, true}));
  // Not the Photo home: no drive counts, nothing is copied.
  const auto mirror = engine(TestFamily::id(f.mirror));
  EXPECT_EQ(sm::usb_source_counts(*mirror), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(sm::usb_fetch_back_for(*mirror, std::nullopt), (sm::FetchedBack{0, false}));
}

TEST_F(DriveFetchBack, the_restore_of_missing_photos_takes_them_from_the_plugged_drive) {
  const auto a = drive_id(0xa1);
  record_drive(a, "Stick");
  photos_only_on_the_drive(3, a);
  const auto state = home();
  auto jobs = std::make_shared<qor_api::jobs::JobStore>();
  qor_api::testing::Served api(
      [](qor_api::server::Router& r) { qor_api::missing_restore::add_routes(r); },
      {state, bus, jobs, {}});
  auto started = api.call("POST", "/api/v1/missing/restore", "{}");
  ASSERT_EQ(started.status, 202) << started.body.dump();
  const std::string id = started.body["job"]["id"];
  // The job ends on the server's runtime: its answer is read from the job
  // store, within a bound far above the few copies it makes.
  for (int i = 0; i < 6'000 && jobs->get(id)->state == qor_api::jobs::JobState::running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto done = jobs->get(id);
  ASSERT_EQ(done->state, qor_api::jobs::JobState::done);
  EXPECT_EQ((*done->result)["restored"], 3) << done->result->dump();
  EXPECT_EQ((*done->result)["sources"], (json{{"answered", 1}, {"unreached", 0}}));
  EXPECT_EQ(missing_count(), 0U);

  // Nothing missing now: refused before any job starts.
  const auto again = api.call("POST", "/api/v1/missing/restore", "{}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"]["details"]["reason"], "nothing_missing");
}

}  // namespace
}  // namespace drives_test
