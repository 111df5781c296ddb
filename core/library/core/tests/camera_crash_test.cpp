// A camera import killed at seeded moments loses no item it reported
// imported, leaves no half file, and a second import of the same card
// completes it with every card file once in the library.

#include <fmt/format.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "library_fixture.hpp"
#include "qor/library/core/camera_import.hpp"
#include "qor/media/camera/folder_card.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "rows.hpp"
#include "store_fixture.hpp"

using namespace library_test;

namespace camera_crash_test {

namespace cam = qor_media::camera;
namespace folders = qor_library::owners;

// 2024-05-06 12:53:20 UTC.
constexpr long kShot = 1'715'000'000;

// BLAKE3 of each file as the b3sum program (a second implementation)
// computes it, by path.
std::map<fs::path, std::string> b3sums(const std::vector<fs::path>& paths) {
  std::map<fs::path, std::string> out;
  if (paths.empty()) return out;
  std::vector<std::string> args;
  for (const auto& p : paths) args.push_back(p.string());
  const auto run = qor_testkit::run_program("/usr/bin/b3sum", args);
  EXPECT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 66) out[fs::path(line.substr(66))] = line.substr(0, 64);
  }
  EXPECT_EQ(out.size(), paths.size()) << run.out;
  return out;
}

std::vector<fs::path> files_below(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

class CameraCrash : public LibraryTest {
 protected:
  // QOR_CAMERA_DRILL_MOMENTS=20 QOR_CAMERA_DRILL_FILES=120 for the longer
  // drill run by hand.
  const std::size_t kFiles = std::min<std::size_t>(drill_count("QOR_CAMERA_DRILL_FILES", 24), 4000);
  static constexpr std::uint32_t kReady = 0xffffffff;

  void SetUp() override {
    LibraryTest::SetUp();
    if (!qor_testkit::have_tool("/usr/bin/b3sum") || !qor_testkit::have_tool("/usr/bin/sqlite3")) {
      GTEST_SKIP() << "b3sum or sqlite3 missing";
    }
    ann.bytes.fill(4);
    target.person = ann;
    target.source.bytes.fill(9);
    // Photos of several sizes: a kill lands between items, in a copy and in
    // a store. The bytes after a JPEG's end are kept by readers unread.
    std::mt19937 bytes(7);
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::string photo = jpeg_bytes(static_cast<std::uint32_t>(900 + i), 32);
      const std::size_t pad = (i % 5 == 4) ? (1u << 20) + i * 4099 : i * 1499;
      for (std::size_t k = 0; k < pad; ++k) photo.push_back(static_cast<char>(bytes()));
      const fs::path p = card_root / "DCIM" / fmt::format("{}CANON", 100 + i % 3) /
                         fmt::format("IMG_{:04}.JPG", i);
      fs::create_directories(p.parent_path());
      qor_testkit::write_file(p, photo);
      const timeval times[2] = {{kShot, 0}, {kShot, 0}};
      ASSERT_EQ(::utimes(p.c_str(), times), 0);
    }
    const cam::FolderCard card(card_root, "usb", cam::StorageKind::Card);
    auto listed = card.list();
    ASSERT_TRUE(listed.has_value());
    std::ranges::sort(*listed, {}, &cam::CardItem::path);
    items = std::move(*listed);
    ASSERT_EQ(items.size(), kFiles);
    std::vector<fs::path> sources;
    for (const auto& item : items) sources.emplace_back(item.path);
    for (const auto& [path, sum] : b3sums(sources)) source_sum[path.string()] = sum;
    ASSERT_EQ(source_sum.size(), kFiles);
  }

  Result<Opened> open_in(const fs::path& folder) {
    LibraryConfig c = config();
    c.photo_folder = folder;
    c.space = std::make_shared<FixedSpace>(1ull << 39);
    folders::FolderInputs inputs;
    inputs.persons.push_back({ann, "Ann", {}});
    inputs.devices.push_back({ann, folders::FolderOwner(target.source), "Canon", {}});
    return Library::open_with(std::move(c), inputs, false);
  }

  // Imports the whole card into the library of `folder`, planned as the
  // import screen plans it, remembering what it took.
  cam::CameraReport import_card(const Library& library, const cam::ProgressFn& progress) {
    const auto storage =
        std::make_shared<const cam::FolderCard>(card_root, "usb", cam::StorageKind::Card);
    const cam::Seen seen = library.camera_seen(target.source);
    auto plan = library.plan_camera_import(items, &seen, false);
    if (!plan) {
      cam::CameraReport failed;
      failed.failed = items.size();
      return failed;
    }
    return library.import_camera(storage, items, plan->items, target, true, stop, progress);
  }

  // In a process of its own: the card imported; the list index of each
  // item is written to `acks` once the import reported it done. With
  // `kill_self_after`, the process kills itself right after that many
  // items were reported done, before the import goes on by one step.
  // Otherwise each report waits for a byte on `go`, so that the import
  // cannot run ahead of a busy parent to its end before the parent's kill.
  [[noreturn]] void run_import(const fs::path& folder, int acks, int go,
                               std::optional<std::size_t> kill_self_after) {
    auto opened = open_in(folder);
    if (!opened) ::_exit(1);
    const Library& library = opened->library;
    const cam::Seen seen = library.camera_seen(target.source);
    auto plan = library.plan_camera_import(items, &seen, false);
    if (!plan) ::_exit(1);
    const std::vector<std::size_t> order = plan->items;
    const bool lockstep = !kill_self_after;
    const auto say = [acks, go, lockstep](std::uint32_t word) {
      // Four bytes a write: a pipe never splits a write this small.
      if (::write(acks, &word, sizeof word) != sizeof word) ::_exit(1);
      char byte = 0;
      if (lockstep && ::read(go, &byte, 1) != 1) ::_exit(1);
    };
    say(kReady);
    const auto storage =
        std::make_shared<const cam::FolderCard>(card_root, "usb", cam::StorageKind::Card);
    // The report after an item carries no item numbers; the ones during a
    // copy are passed on as moments the kill may land at.
    std::size_t done = 0;
    const auto progress = [&](const cam::Progress& p) {
      if (p.item_total != 0 || p.items_done == 0) {
        say(kReady - 1);
        return;
      }
      say(static_cast<std::uint32_t>(order.at(p.items_done - 1)));
      if (kill_self_after && ++done == *kill_self_after) ::kill(::getpid(), SIGKILL);
    };
    const auto report = library.import_camera(storage, items, order, target, true, stop, progress);
    ::_exit(report.failed == 0 && report.ending == cam::Ending::Done ? 0 : 2);
  }

  std::vector<cam::CardItem> items;
  std::map<std::string, std::string> source_sum;
  fs::path card_root = dir.path() / "card";
  qor_record::ids::PersonId ann;
  CameraTarget target;
  std::atomic<bool> stop{false};
};

TEST_F(CameraCrash, EveryReportedItemOutlivesAKillAndASecondImportTakesEachOnce) {
  std::mt19937 seeded(20240506);
  const int kMoments = static_cast<int>(drill_count("QOR_CAMERA_DRILL_MOMENTS", 4));
  int cut = 0;
  for (int moment = 0; moment < kMoments; ++moment) {
    SCOPED_TRACE(moment);
    const fs::path folder = drill_folder(moment);
    const qor_library::qordir::QorPaths p(folder);
    ASSERT_TRUE(fs::exists(p.family_json));
    // Every other moment the import kills itself right after it reported an
    // item done, so that nothing it reported can still be on its way to
    // disk; at the others the kill comes from outside after a number of
    // reports of any kind, wherever the import then is. Every item sends at
    // least its done report: a count below the number of items always comes
    // before the import ends.
    const bool from_inside = moment % 2 == 0;
    // From outside, at least one report comes after the kill's: the child
    // waits there for a go that never comes, so the kill always lands.
    const auto kill_after = std::uniform_int_distribution<std::size_t>(
        from_inside ? 1 : 0, from_inside ? kFiles - 1 : kFiles - 2)(seeded);

    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // No library thread runs in this process when it forks.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      ::close(go[1]);
      run_import(folder, acks[1], go[0], from_inside ? std::optional(kill_after) : std::nullopt);
    }
    ::close(acks[1]);
    ::close(go[0]);
    std::set<std::size_t> reported;
    std::size_t heard = 0;
    bool ready = false;
    bool killed = false;
    // The child goes on after each report, and so may be anywhere in its
    // next step when the kill reaches it.
    const auto go_on = [&] {
      if (!from_inside && !killed) {
        ASSERT_EQ(::write(go[1], "g", 1), 1);
      }
    };
    std::uint32_t word = 0;
    while (::read(acks[0], &word, sizeof word) == sizeof word) {
      if (word == kReady) {
        ready = true;
        go_on();
        continue;
      }
      ++heard;
      if (word != kReady - 1) reported.insert(word);
      go_on();
      if (ready && !from_inside && !killed && heard > kill_after) {
        ::kill(child, SIGKILL);
        killed = true;
      }
    }
    ::close(acks[0]);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(ready);
    if (WIFSIGNALED(status)) {
      ++cut;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the import failed on its own";
    }

    auto opened = open_in(folder);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    std::optional<Library> again(std::move(opened->library));

    // Every item reported imported is in the index, its file holding the
    // card file's bytes; no file of the photo folder is a half or a
    // stranger.
    std::map<std::string, std::vector<std::string>> rel_of;
    for (const std::size_t i : reported) {
      ASSERT_LT(i, items.size());
      const std::string& sum = source_sum.at(items[i].path);
      const auto hash = Hash32::from_str(sum);
      ASSERT_TRUE(hash.has_value());
      const auto rows = again->with_index([&](ix::Index& x) { return x.files_by_hash(*hash); });
      ASSERT_TRUE(rows.has_value());
      ASSERT_EQ(rows->size(), 1u) << "reported item " << items[i].path;
      EXPECT_EQ(again->photo_state(*hash).value(), ix::photo_status::kHere);
      rel_of[sum].push_back((*rows)[0].rel_path);
    }
    std::set<std::string> known;
    for (const auto& [path, sum] : source_sum) known.insert(sum);
    const auto after_kill = b3sums(files_below(folder / "Ann"));
    for (const auto& [path, sum] : after_kill) {
      EXPECT_TRUE(known.contains(sum)) << "a half file or a stray one: " << path;
    }
    for (const auto& [sum, rels] : rel_of) {
      const auto on_disk = after_kill.find(folder / rels.front());
      ASSERT_NE(on_disk, after_kill.end()) << rels.front();
      EXPECT_EQ(on_disk->second, sum) << rels.front();
    }

    // The card imported again, as its owner would: what the kill cut off is
    // taken, what was taken is found here.
    std::size_t held = 0;
    for (const auto& sum : known) {
      if (again->photo_state(Hash32::from_str(sum).value()).value() == ix::photo_status::kHere)
        ++held;
    }
    const auto report = import_card(*again, {});
    EXPECT_EQ(report.ending, cam::Ending::Done);
    EXPECT_EQ(report.failed, 0u);
    EXPECT_EQ(report.imported, report.planned);
    EXPECT_EQ(report.stored, kFiles - held);
    again.reset();

    const auto whole = b3sums(files_below(folder / "Ann"));
    std::map<std::string, int> copies;
    for (const auto& [path, sum] : whole) ++copies[sum];
    EXPECT_EQ(whole.size(), kFiles) << "a half file or a photo stored twice";
    for (const auto& sum : known) EXPECT_EQ(copies[sum], 1) << sum;
    EXPECT_TRUE(no_files_below(p.incoming)) << "a part file left behind";
    EXPECT_EQ(sqlite3_lines(p.index, "SELECT count(*) FROM files"), fmt::format("{}\n", kFiles));
    EXPECT_EQ(sqlite3_lines(p.index, "SELECT count(*) FROM photos WHERE status = 1"),
              fmt::format("{}\n", kFiles));
    EXPECT_EQ(sqlite3_lines(p.index, "PRAGMA integrity_check"), "ok\n");
  }
  // A run the kill did not reach says nothing of a kill.
  EXPECT_GT(cut, kMoments / 2);
}

}  // namespace camera_crash_test
