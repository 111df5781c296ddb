/*
 * Checks how a window's place is parsed, judged, remembered and kept on disk. The first tests call
 * the parser, the formatter and the monitor check on literal values; then a history is fed timed
 * observations and asked for its newest place. The disk tests join these steps: `save` writes the
 * newest tracked place below a temporary folder, and `restorable` reads it back against a list of
 * monitors. The last two plant obstacles at the paths `save` uses.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "qor/desktop/window_state/window_state.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = qor_desktop::window_state;
using ws::Place;

const ws::Monitor kFullHd{0, 0, 1920, 1080};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WindowStateFile, ParsesOnlyTheSixTokenLine) {
  struct Case {
    std::string_view text;
    std::optional<Place> want;
  };
  // Several rows sit right at a limit: sides of 200 and 30000 pass where 199 and 30001 fail, and
  // 2147483648 is one more than a signed 32-bit x can hold. 4294967296 is 2 to the power 32 and
  // must be refused, not wrapped.
  const Case cases[] = {
      {"v1 100 50 1280 800 0\n", Place{100, 50, 1280, 800, false}},
      {"  v1\t-7 +3  200 30000 1", Place{-7, 3, 200, 30000, true}},
      {"v1 -2147483648 2147483647 +200 200 0", Place{INT32_MIN, INT32_MAX, 200, 200, false}},
      {"v1 100 50 199 800 0", std::nullopt},
      {"v1 100 50 30001 800 0", std::nullopt},
      {"v1 100 50 1280 800 0 7", std::nullopt},
      {"v1 100 50 1280 800", std::nullopt},
      {"v2 100 50 1280 800 0", std::nullopt},
      {"v1 100 50 1280 800 true", std::nullopt},
      {"v1 2147483648 50 1280 800 0", std::nullopt},
      {"v1 100 50 -1280 800 0", std::nullopt},
      {"v1 1e2 50 1280 800 0", std::nullopt},
      {"v1 +-1 50 1280 800 0", std::nullopt},
      {"v1 100 50 4294967296 800 0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::parse(c.text), c.want) << c.text;
  EXPECT_EQ(ws::format(Place{-3, 50, 1280, 800, true}), "v1 -3 50 1280 800 1\n");
}

TEST(WindowStateFile, PlaceMustStillLieOnAMonitor) {
  const ws::Monitor one[] = {kFullHd};
  EXPECT_TRUE(ws::on_a_monitor({100, 50, 1280, 800, false}, one));
  EXPECT_FALSE(ws::on_a_monitor({1850, 50, 1280, 800, false}, one));  // 70 across
  EXPECT_TRUE(ws::on_a_monitor({1800, 50, 1280, 800, false}, one));   // 120 across
  EXPECT_TRUE(ws::on_a_monitor({100, -10, 1280, 800, false}, one));
  EXPECT_FALSE(ws::on_a_monitor({100, -11, 1280, 800, false}, one));
  EXPECT_FALSE(ws::on_a_monitor({100, 1030, 1280, 800, false}, one));  // 50 down
  EXPECT_FALSE(ws::on_a_monitor({100, 50, 1280, 800, false}, {}));
  // A second monitor to the right takes what the first does not.
  const ws::Monitor two[] = {kFullHd, {1920, 0, 1920, 1080}};
  EXPECT_TRUE(ws::on_a_monitor({1850, 50, 1280, 800, false}, two));
  // x plus width is 2147513647 here, beyond a signed 32-bit integer; an overlap must not come from
  // a wrapped sum.
  EXPECT_FALSE(ws::on_a_monitor({INT32_MAX, INT32_MAX, 30000, 30000, false}, two));
}

ws::Observation normal(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return {.minimized = false, .maximized = false, .position = {{x, y}}, .size = {{w, h}}};
}

ws::Observation maximized() {
  return {.minimized = false, .maximized = true, .position = std::nullopt, .size = std::nullopt};
}

TEST(WindowStateHistory, MaximizeKeepsTheNormalPlaceAndMinimizedChangesNothing) {
  ws::History h;
  EXPECT_EQ(h.newest(), std::nullopt);
  h.track(1'000, normal(100, 50, 1280, 800));
  // The size of 300 by 300 would be large enough to keep, so only the minimized flag can rule this
  // one out.
  h.track(1'100,
          {.minimized = true, .maximized = false, .position = {{0, 0}}, .size = {{300, 300}}});
  h.track(1'200, normal(100, 50, 199, 800));  // too small to keep
  EXPECT_EQ(h.newest(), (Place{100, 50, 1280, 800, false}));
  // The maximize moves the window first; that move is dropped.
  h.track(5'000, normal(0, 0, 1920, 1050));
  // The move at 5'000 is 300 older than this and is dropped, while the place from 1'000 is 4'300
  // older and stays.
  h.track(5'300, maximized());
  EXPECT_EQ(h.newest(), (Place{100, 50, 1280, 800, true}));
  // Back to normal: a new entry and the flag cleared.
  h.track(9'000, normal(110, 60, 1280, 800));
  EXPECT_EQ(h.newest(), (Place{110, 60, 1280, 800, false}));
  for (std::uint64_t i = 0; i < 20; ++i) h.track(20'000 + i, normal(1, 1, 300, 300));
  EXPECT_EQ(h.size(), ws::kHistoryLength);
  // A failed question about the size appends nothing.
  h.track(
      30'000,
      {.minimized = false, .maximized = std::nullopt, .position = {{5, 5}}, .size = std::nullopt});
  // The position 5, 5 arrived without a size and must not be joined to the older 300 by 300.
  EXPECT_EQ(h.newest(), (Place{1, 1, 300, 300, false}));
}

class WindowStateDisk : public ::testing::Test {
 protected:
  qor_testkit::TempDir tmp;
  // Declared after `tmp` because members are initialised in declaration order and this one reads
  // it. It is only a path: `save` has to create the folder.
  fs::path folder = tmp.path() / "org.quorrel.Quorrel";
};

TEST_F(WindowStateDisk, SaveThenRestoreAndUnusableFilesAreIgnored) {
  const ws::Monitor one[] = {kFullHd};
  ws::History h;
  ws::save(folder, h);  // nothing known: nothing written
  EXPECT_FALSE(fs::exists(folder / ws::kFileName));
  h.track(1, normal(100, 50, 1280, 800));
  h.track(5'000, maximized());
  ws::save(folder, h);
  EXPECT_EQ(read(folder / ws::kFileName), "v1 100 50 1280 800 1\n");
  EXPECT_FALSE(fs::exists(folder / "window-state.txt.tmp"));

  ws::History fresh;
  EXPECT_EQ(ws::restorable(folder, one, fresh), (Place{100, 50, 1280, 800, true}));
  EXPECT_EQ(fresh.newest(), (Place{100, 50, 1280, 800, true}));

  // Off-screen: no place, the history and the file stay as they were.
  std::ofstream(folder / ws::kFileName) << "v1 1850 50 1280 800 0\n";
  ws::History untouched;
  EXPECT_EQ(ws::restorable(folder, one, untouched), std::nullopt);
  EXPECT_EQ(untouched.size(), 0u);
  // An empty history must leave the existing file alone instead of truncating it.
  ws::save(folder, untouched);
  EXPECT_EQ(read(folder / ws::kFileName), "v1 1850 50 1280 800 0\n");
  EXPECT_EQ(ws::restorable(std::nullopt, one, untouched), std::nullopt);
  // A huge file is not read through.
  std::ofstream(folder / ws::kFileName) << "v1 100 50 1280 800 0" << std::string(10'000, ' ');
  // The text begins with a valid line for this monitor, so the refusal comes from the 10,000
  // spaces after it.
  EXPECT_EQ(ws::restorable(folder, one, untouched), std::nullopt);
}

TEST_F(WindowStateDisk, AFolderInTheFilesPlaceFailsWithOneWarning) {
  auto& log = qor_testkit::LogCapture::get();
  log.clear();
  // The entry inside keeps the directory from being removed as an empty one, and a file cannot be
  // renamed over a directory.
  fs::create_directories(folder / ws::kFileName / "inside");
  ws::History h;
  h.track(1, normal(100, 50, 1280, 800));
  ws::save(folder, h);
  const auto all = log.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].level, qor_applog::Level::Warn);
  EXPECT_TRUE(all[0].message.starts_with("the window place could not be saved: "))
      << all[0].message;
  EXPECT_TRUE(fs::is_directory(folder / ws::kFileName));
  EXPECT_FALSE(fs::exists(folder / "window-state.txt.tmp"));
}

TEST_F(WindowStateDisk, ThePlaceIsThisUsersAloneAndNeverWrittenThroughALink) {
  // `lstat` looks at a link itself, not at its target. A failed call gives 01000, which equals
  // neither mode expected below.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
  };
  ws::History h;
  h.track(1, normal(100, 50, 1280, 800));
  // With the mask at 0 nothing is stripped from the modes `save` asks for, so a mode that is too
  // wide shows up. The old mask is put back before the checks.
  const mode_t old = ::umask(0);
  ws::save(folder, h);
  ::umask(old);
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(folder / ws::kFileName), 0600u);

  const auto victim = tmp.path() / "victim";
  struct Case {
    std::string name;
    std::function<void(const fs::path& planted)> plant;
  };
  const std::vector<Case> cases{
      {"a link at the temporary name",
       [&](const fs::path& planted) {
         fs::create_directories(planted);
         fs::create_symlink(victim, planted / "window-state.txt.tmp");
       }},
      {"a link in place of the folder",
       [&](const fs::path& planted) { fs::create_directory_symlink(tmp.path(), planted); }},
  };
  for (const auto& k : cases) {
    { std::ofstream(victim) << "kept"; }
    const auto planted = tmp.path() / ("planted " + k.name);
    k.plant(planted);
    ws::save(planted, h);
    EXPECT_EQ(read(victim), "kept") << k.name;
    // Had the folder link been followed, the file would have landed straight in the temporary
    // directory.
    EXPECT_FALSE(fs::exists(tmp.path() / ws::kFileName)) << k.name;
  }
}

}  // namespace
