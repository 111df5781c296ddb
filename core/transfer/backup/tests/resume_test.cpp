// Backups that are cut and finished later, with real files: a connection
// the phone drops in the middle of a file, and a Photo home killed with
// SIGKILL at random moments and started again on the same folder. Every
// photo must end up in the library once and bit-exact.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "qor/library/qordir/paths.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/ports.hpp"
#include "session_fixture.hpp"

extern char** environ;

namespace computer_test {
namespace {

// A folder of a phone's photos (real JPEGs) and videos (bytes of their
// own), each file different.
std::vector<fs::path> make_phone_folder(const fs::path& folder, std::uint32_t photos,
                                        std::uint32_t side, std::uint32_t videos,
                                        std::size_t video_bytes) {
  fs::create_directories(folder / "DCIM");
  std::vector<fs::path> out;
  for (std::uint32_t i = 0; i < photos; ++i) {
    out.push_back(folder / "DCIM" / ("IMG_" + std::to_string(1000 + i) + ".JPG"));
    qor_testkit::write_file(out.back(), jpeg_bytes(100 + i, side));
  }
  std::mt19937_64 rng(77);
  for (std::uint32_t i = 0; i < videos; ++i) {
    std::string bytes(video_bytes, '\0');
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
      const std::uint64_t r = rng();
      std::memcpy(bytes.data() + at, &r, std::min<std::size_t>(8, bytes.size() - at));
    }
    out.push_back(folder / "DCIM" / ("MOV_" + std::to_string(2000 + i) + ".MP4"));
    qor_testkit::write_file(out.back(), bytes);
  }
  return out;
}

// b3sum's hashes of these files, in one run of it: a sanitized test
// program forks slowly, and hundreds of runs cost a minute on a busy
// machine.
std::multiset<std::string> b3(const std::vector<fs::path>& files) {
  std::multiset<std::string> out;
  if (files.empty()) return out;
  std::string command = "b3sum --no-names";
  for (const auto& p : files) command += " '" + p.string() + "'";
  const auto r = qor_testkit::run_command(command);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.insert(line.substr(0, 64));
  }
  EXPECT_EQ(out.size(), files.size());
  return out;
}

std::string sql(const fs::path& db, const std::string& query) {
  const auto r =
      qor_testkit::run_command("sqlite3 -readonly '" + db.string() + "' \"" + query + "\"");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Every original in the library once and bit-exact, one photo row and one
// present person-folder file row per hash, nothing else in the person
// folders and no part file left.
void expect_whole_library(const fs::path& library, const std::vector<fs::path>& originals) {
  const std::multiset<std::string> want = b3(originals);
  std::vector<fs::path> present;
  for (auto it = fs::recursive_directory_iterator(library); it != fs::end(it); ++it) {
    if (it->path().filename() == ".qor") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) present.push_back(it->path());
  }
  EXPECT_EQ(b3(present), want);
  const qor_library::qordir::QorPaths paths{library};
  const std::string n = std::to_string(want.size());
  EXPECT_EQ(sql(paths.index, "SELECT count(*), count(DISTINCT hash) FROM photos"), n + "|" + n);
  EXPECT_EQ(sql(paths.index,
                "SELECT count(*), count(DISTINCT hash) FROM files WHERE area = 1 AND state = 1"),
            n + "|" + n);
  EXPECT_TRUE(no_files_below(paths.incoming));
}

std::uint64_t total_size(const std::vector<ph::PhoneFile>& files) {
  std::uint64_t n = 0;
  for (const auto& f : files) n += f.size;
  return n;
}

class Resume : public SessionTest {};

TEST_F(Resume, ADroppedConnectionResumesTheCutFilesAndSendsOnlyTheRest) {
  // A phone's 200 photos and videos, about 10 MiB: enough for a cut in the
  // middle of the videos, small enough for a busy two-core machine (a
  // sanitized build moves about 2 MB a second here).
  constexpr std::size_t kVideoBytes = 1024 * 1024;
  const fs::path phone_dir = dir.path() / "phone";
  const auto originals = make_phone_folder(phone_dir, 190, 160, 10, kVideoBytes);
  const auto files = ph::phone_files(phone_dir);
  serve();
  serve();
  run([&]() -> qa::asio::awaitable<void> {
    // Without hashes: the computer asks for them in hash reports. The phone
    // stalls one and a half videos' bytes past its photos, in the middle of
    // the videos; once a part on this side holds some of them (this side
    // stores the photos well behind the phone's sending), its connection
    // drops.
    auto first = co_await phone();
    ph::BackupOptions cut;
    cut.hashes = false;
    auto past_mark = std::make_shared<qa::Notify>();
    std::uint64_t photo_bytes = 0;
    for (const auto& f : files) photo_bytes += f.media == 1 ? f.size : 0;
    const std::uint64_t mark = photo_bytes + kVideoBytes * 3 / 2;
    cut.hold_after = mark;
    cut.on_bytes = [past_mark, mark](std::uint64_t sent) {
      if (sent >= mark) past_mark->notify_one();
    };
    auto drop = [](std::shared_ptr<qa::Notify> past, qor_quic::Connection conn,
                   std::function<bool()> held) -> qa::asio::awaitable<void> {
      co_await past->notified();
      (void)co_await eventually(held);
      conn.close(0, "");
    };
    // Named first: g++ 12 destroys a lambda temporary made inside a
    // co_await expression twice.
    const auto incoming = paths.incoming;
    // The parts on this side when the connection drops, with their sizes:
    // each must still be there after the session, holding at least as much.
    auto at_cut = std::make_shared<std::map<fs::path, std::uint64_t>>();
    std::function<bool()> part_holds_bytes = [incoming, at_cut] {
      std::map<fs::path, std::uint64_t> seen;
      bool enough = false;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(incoming, ec); !ec && it != fs::end(it);
           it.increment(ec)) {
        if (it->path().extension() != ".part") continue;
        // A part finished meanwhile is gone: its size is then an error (all
        // bits set), not a size.
        std::error_code gone;
        const auto size = fs::file_size(it->path(), gone);
        if (gone) continue;
        seen[it->path()] = size;
        if (size > 256 * 1024) enough = true;
      }
      if (enough) *at_cut = std::move(seen);
      return enough;
    };
    const auto ex = co_await boost::asio::this_coro::executor;
    auto dropping = qa::spawn(ex, drop(past_mark, first->connection(), part_holds_bytes));
    const auto one = co_await ph::back_up(first, files, cut);
    (void)co_await dropping.join();
    EXPECT_FALSE(one.summary.has_value());
    EXPECT_TRUE(co_await eventually([&] { return served(0); }));

    // What each cut file left in its part.
    std::map<std::string, std::uint64_t> parts;
    for (const auto& f : files) {
      std::error_code ec;
      const auto p = lib->incoming()
                         .paths(TestFamily::id(fam.phone),
                                qor_library::incoming::item_transfer_id(1, f.item_id))
                         .first;
      const auto size = fs::file_size(p, ec);
      if (!ec) parts[f.item_id] = size;
    }
    std::set<std::string> stored_first;
    for (const auto& m : one.stored) stored_first.insert(*m.get_text(Value(1u)));

    auto second = co_await phone();
    const auto two = co_await ph::back_up(second, files, {});
    EXPECT_TRUE(two.summary.has_value());
    if (two.summary) {
      EXPECT_EQ(key_u(*two.summary, 1), files.size());
    }
    EXPECT_EQ(two.refused.size(), 0u);
    // Every cut part resumes from its length; files stored in the first
    // session (told or not before the cut) are already here; only the
    // rest of the bytes comes.
    std::uint64_t rest = 0;
    std::size_t resumed = 0;
    for (const auto& f : files) {
      const auto answer = two.answers.at(f.item_id);
      const auto part = parts.find(f.item_id);
      // A part there at the cut stays for the next session, with the bytes
      // already received when the connection went written to it still;
      // only a file stored whole before the session ended took its part.
      const auto cut_part =
          at_cut->find(lib->incoming()
                           .paths(TestFamily::id(fam.phone),
                                  qor_library::incoming::item_transfer_id(1, f.item_id))
                           .first);
      if (cut_part != at_cut->end()) {
        if (part != parts.end()) {
          EXPECT_GE(part->second, cut_part->second) << f.item_id;
        } else {
          EXPECT_EQ(answer.first, 2u)
              << f.item_id << " held " << cut_part->second << " bytes at the cut and is gone";
        }
      }
      if (part != parts.end() && part->second == 0) {
        // An empty part is sent again from the start.
        EXPECT_TRUE(answer.first == 1u ||
                    answer == std::make_pair(std::uint64_t{4}, std::uint64_t{0}))
            << f.item_id;
        rest += f.size;
      } else if (part != parts.end()) {
        EXPECT_EQ(answer, std::make_pair(std::uint64_t{4}, part->second)) << f.item_id;
        rest += f.size - part->second;
        ++resumed;
      } else if (stored_first.contains(f.item_id)) {
        EXPECT_EQ(answer.first, 2u) << f.item_id;
      } else {
        EXPECT_TRUE(answer.first == 1u || answer.first == 2u) << f.item_id;
        if (answer.first == 1u) rest += f.size;
      }
    }
    // Each of the phone's four streams held a file part way at the cut; a
    // part that got no byte before the connection went is sent again
    // whole, every other resumes from its length, and the one that held
    // more than 256 KiB at the cut is among them.
    EXPECT_GE(resumed, 1u);
    RecordProperty("resumed_parts", static_cast<int>(resumed));
    RecordProperty("second_session_body_bytes", static_cast<int>(two.body_bytes));
    RecordProperty("all_files_bytes", static_cast<int>(total_size(files)));
    EXPECT_EQ(two.body_bytes, rest);
    EXPECT_TRUE(co_await eventually([&] { return served(1); }));
  });
  handler.reset();
  lib.reset();
  expect_whole_library(library, originals);
}

// The test host program on a fixed port, started and killed.
class Host {
 public:
  Host(fs::path library, std::uint16_t port, fs::path log)
      : library_(std::move(library)), port_(port), log_(std::move(log)) {}
  ~Host() { kill(); }

  bool start() {
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string exe = qor_testing::path("QOR_BACKUP_TEST_HOST");
    const std::string folder = library_.string();
    const std::string port = std::to_string(port_);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(folder.c_str()),
                    const_cast<char*>(port.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return false;
    }
    // "ready" within a minute (the library's first open under ASan).
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60'000) > 0) {
      char buf[64];
      const auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    return line.starts_with("ready");
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  fs::path library_;
  std::uint16_t port_;
  fs::path log_;
  pid_t pid_ = -1;
};

TEST_F(Resume, AHomeKilledAtRandomMomentsEndsWithEveryPhotoOnceAndBitExact) {
  const fs::path phone_dir = dir.path() / "phone";
  const auto originals = make_phone_folder(phone_dir, 48, 384, 6, 2 * 1024 * 1024);
  const auto files = ph::phone_files(phone_dir);
  const fs::path home_folder = dir.path() / "Home Photos";
  const std::uint16_t port = qor_testkit::free_udp_port();
  ASSERT_NE(port, 0) << "no free UDP port below the kernel's own range";
  Host host(home_folder, port, dir.path() / "host.log");
  ASSERT_TRUE(host.start());
  const qor_quic::SocketAddr addr(qa::asio::ip::make_address("127.0.0.1"), port);
  constexpr int kKills = 5;
  int kills = 0;
  int cut_while_sending = 0;
  bool finished = false;
  std::mt19937 rng(20261214);
  run([&]() -> qa::asio::awaitable<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    const std::vector<qor_quic::SocketAddr> addrs(1, addr);
    for (int session = 0; session < 80 && !finished; ++session) {
      auto conn = co_await phone_ep->connect(TestFamily::id(fam.home), addrs, "qor/backup/1");
      if (!conn) {
        co_await pause(100ms);
        continue;
      }
      ph::Greeting g;
      g.family = fam.genesis->family();
      auto control = co_await ph::Control::open(*conn, g, qor_clock::SystemClock::shared());
      if (!control) continue;
      // Each kill comes when the session's body bytes pass a random mark
      // (mid-body), or after a random delay (between a file_done and its
      // notice, while finishing, before any byte), whichever is first.
      std::optional<qa::JoinHandle<void>> killer;
      auto kill_now = std::make_shared<qa::Notify>();
      ph::BackupOptions options;
      options.hashes = session % 2 == 0;
      if (kills < kKills) {
        const auto delay = std::chrono::milliseconds(20 + rng() % 1500);
        const std::uint64_t mark = 1 + rng() % (total_size(files) / 2);
        auto kill_later = [](std::chrono::milliseconds d, std::shared_ptr<qa::Notify> now,
                             qor_quic::Connection c, Host* h,
                             int* kills) -> qa::asio::awaitable<void> {
          (void)co_await qa::select(pause(d), now->notified());
          h->kill();
          c.close(0, "");
          ++*kills;
          EXPECT_TRUE(h->start());
        };
        killer.emplace(qa::spawn(ex, kill_later(delay, kill_now, *conn, &host, &kills)));
        options.on_bytes = [kill_now, mark](std::uint64_t sent) {
          if (sent >= mark) kill_now->notify_one();
        };
      }
      const int kills_before = kills;
      const auto r = co_await ph::back_up(*control, files, options);
      if (killer) {
        killer->abort();
        (void)co_await killer->join();
      }
      conn->close(0, "");
      if (kills > kills_before && r.body_bytes > 0) ++cut_while_sending;
      if (r.summary && r.files_sent == 0 && kills >= kKills) {
        finished = true;
        EXPECT_EQ(key_u(*r.summary, 1), files.size());
        for (const auto& a : r.answers) EXPECT_EQ(a.second.first, 2u) << a.first;
      }
    }
  });
  EXPECT_TRUE(finished);
  EXPECT_EQ(kills, kKills);
  EXPECT_GE(cut_while_sending, 1);
  host.kill();
  expect_whole_library(home_folder, originals);
}

}  // namespace
}  // namespace computer_test
