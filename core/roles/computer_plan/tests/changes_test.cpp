// The Mirror computer's changes on a real library: files on disk, rows in
// the index read back with sqlite3, the day trash under .qor/trash.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "computer_plan_fixture.hpp"
#include "qor/roles/computer_plan/changes.hpp"

namespace {

using namespace computer_test;
using namespace qor_roles::computer_plan::changes;

// An entry of the home's list, made without writing a file. Hash and size come from the same
// `picture(seed)` bytes that `put` stores, so an equal seed means equal content on both sides.
ReplicaItem home_item(std::string path, std::uint32_t seed) {
  ReplicaItem i;
  i.rel_path = std::move(path);
  i.hash = hash_of_picture(seed);
  i.size = picture(seed).size();
  return i;
}

class MirrorChanges : public MirrorLibraryTest {
 protected:
  ComputerMirror mirror() { return ComputerMirror::make(*lib, clock); }
  // Runs the changes over a SafeFs that reports its steps to `hook`. An error code returned from
  // the hook stands in for a failure of that step; an empty code lets it go on.
  ComputerMirror mirror_with(qor_files::SafeFs::StepHook hook) {
    qor_roles::usb::env::Env env{.fs = lib->safe_fs().with_step_hook(std::move(hook)),
                                 .clock = clock};
    return ComputerMirror::with_env(*lib, std::move(env));
  }
  std::size_t trashed_files() {
    std::size_t n = 0;
    // The recursive iterator throws on a folder that does not exist, so a library without a trash
    // folder is answered here.
    if (!fs::exists(library / ".qor/trash")) return 0;
    // trash.json describes the trash and is no photo, so it is left out of the count.
    for (const auto& e : fs::recursive_directory_iterator(library / ".qor/trash"))
      n += e.is_regular_file() && e.path().filename() != "trash.json";
    return n;
  }
};

TEST_F(MirrorChanges, RenamesAtHomeBecomeMovesOfFilesAndRows) {
  put("Mum/a.jpg", picture(1));
  put("Mum/Old/c.jpg", picture(2));
  open();
  scan();
  const auto m = mirror();
  auto plan = m.plan(std::vector{home_item("Mum/b.jpg", 1), home_item("Mum/New/c.jpg", 2)});
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // The order is by bytes, where capitals come before small letters: "Mum/Old/c.jpg" sorts before
  // "Mum/a.jpg", although the home list names the other photo first.
  EXPECT_EQ(plan->moves,
            (std::vector<MovePlan>{{"Mum/Old/c.jpg", "Mum/New/c.jpg", hash_of_picture(2)},
                                   {"Mum/a.jpg", "Mum/b.jpg", hash_of_picture(1)}}));
  EXPECT_EQ(plan->total, 2u);
  auto done = m.apply_moves(*plan);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(*done, 2u);
  EXPECT_EQ(rows_of(hash_of_picture(1)), "Mum/b.jpg|1\n");
  EXPECT_EQ(rows_of(hash_of_picture(2)), "Mum/New/c.jpg|1\n");
  EXPECT_EQ(qor_testkit::read_file(library / "Mum/b.jpg"), picture(1));
  EXPECT_FALSE(fs::exists(library / "Mum/a.jpg"));
  // A folder that a move leaves empty goes with it, while Mum stays because it still holds b.jpg
  // and New.
  EXPECT_FALSE(fs::exists(library / "Mum/Old"));
  EXPECT_TRUE(fs::exists(library / "Mum"));
}

TEST_F(MirrorChanges, MovesWhoseTargetExistsOrSourceVanishedArePassedOver) {
  put("Mum/a.jpg", picture(1));
  put("Mum/b.jpg", picture(2));
  put("Mum/c.jpg", picture(3));
  open();
  scan();
  // The plan is written by hand so that it can disagree with the disk: b.jpg is already taken by
  // picture 2, and gone.jpg was never written. Only the third move can be done, which is why the
  // count is 1 and not 3.
  const ChangePlan plan{{{"Mum/a.jpg", "Mum/b.jpg", hash_of_picture(1)},
                         {"Mum/gone.jpg", "Mum/d.jpg", hash_of_picture(4)},
                         {"Mum/c.jpg", "A/c.jpg", hash_of_picture(3)}},
                        {},
                        3};
  auto done = mirror().apply_moves(plan);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, 1u);
  EXPECT_EQ(qor_testkit::read_file(library / "Mum/a.jpg"), picture(1));
  EXPECT_EQ(qor_testkit::read_file(library / "Mum/b.jpg"), picture(2));
  EXPECT_FALSE(fs::exists(library / "Mum/d.jpg"));
  // The last move still ran, so passing over an entry does not end the batch as an error does.
  EXPECT_EQ(rows_of(hash_of_picture(3)), "A/c.jpg|1\n");
}

TEST_F(MirrorChanges, AMoveNeverLeavesTheLibraryThroughALink) {
  put("Mum/a.jpg", picture(1));
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  // The link lies inside the library but leads to its sibling folder, so "Elsewhere/x/a.jpg" would
  // land outside although the path has no ".." in it.
  fs::create_directory_symlink(outside, library / "Elsewhere");
  open();
  scan();
  // A path that climbs out is passed over; a folder that is a link
  // stops the moves.
  const ChangePlan plan{{{"Mum/a.jpg", "../outside/a.jpg", hash_of_picture(1)},
                         {"Mum/a.jpg", "Elsewhere/x/a.jpg", hash_of_picture(1)}},
                        {},
                        1};
  auto done = mirror().apply_moves(plan);
  EXPECT_FALSE(done.has_value());
  // Empty means that not even the folder `x` was made behind the link.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(qor_testkit::read_file(library / "Mum/a.jpg"), picture(1));
  EXPECT_EQ(rows_of(hash_of_picture(1)), "Mum/a.jpg|1\n");
}

TEST_F(MirrorChanges, AFailedRenameStopsTheMovesWithDiskAndIndexAgreeing) {
  for (int i = 1; i <= 5; ++i) put("Mum/" + std::to_string(i) + ".jpg", picture(i));
  open();
  scan();
  // The hook's captures are const when it is called; through the pointer it can still count, and
  // copies of the hook share one counter.
  auto renames = std::make_shared<std::atomic<int>>(0);
  const auto m = mirror_with([renames](std::string_view step, const fs::path&) {
    // The order of the two tests matters: steps other than a rename must not advance the counter.
    // Moves 1 and 2 pass, the third rename fails, and 4 and 5 are not begun.
    if (step == "rename" && ++*renames == 3) return std::make_error_code(std::errc::io_error);
    return std::error_code{};
  });
  ChangePlan plan;
  for (int i = 1; i <= 5; ++i)
    plan.moves.push_back({"Mum/" + std::to_string(i) + ".jpg", "A/" + std::to_string(i) + ".jpg",
                          hash_of_picture(i)});
  auto done = m.apply_moves(plan);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code(), "io_error") << done.error().message();
  for (int i = 1; i <= 5; ++i) {
    // Row and file are looked up at the same path, which is how agreement is proved: photo 2 must
    // be at A/2.jpg in both, photo 3 at Mum/3.jpg in both.
    const std::string at = (i <= 2 ? "A/" : "Mum/") + std::to_string(i) + ".jpg";
    EXPECT_EQ(rows_of(hash_of_picture(i)), at + "|1\n") << i;
    EXPECT_EQ(qor_testkit::read_file(library / at), picture(i)) << i;
  }
}

TEST_F(MirrorChanges, ANewVersionPutsTheOldOneIntoTheTrashAndBack) {
  put("Mum/a.jpg", picture(1));
  open();
  scan();
  const auto m = mirror();
  auto plan = m.plan(std::vector{home_item("Mum/a.jpg", 2)});
  ASSERT_TRUE(plan.has_value());
  // The fields are the path, the new hash and the old hash: the home has picture 2 where picture 1
  // lies here.
  ASSERT_EQ(plan->replaces,
            (std::vector<ReplacePlan>{{"Mum/a.jpg", hash_of_picture(2), hash_of_picture(1)}}));
  EXPECT_EQ(plan->old_hashes(), std::vector{hash_of_picture(1)});
  const ReplacePlan r = plan->replaces.front();

  auto trashed = m.trash_replaced(r);
  ASSERT_TRUE(trashed.has_value()) << trashed.error().message();
  EXPECT_TRUE(*trashed);
  EXPECT_FALSE(fs::exists(library / "Mum/a.jpg"));
  EXPECT_EQ(trashed_files(), 1u);
  EXPECT_EQ(m.trash_count(), 1u);
  EXPECT_EQ(rows_of(hash_of_picture(1)), "");
  // Trashing removes the file row but keeps the photo's own row, at status 2 until the undo below
  // sets it to 1 again.
  EXPECT_EQ(status_of(hash_of_picture(1)), "2\n");

  // The new version took the name before storing it failed.
  put("Mum/a.jpg", picture(2));
  // The scan gives the new file its row, so that the name is taken on disk and in the index when
  // the undo runs.
  scan();
  auto back = m.undo_trash_replaced(r);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back);
  // The old version comes back under a free name beside the new one; neither file is overwritten.
  EXPECT_EQ(qor_testkit::read_file(library / "Mum/a (2).jpg"), picture(1));
  EXPECT_EQ(qor_testkit::read_file(library / "Mum/a.jpg"), picture(2));
  EXPECT_EQ(rows_of(hash_of_picture(1)), "Mum/a (2).jpg|1\n");
  EXPECT_EQ(status_of(hash_of_picture(1)), "1\n");
  EXPECT_EQ(trashed_files(), 0u);

  // Nothing of it is left in the trash to put back.
  auto again = m.undo_trash_replaced(r);
  ASSERT_TRUE(again.has_value());
  // A repeated undo is a success that did nothing, not an error.
  EXPECT_FALSE(*again);
}

TEST_F(MirrorChanges, ARowNoLongerTheOldVersionIsNotTrashed) {
  put("Mum/a.jpg", picture(1));
  put("Mum/b.jpg", picture(3));
  open();
  scan();
  // Only the row changes and the file stays, so the first case below is decided by the index and
  // not by a missing file.
  sql_write("UPDATE files SET state = 2 WHERE rel_path = 'Mum/a.jpg'");
  const auto m = mirror();
  // Three ways for the row not to match: it is no longer in state 1, it holds picture 3 instead of
  // the expected picture 1, or there is no row for the path. Each must give false without an error
  // and leave the files alone.
  for (const ReplacePlan& r :
       {ReplacePlan{"Mum/a.jpg", hash_of_picture(2), hash_of_picture(1)},
        ReplacePlan{"Mum/b.jpg", hash_of_picture(2), hash_of_picture(1)},
        ReplacePlan{"Mum/none.jpg", hash_of_picture(2), hash_of_picture(1)}}) {
    auto trashed = m.trash_replaced(r);
    ASSERT_TRUE(trashed.has_value()) << r.path;
    EXPECT_FALSE(*trashed) << r.path;
  }
  EXPECT_EQ(trashed_files(), 0u);
  EXPECT_TRUE(fs::exists(library / "Mum/a.jpg"));
  EXPECT_TRUE(fs::exists(library / "Mum/b.jpg"));
}

TEST_F(MirrorChanges, RestoreBringsAPhotoHeldElsewhereBackHere) {
  put("Mum/Trip/a.jpg", picture(1));
  open();
  scan();
  ASSERT_TRUE(mirror().trash_replaced({"Mum/Trip/a.jpg", hash_of_picture(2), hash_of_picture(1)}));
  EXPECT_EQ(status_of(hash_of_picture(1)), "2\n");
  // The emptied folder is gone too, so the restore has to make it again to reach the old path.
  EXPECT_FALSE(fs::exists(library / "Mum/Trip"));

  // A fresh instance, as the engine state makes one per request.
  const Hash32 wanted[] = {hash_of_picture(1), hash_of_picture(9)};
  auto report = mirror().restore(wanted);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_EQ(report->restored.size(), 1u);
  EXPECT_EQ(report->restored[0].path, "Mum/Trip/a.jpg");
  // Picture 9 was never in this library. An unknown hash is listed in the report and does not keep
  // the others from being restored.
  EXPECT_EQ(report->not_found, std::vector{hash_of_picture(9)});
  EXPECT_EQ(status_of(hash_of_picture(1)), "1\n");
  EXPECT_EQ(rows_of(hash_of_picture(1)), "Mum/Trip/a.jpg|1\n");
}

TEST_F(MirrorChanges, ClonesNeverInterleaveMovesAndTrashSteps) {
  for (int i = 1; i <= 4; ++i) put("Mum/" + std::to_string(i) + ".jpg", picture(i));
  put("B/old.jpg", picture(7));
  open();
  scan();
  // Used from both threads, since the hook runs on whichever thread takes a step; the mutex guards
  // the step list and the one-time start.
  struct Shared {
    std::mutex mutex;
    std::vector<char> steps;
    std::thread other;
    std::function<void()> start_other;
  };
  auto shared = std::make_shared<Shared>();
  // The moves run on the test's own thread, so its id tells their steps from those of the trash.
  const std::thread::id mover = std::this_thread::get_id();
  const auto m = mirror_with([shared, mover](std::string_view, const fs::path&) {
    std::function<void()> start;
    {
      std::lock_guard lock(shared->mutex);
      const bool moving = std::this_thread::get_id() == mover;
      shared->steps.push_back(moving ? 'M' : 'T');
      // The swap leaves `start_other` empty, so only the mover's first step starts the second
      // thread.
      if (moving) std::swap(start, shared->start_other);
    }
    // At the mover's first step the trash step starts on a clone.
    if (start) start();
    return std::error_code{};
  });
  // A copy has to keep out the original and be kept out by it. With a lock of its own it could
  // trash a file between two moves.
  const ComputerMirror clone = m;
  std::optional<std::expected<bool, MirrorError>> trashed;
  // The thread uses `clone` and `trashed` by reference; both outlive it because it is joined
  // before the test ends.
  shared->start_other = [&] {
    shared->other = std::thread([&] {
      trashed = clone.trash_replaced({"B/old.jpg", hash_of_picture(8), hash_of_picture(7)});
    });
  };
  ChangePlan plan;
  for (int i = 1; i <= 4; ++i)
    plan.moves.push_back({"Mum/" + std::to_string(i) + ".jpg", "A/" + std::to_string(i) + ".jpg",
                          hash_of_picture(i)});
  auto done = m.apply_moves(plan);
  // The join comes before `trashed` and the steps are read, as the other thread may still be
  // writing them until then.
  shared->other.join();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, 4u);
  ASSERT_TRUE(trashed && trashed->has_value());
  EXPECT_TRUE(**trashed);
  // Every step of the moves comes before every step of the trash.
  const auto& s = shared->steps;
  ASSERT_FALSE(s.empty());
  const auto first_t = std::ranges::find(s, 'T');
  EXPECT_NE(first_t, s.end());
  // Looks for an M from the first T onwards: "MMMTT" passes, "MMTM" does not.
  EXPECT_EQ(std::find(first_t, s.end(), 'M'), s.end()) << std::string(s.begin(), s.end());
}

TEST_F(MirrorChanges, TheGuardHoldsBackABigBatchUntilApproved) {
  for (int i = 0; i < 30; ++i) put("Mum/" + std::to_string(i) + ".jpg", picture(i));
  open();
  scan();
  const auto m = mirror();
  std::vector<ReplicaItem> home;
  // The seeds 0 to 29 are those of the files above, so every photo is the same content under a new
  // folder: 30 moves out of 30 files.
  for (int i = 0; i < 30; ++i) home.push_back(home_item("A/" + std::to_string(i) + ".jpg", i));
  auto plan = m.plan(home);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->moves.size(), 30u);
  auto verdict = m.check_guard(*plan);
  ASSERT_TRUE(verdict.has_value());
  ASSERT_FALSE(verdict->proceed());
  EXPECT_EQ(verdict->tripped->changed_files, 30u);
  EXPECT_EQ(verdict->tripped->files_total, 30u);
  // The examples are a sample for the user, 5 of the 30 paths.
  EXPECT_EQ(verdict->tripped->examples.size(), 5u);
  EXPECT_TRUE(fs::exists(library / ".qor/cache/mirror.guard.json"));
  ASSERT_TRUE(m.guard_trip().has_value());
  auto open_still = m.resolve_guard(true);
  ASSERT_TRUE(open_still.has_value());
  // The value tells whether a trip is still open, so false is the expected answer after approval.
  EXPECT_FALSE(*open_still);
  // The same unchanged plan is asked again; only the approval makes the difference.
  verdict = m.check_guard(*plan);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict->proceed());
  EXPECT_TRUE(m.note_applied(30).has_value());
}

}  // namespace
