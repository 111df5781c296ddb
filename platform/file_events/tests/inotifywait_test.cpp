// The same scripted changes seen by inotifywait (inotify-tools) and by the
// watcher: every file inotifywait names must have an event of the matching
// kind from the watcher.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "live.hpp"

extern char** environ;

namespace {

using namespace file_events_test;

class Inotifywait {
 public:
  Inotifywait(const fs::path& tree, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string t = tree.string();
    const char* argv[] = {
        "inotifywait", "-m",      "-r",      "-e",   "close_write,create,modify,attrib,move,delete",
        "--format",    "%e %w%f", t.c_str(), nullptr};
    ok_ = posix_spawnp(&pid_, "inotifywait", &fa, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Inotifywait() { end(); }
  bool started() const { return ok_; }
  void end() {
    if (!ok_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ok_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

struct Line {
  std::vector<std::string> events;
  std::string path;
};

std::vector<Line> read_lines(const fs::path& p) {
  std::vector<Line> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    Line l;
    std::stringstream ev(line.substr(0, space));
    for (std::string e; std::getline(ev, e, ',');) l.events.push_back(e);
    l.path = line.substr(space + 1);
    // An event of a watched folder itself is printed with a trailing slash.
    while (l.path.size() > 1 && l.path.back() == '/') l.path.pop_back();
    out.push_back(std::move(l));
  }
  return out;
}

// inotifywait writes as it goes; a busy machine may keep it from the
// first line for seconds, so the wait is long and ends as soon as it shows.
void wait_for_text(const fs::path& file, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (qor_testkit::read_file(file).find(text) == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(qor_testkit::read_file(file).find(text), std::string::npos)
      << "no \"" << text << "\" in " << file << ":\n"
      << qor_testkit::read_file(file);
}

bool renamed(const std::vector<Event>& evs, const std::string& path, std::size_t side) {
  for (const auto& e : evs) {
    if (e.detail == Detail::rename && e.paths.size() == 2 && e.paths[side] == path) return true;
  }
  return false;
}

bool has(const std::vector<Event>& evs, Kind k, Detail d, const std::string& path) {
  for (const auto& e : evs) {
    if (e.kind == k && e.detail == d &&
        std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end())
      return true;
  }
  return false;
}

// A file written inside a folder that appeared during the run may have been
// written before any watch could see the folder; it is then reported as
// created when the folder is walked, which tells a reader to take it in
// whole. inotifywait, racing the same copy, may have watched it sooner.
bool found_by_walk(const std::vector<Event>& evs, const std::string& path) {
  if (!has(evs, Kind::create, Detail::none, path)) return false;
  for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (has(evs, Kind::create, Detail::none, path.substr(0, slash))) return true;
  }
  return false;
}

TEST_F(LiveTree, AgreesWithInotifywait) {
  fs::create_directories(outside / "trip/sub");
  for (int i = 0; i < 20; ++i) touch(outside / "trip" / fmt::format("p{}.jpg", i));
  touch(outside / "trip/sub/s.jpg");
  touch(outside / "solo.jpg");
  fs::create_directories(lib / "2024/summer");
  touch(lib / "2024/summer/beach.jpg");

  fs::path out = tmp.path() / "inotifywait.out", err = tmp.path() / "inotifywait.err";
  Inotifywait tool(lib, out, err);
  ASSERT_TRUE(tool.started()) << "inotifywait is missing: scripts/setup installs inotify-tools";
  wait_for_text(err, "Watches established");
  if (HasFatalFailure()) return;
  start();

  const std::string L = lib.string(), O = outside.string();
  sh(fmt::format("mkdir {0}/2025 && cp {1}/solo.jpg {0}/2025/", L, O));
  sh(fmt::format("cp -r {1}/trip {0}/2025/trip", L, O));
  // Files in a folder that appeared during the run may be written before
  // either tool watches it, so each sees what its own race allowed. Events
  // in a folder watched from the start are certain for both: they make up
  // the count below on a machine too busy for the watches to keep up.
  sh(fmt::format("for i in $(seq 1 15); do touch {0}/2024/n$i.jpg; done", L));
  // Nor may a file go again before the watcher has had its chance to find
  // it, or inotifywait, faster by luck, names a file the watcher never saw.
  expect_event(Kind::create, lib / "2025/solo.jpg");
  expect_event(Kind::create, lib / "2025/trip/sub/s.jpg");
  for (int i = 0; i < 20; ++i) {
    expect_event(Kind::create, lib / "2025/trip" / fmt::format("p{}.jpg", i));
  }
  sh(fmt::format("echo more >> {0}/2024/summer/beach.jpg && chmod 600 {0}/2024/summer/beach.jpg",
                 L));
  sh(fmt::format(
      "mv {0}/2024/summer/beach.jpg {0}/2025/beach.jpg && mv {0}/2024/summer {0}/2024/winter", L));
  sh(fmt::format("mv {0}/2025/solo.jpg {1}/solo-out.jpg && mv {1}/solo.jpg {0}/2024/solo-in.jpg", L,
                 O));
  sh(fmt::format("touch {0}/2024/winter/w.jpg && rm -r {0}/2025/trip", L));
  touch(lib / "end-marker");
  expect_event(Kind::create, lib / "end-marker");
  expect_moved_out(lib / "2025/solo.jpg");
  wait_for_text(out, "end-marker");
  if (HasFatalFailure()) return;
  tool.end();

  auto lines = read_lines(out);
  ASSERT_GT(lines.size(), 40u) << qor_testkit::read_file(out);
  auto evs = got.events();
  int checked = 0;
  for (const Line& l : lines) {
    for (const std::string& e : l.events) {
      bool ok = true;
      if (e == "CLOSE_WRITE" || e == "CLOSE") {
        if (e == "CLOSE") continue;  // printed beside CLOSE_WRITE
        ok = has(evs, Kind::access, Detail::closed_after_writing, l.path) ||
             found_by_walk(evs, l.path);
      } else if (e == "CREATE") {
        ok = has(evs, Kind::create, Detail::none, l.path);
      } else if (e == "MODIFY" || e == "ATTRIB") {
        ok = has(evs, Kind::modify, Detail::none, l.path) || found_by_walk(evs, l.path);
      } else if (e == "MOVED_FROM") {
        ok = renamed(evs, l.path, 0) || has(evs, Kind::remove, Detail::none, l.path);
      } else if (e == "MOVED_TO") {
        ok = renamed(evs, l.path, 1) || has(evs, Kind::create, Detail::none, l.path);
      } else if (e == "DELETE") {
        ok = has(evs, Kind::remove, Detail::none, l.path);
      } else {
        continue;  // ISDIR and the like qualify the others
      }
      ++checked;
      EXPECT_TRUE(ok) << e << " " << l.path << " has no matching event";
    }
  }
  EXPECT_GT(checked, 40);
  EXPECT_TRUE(got.errors().empty()) << got.dump();
}

}  // namespace
