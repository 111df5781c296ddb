// The tests' Mirror as a process of its own: its library folder opened, a
// node of the tests' family as its Mirror on 127.0.0.1, one pull pass from
// the Photo home listening on a given port. Given a size, it kills itself
// with SIGKILL once a part file holds more than that many bytes, as a
// Mirror losing its power in the middle of a large file would.
//
//   qor_replica_pull_host <library folder> <home port> [<die past bytes>]
//
// Prints "complete" or "incomplete" on its own line when the pass ends.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "qor/async/runtime.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/net/testfamily/loopback.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/roles/computer_plan/changes.hpp"
#include "qor/transfer/replica/pass.hpp"

namespace {

namespace fs = std::filesystem;
using qor_net::testfamily::TestFamily;

// Answers the same figures for any path, 4 TiB and 2 TiB, so that the free space of the disk under
// the test does not decide how the pass goes.
class AmpleSpace final : public qor_library::diskguard::SpaceSource {
 public:
  std::string debug() const override { return "AmpleSpace"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    return qor_library::diskguard::Space{1ull << 42, 1ull << 41};
  }
};

// Only the device id comes from the caller; all else is fixed, so each new Mirror folder gets the
// same file.
qor_library::qordir::FamilyJson family_json(const qor_record::ids::DeviceId& me) {
  qor_library::qordir::FamilyJson f;
  f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
  f.genesis = "9f2c";
  f.root_key = "rk-1";
  f.family_name = "Family";
  f.device = me.text();
  f.role = "mirror";
  f.folder_instance = "0123456789abcdef0fedcba987654321";
  f.created_ms = 1'780'000'000'000;
  f.key_ref = nullptr;
  f.fs = "ext4";
  f.album_folders = "none";
  f.app_version = "0.1.0";
  f.written_ms = 1'780'000'000'500;
  return f;
}

// Writes to stderr, which leaves stdout to the pass's outcome, and returns 1 so that main can
// return the call itself.
int fail(const std::string& what) {
  std::fprintf(stderr, "qor_replica_pull_host: %s\n", what.c_str());
  return 1;
}

// Whether a part file below `folder` holds more than `bytes`.
bool part_past(const fs::path& folder, std::uintmax_t bytes) {
  // The pass creates and moves files while this walk runs on another thread. An error, such as a
  // folder not there yet, ends the walk with false, and the watcher simply asks again.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().extension() != ".part") continue;
    std::error_code size_ec;
    // With an error code of its own, a file gone since it was listed is passed over without ending
    // the walk.
    const auto n = fs::file_size(it->path(), size_ec);
    // Strictly more: given 1048576, a part of exactly that size does not count and one of 1048577
    // does.
    if (!size_ec && n > bytes) return true;
  }
  return false;
}

}  // namespace

// Opens the library, starts the watcher if a size is given, runs the pass on the runtime and waits
// for it. Exit status 0 means the pass ran to its end, complete or not; 1 means it did not get
// that far.
int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    return fail("usage: qor_replica_pull_host <library folder> <home port> [<die past bytes>]");
  }
  const fs::path folder = argv[1];
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[2]));
  const std::optional<std::uintmax_t> die_past =
      argc == 4 ? std::optional<std::uintmax_t>(std::stoull(argv[3])) : std::nullopt;
  auto clock = qor_clock::SystemClock::shared();

  // The test's process builds a family of its own, and the two share only the folder and the port.
  // The ids and keys must therefore come out the same in both for the home to be found and the
  // Mirror known.
  TestFamily family;
  const auto me = TestFamily::id(family.mirror);
  const auto home = TestFamily::id(family.home);
  const qor_library::qordir::QorPaths paths{folder};
  std::error_code ec;
  fs::create_directories(paths.root, ec);
  // A second run on the same folder keeps the family.json of the first and goes on with the
  // library and part files left there.
  if (!fs::exists(paths.family_json)) {
    const auto sfs = qor_files::SafeFs::make(clock);
    if (!sfs.write_json(paths.family_json, family_json(me))) return fail("family.json");
  }
  qor_library::core::LibraryConfig config;
  config.photo_folder = folder;
  config.engine_version = "test";
  config.clock = clock;
  config.space = std::make_shared<AmpleSpace>();
  config.host = "test-host";
  config.device = me;
  config.known = true;
  auto opened = qor_library::core::Library::open_with(std::move(config), {}, false);
  if (!opened) return fail("the library did not open: " + opened.error().debug());
  const auto library = opened->library;

  // Declared ahead of the thread that reads it by reference, and atomic because main sets it while
  // that thread runs.
  std::atomic<bool> ended{false};
  std::thread watch;
  if (die_past) {
    // SIGKILL cannot be caught, so no destructor or shutdown runs and the part file stays as it
    // was. The size should lie well below the file's, as 1 MiB does for a 12 MiB file: a file that
    // is finished between two looks is never seen past it.
    watch = std::thread([&] {
      while (!ended) {
        if (part_past(paths.incoming, *die_past)) ::raise(SIGKILL);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }

  qor_async::Runtime rt{{.workers = 4}};
  // The coroutine reaches its captures through this lambda object, so the lambda and main's locals
  // must outlive it. wait_blocking below holds main until it has ended.
  auto pass = [&]() -> qor_async::asio::awaitable<std::string> {
    // The handler table is empty: this node only dials and serves nothing itself.
    auto starting = qor_net::node::Node::start_with(
        qor_net::testfamily::loopback_node("Mirror"), {}, family.mirror_keys,
        qor_net::shared::SharedRecord{family.record_for(me)}, clock);
    auto node = co_await std::move(starting);
    if (!node) co_return "the node did not start";
    const qor_quic::SocketAddr at(qor_async::asio::ip::make_address("127.0.0.1"), port);
    // Dialling names the home by its device id alone, so its address has to be in the node's book
    // first.
    node->ctx()->addresses.learn(home, qor_net::endpoint::to_book(at), 2, clock->wall_ms());
    auto dialling = qor_net::session::dial(*node->ctx(), home, qor_net::codes::Alpn::replica);
    auto session = co_await std::move(dialling);
    if (!session) co_return "no session with the home";
    qor_transfer::replica::PullOptions options;
    options.mirror = qor_roles::computer_plan::changes::ComputerMirror::make(library, clock);
    auto pulling = qor_transfer::replica::pull_with(std::move(*session), std::move(options),
                                                    library, clock, nullptr);
    auto report = co_await std::move(pulling);
    // The node is shut down before the report is looked at, so this happens after a failed pass
    // too.
    auto stopping = node->shutdown_within(std::chrono::seconds(10));
    (void)co_await std::move(stopping);
    if (!report) co_return "the pass failed: " + report.error().message();
    co_return report->complete ? "complete" : "incomplete";
  };
  auto pulled = rt.spawn(pass()).wait_blocking();
  // Set before the join, since the watcher's loop ends on nothing else. The join comes ahead of
  // both returns below, because destroying a std::thread that is still joinable terminates the
  // process.
  ended = true;
  if (watch.joinable()) watch.join();
  if (!pulled) return fail("the pass's task failed");
  std::printf("%s\n", pulled->c_str());
  std::fflush(stdout);
  // An incomplete pass also exits with 0, so a caller has to read the printed word to tell the two
  // apart. Other texts, such as a failed dial, are printed as well but exit with 1.
  return *pulled == "complete" || *pulled == "incomplete" ? 0 : 1;
}
