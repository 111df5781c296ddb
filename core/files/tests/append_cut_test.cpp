// Appends, cuts, deletions and new folders through the file layer, with
// each of their steps failed through the one step hook.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qor/clock/manual_clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

using namespace qor_files;
namespace fs = std::filesystem;
using qor_testkit::read_file;
using qor_testkit::TempDir;
using qor_testkit::write_file;

namespace {

class AppendCutTest : public ::testing::Test {
 protected:
  TempDir dir;
  SafeFs sfs = SafeFs::make(qor_clock::ManualClock::shared());
  fs::path p(std::string_view name) const { return dir.path() / name; }

  // A layer whose steps named in `failing` fail with `err`; a failing
  // "append" first adds a stray tail, as a short write may. Every step seen
  // is listed in `seen`.
  SafeFs failing_at(std::vector<std::string> failing, int err,
                    std::vector<std::string>* seen = nullptr) const {
    return sfs.with_step_hook(
        [failing, err, seen](std::string_view step, const fs::path& file) -> std::error_code {
          if (seen != nullptr) seen->emplace_back(step);
          if (std::find(failing.begin(), failing.end(), step) == failing.end()) return {};
          if (step == "append") std::ofstream(file, std::ios::app) << "stray";
          return {err, std::generic_category()};
        });
  }

  static const IndexError::Io& io_of(const IndexError& e) {
    const auto* io = e.get_if<IndexError::Io>();
    if (io == nullptr) throw std::runtime_error("not an I/O failure: " + e.debug());
    return *io;
  }
};

}  // namespace

TEST_F(AppendCutTest, AppendAddsAtTheEndAndNotesTheFile) {
  write_file(p("log"), "head");
  std::vector<std::string> seen;
  ASSERT_TRUE(failing_at({}, 0, &seen).append(p("log"), "-one").has_value());
  ASSERT_TRUE(sfs.append(p("log"), "-two").has_value());
  EXPECT_EQ(read_file(p("log")), "head-one-two");
  EXPECT_EQ(seen, (std::vector<std::string>{"open", "append", "sync"}));
  EXPECT_TRUE(sfs.own_changes()->is_own(p("log")));

  // Only to a file that is there.
  auto missing = sfs.append(p("missing"), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(io_of(missing.error().error).op, "open");
  EXPECT_EQ(io_of(missing.error().error).error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(p("missing")));
}

// Each step of an append failing, alone or with every later step: the file
// is back at its old length unless the cut failed too, and a full disk
// stays a full disk.
TEST_F(AppendCutTest, AFailedAppendIsCutBackUnlessTheCutFailsToo) {
  struct Case {
    std::vector<std::string> failing;
    const char* op;
    bool cut_back;
    const char* left;
  };
  const Case cases[] = {
      {{"open"}, "open", true, "head"},
      {{"append"}, "append", true, "head"},
      {{"sync"}, "append", false, "head"},  // cut, but the cut's own flush fails as well
      {{"append", "cut"}, "append", false, "headstray"},
  };
  for (const auto& c : cases) {
    for (const int err : {ENOSPC, EIO}) {
      SCOPED_TRACE(::testing::Message()
                   << c.failing.front() << (c.failing.size() > 1 ? "+" : "") << " " << err);
      write_file(p("log"), "head");
      auto r = failing_at(c.failing, err).append(p("log"), "-new");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(io_of(r.error().error).op, c.op);
      EXPECT_EQ(io_of(r.error().error).error, std::error_code(err, std::generic_category()));
      EXPECT_EQ(r.error().error.code(), err == ENOSPC ? "disk_full" : "io_error");
      EXPECT_EQ(r.error().cut_back, c.cut_back);
      EXPECT_EQ(read_file(p("log")), c.left);
    }
  }
  // Only the append's own flush failing: cut back.
  write_file(p("log"), "head");
  int syncs = 0;
  const SafeFs first_sync =
      sfs.with_step_hook([&](std::string_view step, const fs::path&) -> std::error_code {
        if (step == "sync" && ++syncs == 1) return std::make_error_code(std::errc::io_error);
        return {};
      });
  auto r = first_sync.append(p("log"), "-new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cut_back);
  EXPECT_EQ(read_file(p("log")), "head");
}

TEST_F(AppendCutTest, CutShortensAndItsStepsCanFail) {
  write_file(p("log"), "good part|torn");
  std::vector<std::string> seen;
  ASSERT_TRUE(failing_at({}, 0, &seen).cut(p("log"), 9).has_value());
  EXPECT_EQ(read_file(p("log")), "good part");
  EXPECT_EQ(seen, (std::vector<std::string>{"open", "cut", "sync"}));

  for (const auto& [step, op] :
       {std::pair{"open", "open"}, std::pair{"cut", "cut"}, std::pair{"sync", "cut"}}) {
    SCOPED_TRACE(step);
    write_file(p("log"), "good part|torn");
    auto r = failing_at({step}, EDQUOT).cut(p("log"), 9);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(io_of(r.error()).op, op);
    EXPECT_EQ(r.error().code(), "disk_full");
    if (std::string_view(step) != "sync") {
      EXPECT_EQ(read_file(p("log")), "good part|torn");
    }
  }
  auto missing = sfs.cut(p("missing"), 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(io_of(missing.error()).op, "open");
  EXPECT_FALSE(fs::exists(p("missing")));
}

TEST_F(AppendCutTest, DeletionsAndNewFoldersFailThroughTheHook) {
  write_file(p("file"), "x");
  auto kept = failing_at({"delete"}, EIO).remove_file(p("file"));
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(io_of(kept.error()).op, "delete");
  EXPECT_EQ(read_file(p("file")), "x");

  std::vector<std::string> seen;
  auto full = failing_at({"create folder"}, ENOSPC, &seen).create_dir_all(p("a/b"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(io_of(full.error()).op, "create folder");
  EXPECT_EQ(io_of(full.error()).path, p("a"));
  EXPECT_EQ(full.error().code(), "disk_full");
  EXPECT_FALSE(fs::exists(p("a")));
  EXPECT_EQ(seen, std::vector<std::string>{"create folder"});

  // A name taken by a file is no folder.
  auto taken = sfs.create_dir_all(p("file"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(io_of(taken.error()).error, std::errc::not_a_directory);
}
