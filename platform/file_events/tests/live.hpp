#pragma once
// A real folder tree in a temporary folder, watched by a real watcher
// whose rename wait runs on a test clock.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "support.hpp"

namespace file_events_test {

namespace fs = std::filesystem;

// Runs a shell command line (bash), failing the test when it fails.
inline void sh(const std::string& line) {
  std::string cmd = "bash -c " + fmt::format("'{}'", line);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << line;
}

inline void touch(const fs::path& p) { qor_testkit::write_file(p, "x"); }

class LiveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(lib);
    fs::create_directories(outside);
  }

  void start(Options o = {}) {
    if (!o.clock) o.clock = clock;
    auto w = Watcher::create(got.handler(), std::move(o));
    ASSERT_TRUE(w.has_value()) << w.error().message();
    watcher.emplace(std::move(*w));
    auto r = watcher->watch(lib.string(), Mode::recursive);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // Waits for an event, showing everything received when it does not come.
  void expect_event(Kind k, const fs::path& p, Detail d = Detail::none) {
    EXPECT_TRUE(got.wait_event(k, p.string(), d))
        << "no " << to_string(k) << "/" << to_string(d) << " " << p << " among:\n"
        << got.dump();
  }

  // A file moved out of the tree is a removal once the wait for the other
  // half of its rename is over on the test clock. The reader may not have
  // read the first half yet when the clock moves, so move it until then.
  void expect_moved_out(const fs::path& p) {
    for (int i = 0; i < 100; ++i) {
      clock->advance(std::chrono::milliseconds(150));
      auto removed = [&](const std::vector<Result>& rs) {
        return Collector::contains(rs, Kind::remove, p.string());
      };
      if (got.wait_for(removed, std::chrono::milliseconds(200))) return;
    }
    ADD_FAILURE() << "no remove " << p << " among:\n" << got.dump();
  }

  qor_testkit::TempDir tmp{"qor-file-events"};
  fs::path lib = tmp.path() / "lib";
  fs::path outside = tmp.path() / "outside";
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  Collector got;
  std::optional<Watcher> watcher;
};

}  // namespace file_events_test
