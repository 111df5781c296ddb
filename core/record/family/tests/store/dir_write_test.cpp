#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "dir_fixture.hpp"
#include "qor/record/family/store/files.hpp"
#include "qor/record/formats/crypto.hpp"

namespace qor_record::store {
namespace {

using testing::make_chain;
using testing::make_entry;

class DirWriteTest : public testing::DirFixture {
 protected:
  // Nothing but the expected files: no temporary file left behind.
  void expect_no_temporaries() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    }
  }
};

TEST_F(DirWriteTest, AMissingLogStartsOnlyAtSeqOne) {
  auto o = open();
  const auto a = make_chain(alice, 5);
  auto r = o.storage->append(family, alice.id(), std::span(a).subspan(4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "log storage failed: the log file of " + alice.id().short_text() +
                                     " is missing; read the log folder again");
  EXPECT_FALSE(std::filesystem::exists(path(log_name(alice))));
  ASSERT_TRUE(o.storage->append(family, alice.id(), std::span(a).first(1)));
  EXPECT_EQ(read(log_name(alice)), log_file(alice, std::span(a).first(1)));
}

TEST_F(DirWriteTest, DropSingleLeavesOtherBytesAndSetAsideTagRemovesWhatever) {
  auto o = open();
  const auto b = make_chain(bob, 1);
  const auto other = make_entry(bob, nullptr, {testing::kWall + 9, 0});
  ASSERT_TRUE(o.storage->put_single(family, b[0]));
  ASSERT_TRUE(o.storage->drop_single(family, other));
  const std::string single = "membership/" + bob.id().text() + "-1.entry";
  EXPECT_TRUE(std::filesystem::exists(path(single)));
  ASSERT_TRUE(o.storage->drop_single(family, b[0]));
  EXPECT_FALSE(std::filesystem::exists(path(single)));
  ASSERT_TRUE(o.storage->drop_single(family, b[0]));  // nothing there: fine

  const Tag tag = Tag::of(b[0]);
  const std::string tag_path = "membership/" + place_name(bob.id(), 1, tag.hash) + ".tag";
  write_text(tag_path, "anything at all");
  ASSERT_TRUE(o.storage->set_aside_tag(family, bob.id(), tag));
  EXPECT_FALSE(std::filesystem::exists(path(tag_path)));
  EXPECT_EQ(read("forks/" + place_name(bob.id(), 1, tag.hash) + ".tag"),
            tag_file_bytes(bob.id(), tag));
}

TEST_F(DirWriteTest, BadTargetNeverReusesAName) {
  auto o = open();
  const std::string ms = std::to_string(clock.wall_ms());
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto t = DirStorage::bad_target(disk->fs(), folder, "x.log", clock);
    ASSERT_TRUE(t);
    names.push_back(t->second);
    write_text(t->second, "taken");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"bad/x.log." + ms, "bad/x.log." + ms + ".2",
                                             "bad/x.log." + ms + ".3"}));
}

// A failure at any single step of an append leaves the log as it was, and
// the storage goes on writing afterwards.
TEST_F(DirWriteTest, AppendFailingAtAnyStepLeavesTheOldLog) {
  const auto a = make_chain(alice, 6);
  {
    auto o = open();
    ASSERT_TRUE(o.storage->append(family, alice.id(), std::span(a).first(3)));
  }
  for (std::size_t k = 0;; ++k) {
    auto o = open();
    disk->arm(k);
    auto r = o.storage->append(family, alice.id(), std::span(a).subspan(3));
    if (!disk->failed()) {
      ASSERT_TRUE(r);
      break;
    }
    // Failures after the data reached the disk (closing, syncing the
    // folder) do not fail the append.
    if (r) {
      ASSERT_TRUE(o.storage->replace(family, alice.id(), std::span(a).first(3)));
      continue;
    }
    EXPECT_TRUE(r.error().text().starts_with("append to: ") ||
                r.error().text().starts_with("open: "))
        << r.error().text();
    EXPECT_TRUE(o.storage->stale().empty());
    EXPECT_EQ(read(log_name(alice)), log_file(alice, std::span(a).first(3))) << "step " << k;
    auto again = open();
    EXPECT_TRUE(again.loaded.problems.empty());
    EXPECT_EQ(hashes(again.loaded.chains.at(alice.id())), hashes(std::span(a).first(3)));
  }
  EXPECT_EQ(read(log_name(alice)), log_file(alice, a));
}

// When the disk stays broken, the failed frames cannot be taken back: the
// author's log is not written again until the folder is read, which cuts
// the torn tail.
TEST_F(DirWriteTest, AppendThatCannotBeCutBackBlocksTheLogUntilReopened) {
  const auto a = make_chain(alice, 5);
  auto o = open();
  ASSERT_TRUE(o.storage->append(family, alice.id(), std::span(a).first(3)));
  disk->arm(1, true);  // open succeeds, the write fails half-way, so does the cut
  auto r = o.storage->append(family, alice.id(), std::span(a).subspan(3, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(o.storage->stale().contains(alice.id()));
  EXPECT_GT(read(log_name(alice)).size(), log_file(alice, std::span(a).first(3)).size());
  disk->disarm();
  r = o.storage->append(family, alice.id(), std::span(a).subspan(3));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("the log of "));

  auto again = open();
  ASSERT_EQ(again.loaded.problems.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LoadProblem::TailCut>(again.loaded.problems[0].kind));
  EXPECT_EQ(hashes(again.loaded.chains.at(alice.id())), hashes(std::span(a).first(3)));
  ASSERT_TRUE(again.storage->append(family, alice.id(), std::span(a).subspan(3)));
}

// Whole-file writes: a failure at any step leaves what was there before
// (or nothing) and no temporary file.
TEST_F(DirWriteTest, WholeFileWritesFailingAtAnyStepKeepTheOldFile) {
  const auto a = make_chain(alice, 4);
  const auto b = make_chain(bob, 3);
  const record::LostBranch branch{{a[2], a[3]}, alice.id(), 3, a[1].hash()};
  struct Case {
    const char* name;
    std::function<Done(DirStorage&)> before;  // what is there already
    std::function<Done(DirStorage&)> op;
    std::function<void(const LoadedLogs&, bool done)> check;
  };
  const std::vector<Case> cases = {
      {"new log", nullptr, [&](DirStorage& s) { return s.append(family, bob.id(), b); },
       [&](const LoadedLogs& l, bool done) { EXPECT_EQ(l.chains.contains(bob.id()), done); }},
      {"replace", [&](DirStorage& s) { return s.append(family, alice.id(), a); },
       [&](DirStorage& s) { return s.replace(family, alice.id(), std::span(a).first(2)); },
       [&](const LoadedLogs& l, bool done) {
         EXPECT_EQ(l.chains.at(alice.id()).size(), done ? 2u : 4u);
       }},
      {"branch", nullptr, [&](DirStorage& s) { return s.put_branch(family, branch); },
       [&](const LoadedLogs& l, bool done) { EXPECT_EQ(l.branches.size(), done ? 1u : 0u); }},
      {"single", [&](DirStorage& s) { return s.put_single(family, b[1]); },
       [&](DirStorage& s) { return s.set_aside_single(family, b[1]); },
       [&](const LoadedLogs& l, bool done) {
         // Set aside first, then dropped: never lost in between.
         EXPECT_GE(l.singles.size() + l.set_aside_singles.size(), 1u);
         if (done) {
           EXPECT_TRUE(l.singles.empty());
         }
       }},
      {"tag", [&](DirStorage& s) { return s.put_tag(family, bob.id(), Tag::of(b[2])); },
       [&](DirStorage& s) { return s.set_aside_tag(family, bob.id(), Tag::of(b[2])); },
       [&](const LoadedLogs& l, bool done) {
         EXPECT_GE(l.tags.size() + l.set_aside_tags.size(), 1u);
         if (done) {
           EXPECT_TRUE(l.tags.empty());
         }
       }},
      {"mark", nullptr, [&](DirStorage& s) { return s.put_tags_checked(family, bob.id()); },
       [&](const LoadedLogs& l, bool done) { EXPECT_EQ(l.tags_checked.size(), done ? 1u : 0u); }},
  };
  for (const auto& c : cases) {
    for (std::size_t k = 0;; ++k) {
      SCOPED_TRACE(::testing::Message() << c.name << " step " << k);
      std::filesystem::remove_all(folder);
      bool done = false;
      {
        auto o = open();
        if (c.before) {
          ASSERT_TRUE(c.before(*o.storage));
        }
        disk->arm(k);
        auto r = c.op(*o.storage);
        done = r.has_value();
        if (!disk->failed()) {
          EXPECT_TRUE(done);
        }
        expect_no_temporaries();
      }
      const bool failed = disk->failed();
      auto again = open();
      c.check(again.loaded, done);
      EXPECT_TRUE(again.loaded.problems.empty());
      if (!failed) break;
    }
  }
}

}  // namespace
}  // namespace qor_record::store

namespace qor_record::store {
namespace {

// A full disk at any step of a whole-file write (a new log, a log written
// again, a tag) reads as a full disk, and any other failure does not; the
// text stays the storage's own.
TEST_F(DirWriteTest, AFullDiskUnderWholeFileWritesIsAFullDisk) {
  const auto a = make_chain(alice, 3);
  const auto b = make_chain(bob, 1);
  const std::vector<std::pair<const char*, std::function<Done(DirStorage&)>>> writes = {
      {"new log", [&](DirStorage& s) { return s.append(family, bob.id(), b); }},
      {"replace",
       [&](DirStorage& s) { return s.replace(family, alice.id(), std::span(a).first(2)); }},
      {"tag", [&](DirStorage& s) { return s.put_tag(family, bob.id(), Tag::of(b[0])); }},
  };
  for (const auto& [name, write] : writes) {
    for (const int err : {ENOSPC, EDQUOT, EIO}) {
      for (std::size_t k = 0;; ++k) {
        SCOPED_TRACE(::testing::Message() << name << " errno " << err << " step " << k);
        std::filesystem::remove_all(folder);
        auto o = open();
        ASSERT_TRUE(o.storage->append(family, alice.id(), a));
        disk->arm(k, /*sticky=*/false, err);
        auto r = write(*o.storage);
        const bool hit = disk->failed();
        disk->disarm();
        if (!hit) break;
        if (r) continue;  // a step whose failure changes nothing (the folder's sync)
        EXPECT_EQ(r.error().is_disk_full(), err != EIO) << r.error().text();
        EXPECT_EQ(r.error().cause(), std::error_code(err, std::generic_category()))
            << r.error().text();
        EXPECT_TRUE(r.error().text().starts_with("write: ") ||
                    r.error().text().starts_with("rename: ") ||
                    r.error().text().starts_with("create folder: "))
            << r.error().text();
        expect_no_temporaries();
      }
    }
  }
}

// A process killed between the entries of one append leaves, at the next
// open, the log as it was before that append: never a prefix of it. An
// append that reached the disk whole before the kill is kept.
TEST_F(DirWriteTest, AnAppendOfSeveralEntriesCutByAKillIsTakenBackWhole) {
  const auto a = make_chain(alice, 6);
  struct Case {
    const char* name;
    std::size_t frames_written;  // of the three appended before the kill
    std::size_t kept;            // entries the next open gives back
  };
  for (const Case c : {Case{"after one", 1, 3}, Case{"after two", 2, 3}, Case{"whole", 3, 6}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    {
      auto o = open();
      ASSERT_TRUE(o.storage->append(family, alice.id(), std::span(a).first(3)));
    }
    const std::string log = path(log_name(alice)).string();
    std::vector<std::uint8_t> frames;
    for (std::size_t i = 0; i < c.frames_written; ++i) logfile::append_frame(frames, a[3 + i]);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The frames reach the file as the kernel may have taken them when
      // the process died.
      const auto fs = qor_files::SafeFs::make(qor_clock::SystemClock::shared())
                          .with_step_hook([&](std::string_view step, const auto& file) {
                            if (step == "append" && file == log) {
                              std::ofstream(file, std::ios::binary | std::ios::app)
                                  .write(reinterpret_cast<const char*>(frames.data()),
                                         static_cast<std::streamsize>(frames.size()));
                              ::raise(SIGKILL);
                            }
                            return std::error_code{};
                          });
      auto o = DirStorage::open(folder, family, alice.id(), clock, fs);
      if (o) (void)o->storage->append(family, alice.id(), std::span(a).subspan(3));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    auto again = open();
    EXPECT_EQ(hashes(again.loaded.chains.at(alice.id())), hashes(std::span(a).first(c.kept)));
    EXPECT_EQ(read(log_name(alice)), log_file(alice, std::span(a).first(c.kept)));
    EXPECT_FALSE(std::filesystem::exists(path(alice.id().text() + ".appending")));
    if (c.kept == 3) {
      ASSERT_EQ(again.loaded.problems.size(), 1u);
      EXPECT_EQ(again.loaded.problems[0].kind,
                LoadProblem::Kind(LoadProblem::TailCut{frames.size()}));
    } else {
      EXPECT_TRUE(again.loaded.problems.empty());
    }
    // The log goes on from where it was left.
    ASSERT_TRUE(again.storage->append(family, alice.id(), std::span(a).subspan(c.kept)));
  }
}

// A mark left behind by an append that finished whole (its removal failed)
// neither cuts that append nor a later log that replaced the whole file.
TEST_F(DirWriteTest, ALeftoverAppendMarkCutsNothingGood) {
  const auto a = make_chain(alice, 6);
  const std::string mark = alice.id().text() + ".appending";
  {
    auto o = open();
    ASSERT_TRUE(o.storage->append(family, alice.id(), std::span(a).first(2)));
    const auto before = read(log_name(alice)).size();
    ASSERT_TRUE(o.storage->append(family, alice.id(), std::span(a).subspan(2, 2)));
    std::vector<std::uint8_t> frames;
    logfile::append_frame(frames, a[2]);
    logfile::append_frame(frames, a[3]);
    write(mark, AppendMark{before, before + frames.size(), crypto::blake3_256(frames)}.encode());
  }
  {
    auto o = open();
    EXPECT_TRUE(o.loaded.problems.empty());
    EXPECT_EQ(hashes(o.loaded.chains.at(alice.id())), hashes(std::span(a).first(4)));
    EXPECT_FALSE(std::filesystem::exists(path(mark)));
    // A mark that measured the log before it was replaced.
    write(mark, AppendMark{10, 20, {}}.encode());
    ASSERT_TRUE(o.storage->replace(family, alice.id(), a));
    EXPECT_FALSE(std::filesystem::exists(path(mark)));
  }
  auto o = open();
  EXPECT_EQ(hashes(o.loaded.chains.at(alice.id())), hashes(a));
}

}  // namespace
}  // namespace qor_record::store
