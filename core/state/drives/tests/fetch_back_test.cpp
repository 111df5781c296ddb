// Missing photos copied back from plugged backup drives: the budget of one
// call, the wait of a copy that failed, the work a drive that is not
// plugged in (or is pulled out on the way) leaves over, and a library disk
// that fills.

#include "qor/state/drives/fetch_back.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drives_fixture.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/routes_missing/restore.hpp"
#include "qor/roles/usb/drive_index.hpp"
#include "qor/state/drives/drive_files.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/drive.hpp"
#include "qor/testkit/log_capture.hpp"
#include "served.hpp"

namespace qor_state::drives {
void PrintTo(const FetchedBack& f, std::ostream* os) {
  *os << "{" << f.copied << ", " << (f.left_over ? "left over" : "none left") << "}";
}
}  // namespace qor_state::drives

namespace drives_test {
namespace {

using computer_test::hash_of_picture;
using computer_test::picture;
using qor_record::ids::Hash32;

std::string rel_of(int n) { return "Mum/p" + std::to_string(n) + ".png"; }

constexpr std::string_view kNotCopiedBack =
    "usb mirror: a missing photo could not be copied back from a backup drive";
constexpr std::string_view kNoRoomLine =
    "usb mirror: a missing photo was not copied back, there is not enough room on the disk";
constexpr std::string_view kCopiedLine =
    "usb mirror: missing photos were copied back from a backup drive";

json photos_added(int n) { return {{"added", n}, {"gone", 0}, {"changed", 0}, {"rebuild", false}}; }

class DriveFetchBack : public Drives {
 protected:
  // `n` photos that the library held and lost, each with its copy in the
  // Mirror folder of drive `id` on the volume at `root` (whose drive index
  // names it).
  void photos_only_on_the_drive(int n, const DriveId& id, const fs::path& root) {
    volumes.push_back(volume("usb1", root));
    drive_root = mirror_folder(root, id);
    qor_roles::usb::DriveIndex index;
    for (int i = 0; i < n; ++i) {
      const std::string bytes = photo(i);
      put(rel_of(i), bytes);
      const auto copy = drive_root / rel_of(i);
      fs::create_directories(copy.parent_path());
      qor_testkit::write_file(copy, bytes);
      index.insert(rel_of(i), {qor_record::crypto::blake3_256(bytes), bytes.size(), 0});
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
  void photos_only_on_the_drive(int n, const DriveId& id) { photos_only_on_the_drive(n, id, usb); }

  // Photo `i`: the test picture, padded to a size the test chose.
  std::string photo(int i) const {
    std::string bytes = picture(static_cast<std::uint32_t>(i));
    bytes.resize(std::max(bytes.size(), photo_bytes), static_cast<char>('a' + i % 26));
    return bytes;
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
  std::size_t photo_bytes = 0;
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
  EXPECT_EQ(published(rx, "photos.changed"), std::vector<json>{photos_added(5)});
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
  clock->advance(std::chrono::milliseconds(qor_roles::usb_runs::kFetchWaitMs - 1));
  EXPECT_EQ(sm::usb_fetch_back_for(*state, std::nullopt), (sm::FetchedBack{0, false}));
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(sm::usb_fetch_back_for(*state, std::nullopt), (sm::FetchedBack{1, false}));
  EXPECT_EQ(missing_count(), 0U);

  // A wait ends too once the photo is back by another road.
  usb.fetch_failed(a.text(), h0, clock->wall_ms() + qor_roles::usb_runs::kFetchWaitMs);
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
      [](qor_api::server::Router& r) { qor_api::routes_missing::add_routes(r); },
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

TEST_F(DriveFetchBack, a_drive_pulled_out_mid_walk_leaves_the_photos_not_yet_copied_over) {
  qor_testkit::TestDrive stick(dir.path() / "stick");
  if (!stick.mounted()) GTEST_SKIP() << stick.why_not();
  const auto a = drive_id(0xa1);
  record_drive(a, "Stick");
  photos_only_on_the_drive(6, a, stick.point());
  const auto state = home();
  auto& log = qor_testkit::LogCapture::get();
  log.clear();
  auto rx = bus->subscribe();

  // Yanked out right after the second photo came back.
  int tried = 0;
  const auto got = sm::usb_fetch_back_for(*state, std::nullopt, sm::kFetchBackBudget, [&] {
    if (++tried == 2) {
      ASSERT_TRUE(stick.pull_out());
    }
  });
  EXPECT_EQ(got, (sm::FetchedBack{2, true}));
  EXPECT_EQ(tried, 2);
  EXPECT_EQ(missing_count(), 4U);
  EXPECT_EQ(published(rx, "photos.changed"), std::vector<json>{photos_added(2)});
  // Left over, not failed: no warning, and none of them waits on the drive.
  EXPECT_TRUE(log.with_message(kNotCopiedBack).empty());
  const auto still = lib->missing().value();
  for (const auto& m : still) {
    EXPECT_FALSE(state->usb_mirrors().fetch_waits(a.text(), m.hash, clock->wall_ms()));
  }
  EXPECT_EQ(sm::usb_source_counts(*state), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));

  // Plugged in again, the next call brings the rest.
  ASSERT_TRUE(stick.plug_in());
  EXPECT_EQ(sm::usb_fetch_back_for(*state, std::nullopt), (sm::FetchedBack{4, false}));
  EXPECT_EQ(missing_count(), 0U);
}

// The library on a small ext4 drive of its own that keeps no room free, so
// that copies back can fill it; the drive with the copies is a plain folder.
class DriveFetchBackFullDisk : public DriveFetchBack {
 protected:
  void SetUp() override {
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    library = disk.point() / "Photos";
    paths = qor_library::qordir::QorPaths(library);
    DriveFetchBack::SetUp();
    qor_testkit::write_file(
        paths.settings_json,
        R"({"v":1,"disk_guard":{"min_free_percent":0,"min_free_gb":0,"warn_margin_gb":0}})");
    open();
  }
  // Closed before its drive goes.
  void TearDown() override { lib.reset(); }

  // Takes all but `room` bytes of the library's disk with a file beside the
  // library.
  void fill_all_but(std::uint64_t room) {
    struct statvfs v {};
    ASSERT_EQ(::statvfs(library.c_str(), &v), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    ASSERT_GT(free, room);
    const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const int failed = ::posix_fallocate(fd, 0, static_cast<off_t>(free - room));
    ::close(fd);
    ASSERT_EQ(failed, 0);
  }

  qor_testkit::TestDrive disk{dir.path() / "disk", qor_testkit::DriveFs::ext4, 32};
  fs::path filler = disk.point() / "filler";
};

TEST_F(DriveFetchBackFullDisk, a_full_library_disk_stops_the_walk_and_publishes_the_copies_made) {
  constexpr std::size_t kMiB = 1 << 20;
  photo_bytes = 2 * kMiB;
  const auto a = drive_id(0xa1);
  const auto b = drive_id(0xb2);
  record_drive(a, "Stick");
  record_drive(b, "Second stick");
  photos_only_on_the_drive(6, a);
  // The second drive holds the same copies: a full disk stops it too.
  volumes.push_back(volume("usb2", dir.path() / "media" / "usb2"));
  fs::copy(drive_root / "Mum", mirror_folder(dir.path() / "media" / "usb2", b) / "Mum",
           fs::copy_options::recursive);
  const auto drives = sm::drives_folder(*lib);
  fs::copy_file(drives / (a.text() + ".index.json"), drives / (b.text() + ".index.json"));
  // Room for two photos and a half.
  fill_all_but(5 * kMiB);
  const auto state = home();
  auto& log = qor_testkit::LogCapture::get();
  log.clear();
  auto rx = bus->subscribe();

  int tried = 0;
  EXPECT_EQ(sm::usb_fetch_back_for(*state, std::nullopt, sm::kFetchBackBudget, [&] { ++tried; }),
            (sm::FetchedBack{2, true}));
  // The third found no room, and nothing was tried after it, on either drive.
  EXPECT_EQ(tried, 3);
  EXPECT_EQ(missing_count(), 4U);
  EXPECT_EQ(log.with_message(kNoRoomLine).size(), 1U);
  EXPECT_TRUE(log.with_message(kNotCopiedBack).empty());
  const auto copied = log.with_message(kCopiedLine);
  ASSERT_EQ(copied.size(), 1U);
  EXPECT_EQ(copied[0].fields.at("copied"), "2");
  EXPECT_EQ(published(rx, "photos.changed"), std::vector<json>{photos_added(2)});
  // No room is no failed copy: nothing waits.
  const auto still = lib->missing().value();
  for (const auto& m : still) {
    EXPECT_FALSE(state->usb_mirrors().fetch_waits(a.text(), m.hash, clock->wall_ms()));
  }

  // Room again: the rest comes.
  fs::remove(filler);
  log.clear();
  EXPECT_EQ(sm::usb_fetch_back_for(*state, std::nullopt), (sm::FetchedBack{4, false}));
  EXPECT_EQ(missing_count(), 0U);
  EXPECT_TRUE(log.with_message(kNoRoomLine).empty());
}

}  // namespace
}  // namespace drives_test
