// A phone's whole backup of 1 GiB of files (a 512 MiB video and 170 photos
// of 3 MiB) over QUIC on loopback into a library on this disk: MB/s, CPU
// seconds and peak RSS (the phone's side runs in the same process). Beside
// it, in the same run and on the same tree: `rsync -a --whole-file` to an
// rsync daemon on 127.0.0.1, `b3sum` of every file on one thread, and `dd
// conv=fsync` of every file into a folder of this disk, as time ratios (ours
// over theirs). An anchor that fails fails the program: a ratio against it
// would mean nothing.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "bench_family.hpp"
#include "qor/async/async.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/ctx.hpp"
#include "qor/net/session/accept.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/phone/backup.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/backup/session.hpp"

// Passed to posix_spawnp, so that the daemon gets this program's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace qa = qor_async;
namespace lib = qor_library::core;
namespace ph = qor_testkit::phone;
using namespace qor_transfer::backup;
using qor_net::testfamily::TestFamily;
using Clock = std::chrono::steady_clock;

// User plus system time of the whole process, all threads together. The caller subtracts two
// readings to get the cost of one stretch of work.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ru_maxrss is in KiB on Linux, hence the division by 1024. It is a high-water mark since the
// process started and never falls, so set-up counts too, while child processes such as the anchors
// do not.
double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The seed fixes the content: runs use the same bytes each time, and the files of one run differ
// because each has its own seed.
void write_random(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> buf(1 << 17);  // 1 MiB
  std::FILE* f = std::fopen(p.c_str(), "wb");
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : buf) w = rng();
    // The last block may be shorter; 1 << 20 is the size of buf in bytes, 131,072 words of 8.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20));
    std::fwrite(buf.data(), 1, n, f);
    left -= n;
  }
  std::fclose(f);
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back in
// network byte order.
std::uint16_t free_tcp_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  (void)::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Does not return, so callers can use their timings afterwards without a further check.
[[noreturn]] void anchor_failed(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "backup_session_bench: %s failed: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// Seconds `rsync -a --whole-file` takes to copy the tree to a daemon on
// 127.0.0.1. The daemon runs as this user: run by root it would take
// nobody's rights by default, which cannot write the destination.
double rsync_seconds(const fs::path& tree, const fs::path& work) {
  // Lies under the same temporary folder as the library, so that both copies are written to the
  // same place.
  const fs::path dest = work / "rsync-dest";
  fs::create_directories(dest);
  const std::uint16_t port = free_tcp_port();
  const fs::path conf = work / "rsyncd.conf";
  // Without chroot the daemon needs no root rights. The [dest] section is the module that the
  // client's URL names.
  qor_testkit::write_file(conf, "use chroot = no\nlog file = " + (work / "rsyncd.log").string() +
                                    "\nuid = " + std::to_string(::getuid()) +
                                    "\ngid = " + std::to_string(::getgid()) +
                                    "\n[dest]\npath = " + dest.string() + "\nread only = no\n");
  // Both strings must outlive argv, which only points into them.
  const std::string port_arg = "--port=" + std::to_string(port);
  const std::string conf_arg = "--config=" + conf.string();
  // --no-detach keeps the daemon a direct child under the pid returned, so that kill and waitpid
  // below reach it.
  const char* argv[] = {"rsync",          "--daemon",       "--no-detach", "--address=127.0.0.1",
                        port_arg.c_str(), conf_arg.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "rsync", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    anchor_failed("rsync --daemon", "could not start");
  }
  // Gives the daemon time to start listening; the clock starts after this.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto t0 = Clock::now();
  // The slash after the tree makes rsync copy its content and not the folder itself.
  const auto r =
      qor_testkit::run_command("rsync -a --whole-file '" + tree.string() +
                               "/' rsync://127.0.0.1:" + std::to_string(port) + "/dest/");
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked only after the daemon has been stopped and reaped, because anchor_failed ends the
  // program and would leave it running.
  if (r.status != 0) anchor_failed("rsync -a --whole-file", r.out + r.err);
  return s;
}

// One iteration builds the tree, opens a library, runs home and phone in one process, times the
// backup, and then times the three anchors on the same files. Set-up and anchors run with the
// benchmark timer paused; the counters use their own clock readings.
void BM_BackupSession(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    qor_testkit::TempDir dir("qor-backup-bench");
    const fs::path tree = dir.path() / "phone" / "DCIM";
    fs::create_directories(tree);
    // Ends at 512 + 170 * 3 = 1022 MiB, or 1,071,644,672 bytes. The rates divide by 1e6, so a run
    // of 10 s shows about 107 MB/s.
    std::uint64_t total = 0;
    write_random(tree / "MOV_0001.MP4", 512ull << 20, 1);
    total += 512ull << 20;
    for (int i = 0; i < 170; ++i) {
      // Seeds 10 to 179 keep clear of the video's seed 1.
      write_random(tree / ("IMG_" + std::to_string(1000 + i) + ".JPG"), 3ull << 20, 10 + i);
      total += 3ull << 20;
    }

    TestFamily fam;
    const auto home = TestFamily::id(fam.home);
    const fs::path root = dir.path() / "Photos";
    const qor_library::qordir::QorPaths paths(root);
    fs::create_directories(paths.root);
    auto clock = qor_clock::SystemClock::shared();
    // The family file has to be in place before the library is opened on this folder below.
    if (!qor_files::SafeFs::make(clock).write_json(paths.family_json,
                                                   lib::bench::bench_family(home))) {
      return state.SkipWithError("family.json");
    }
    lib::LibraryConfig config;
    config.photo_folder = root;
    config.engine_version = "bench";
    config.device = home;
    config.known = true;
    config.host = "bench";
    auto opened = lib::Library::open_with(config, {}, false);
    if (!opened) return state.SkipWithError("open");

    qa::Runtime rt({.workers = 4, .blocking_threads = 8});
    qor_net::shared::SharedRecord record{fam.record_for(home)};
    auto c = qor_net::endpoint::free_builder(*fam.home_keys, true, {"qor/backup/1"}, clock);
    // Port 0 lets the system choose, so the phone later asks ctx.endpoint.local_addrs() for the
    // real address.
    c.ipv4 = qor_quic::SocketAddr(qa::asio::ip::make_address("127.0.0.1"), 0);
    qor_net::node::NodeCtx ctx(*qor_quic::Endpoint::bind(rt.executor(), c), fam.home_keys,
                               fam.genesis->family(), record, clock,
                               qor_net::node::NetConfig::computer(3, "home"), std::nullopt, {});
    auto pc = qor_net::endpoint::free_builder(*fam.phone_keys, false, {}, clock);
    pc.ipv4 = qor_quic::SocketAddr(qa::asio::ip::make_address("127.0.0.1"), 0);
    // Shares the runtime with the home side, so both sides compete for the same four workers and
    // both count in cpu_s.
    auto phone = *qor_quic::Endpoint::bind(rt.executor(), pc);
    auto handler = BackupHandler::make(opened->library, clock);
    auto files = ph::phone_files(tree.parent_path());
    state.ResumeTiming();

    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    // Serves a single connection and returns quietly when a step fails; the phone's count of
    // stored files then shows the failure. It captures nothing and takes its state as parameters,
    // which live in the coroutine frame. ctx is a plain pointer, so ctx must stay alive until
    // served has finished, which the wait after the timing ensures.
    auto serve = [](qor_net::node::NodeCtx* ctx, BackupHandler h,
                    qor_net::shared::SharedRecord r) -> qa::asio::awaitable<void> {
      auto in = co_await ctx->endpoint.accept();
      if (!in) co_return;
      auto accepted = co_await in->handshake();
      if (!accepted) co_return;
      auto conn = accepted->connection;
      auto s =
          co_await qor_net::session::accept(*ctx, conn, conn.peer(), qor_net::codes::Alpn::backup);
      if (s) co_await run_session(std::move(h), std::move(*s), std::move(r));
    };
    auto served = rt.spawn(serve(&ctx, handler, record));
    // Any failure yields 0, which cannot equal the number of files. Stored files count only when
    // the run also brought back a summary.
    auto backup = [](qor_quic::Endpoint phone, qor_record::ids::DeviceId home,
                     std::vector<qor_quic::SocketAddr> to, qor_record::ids::FamilyId family,
                     std::vector<ph::PhoneFile> files) -> qa::asio::awaitable<std::uint64_t> {
      auto conn = co_await phone.connect(home, to, "qor/backup/1");
      if (!conn) co_return 0;
      ph::Greeting g;
      g.family = family;
      auto control = co_await ph::Control::open(*conn, g, qor_clock::SystemClock::shared());
      if (!control) co_return 0;
      auto run = co_await ph::back_up(*control, std::move(files), {});
      conn->close(0, "");
      co_return run.summary ? run.stored.size() : 0;
    };
    auto stored =
        rt.block_on(backup(phone, home, ctx.endpoint.local_addrs(), fam.genesis->family(), files));
    // Read before waiting for the server task, so the time ends when the phone's side is done.
    const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    (void)served.wait_blocking();
    // files was passed by copy and still holds all 171 entries. A partial backup would look faster
    // than it is, so it is an error and not a result.
    if (!stored || *stored != files.size()) return state.SkipWithError("not every file stored");

    state.PauseTiming();
    // Copies the parent folder, the same one that phone_files was given.
    const double rsync = rsync_seconds(tree.parent_path(), dir.path());
    // Runs one shell command and returns its seconds, ending the program if the command fails.
    const auto timed = [](const std::string& what, const std::string& command) {
      const auto t = Clock::now();
      const auto r = qor_testkit::run_command(command);
      if (r.status != 0) anchor_failed(what, r.out + r.err);
      return std::chrono::duration<double>(Clock::now() - t).count();
    };
    // A pipeline ends with the status of its last command, and xargs reports a failed b3sum. The
    // null separators keep file names whole.
    const double b3sum =
        timed("b3sum", "find '" + tree.string() +
                           "' -type f -print0 | xargs -0 b3sum --num-threads 1 > /dev/null");
    const fs::path dd_dest = dir.path() / "dd-dest";
    fs::create_directories(dd_dest);
    const double dd =
        timed("dd conv=fsync", "find '" + tree.string() +
                                   "' -type f -print0 | xargs -0 sh -c 'for f; do dd if=\"$f\" " +
                                   "of=\"" + dd_dest.string() +
                                   "/${f##*/}\" bs=1M conv=fsync status=none || exit 1; done' dd");
    state.counters["MB_per_s"] = static_cast<double>(total) / 1e6 / ours;
    state.counters["cpu_s"] = cpu;
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.counters["rsync_MB_per_s"] = static_cast<double>(total) / 1e6 / rsync;
    // Ratios are of times, so a value above 1 means the backup was slower: 12 s against 8 s gives
    // 1.5.
    state.counters["backup_vs_rsync"] = ours / rsync;
    state.counters["b3sum_1t_MB_per_s"] = static_cast<double>(total) / 1e6 / b3sum;
    state.counters["backup_vs_b3sum_1t"] = ours / b3sum;
    state.counters["dd_fsync_MB_per_s"] = static_cast<double>(total) / 1e6 / dd;
    state.counters["backup_vs_dd_fsync"] = ours / dd;
    // Both endpoints are closed before the runtime they work on is shut down.
    phone.close();
    ctx.endpoint.close();
    rt.shutdown(std::chrono::seconds(5));
    // The benchmark library stops the timer itself when the loop ends and expects to find it
    // running.
    state.ResumeTiming();
  }
}

// A single iteration, since each one writes the whole tree, backs it up and copies it twice more.
BENCHMARK(BM_BackupSession)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
