// The tests' stand-in for the headless engine: a Photo home's node of the
// tests' family serving "qor/backup/1" for one library folder on a port of
// 127.0.0.1, until it is killed. A test restarts it on the same folder and
// port after each SIGKILL.
//
//   qor_backup_test_host <library folder> <port>
//
// Prints "ready" on its own line once the node listens.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "qor/async/runtime.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/transfer/backup/handler.hpp"

namespace {

namespace fs = std::filesystem;
using qor_net::testfamily::TestFamily;

// Room to spare whatever the machine's disk holds, as in the tests.
class AmpleSpace final : public qor_library::diskguard::SpaceSource {
 public:
  std::string debug() const override { return "AmpleSpace"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    return qor_library::diskguard::Space{1ull << 42, 1ull << 41};
  }
};

qor_library::qordir::FamilyJson family_json(const qor_record::ids::DeviceId& home) {
  qor_library::qordir::FamilyJson f;
  f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
  f.genesis = "9f2c";
  f.root_key = "rk-1";
  f.family_name = "Family";
  f.device = home.text();
  f.role = "photo_home";
  f.folder_instance = "0123456789abcdef0fedcba987654321";
  f.created_ms = 1'780'000'000'000;
  f.key_ref = nullptr;
  f.fs = "ext4";
  f.album_folders = "none";
  f.app_version = "0.1.0";
  f.written_ms = 1'780'000'000'500;
  return f;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "qor_backup_test_host: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: qor_backup_test_host <library folder> <port>");
  const fs::path folder = argv[1];
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[2]));
  auto clock = qor_clock::SystemClock::shared();

  TestFamily family;
  const auto home = TestFamily::id(family.home);
  const qor_library::qordir::QorPaths paths{folder};
  std::error_code ec;
  fs::create_directories(paths.root, ec);
  if (!fs::exists(paths.family_json)) {
    const auto sfs = qor_files::SafeFs::make(clock);
    if (!sfs.write_json(paths.family_json, family_json(home))) return fail("family.json");
  }
  qor_library::core::LibraryConfig config;
  config.photo_folder = folder;
  config.engine_version = "test";
  config.clock = clock;
  config.space = std::make_shared<AmpleSpace>();
  config.host = "test-host";
  config.device = home;
  config.known = true;
  auto opened = qor_library::core::Library::open_with(std::move(config), {}, false);
  if (!opened) return fail("the library did not open: " + opened.error().debug());

  qor_async::Runtime rt{{.workers = 4}};
  auto handler = std::make_shared<qor_transfer::backup::BackupHandler>(
      qor_transfer::backup::BackupHandler::make(opened->library, clock));
  auto net = qor_net::node::NetConfig::computer(1, "Photo home");
  net.ipv4 = {127, 0, 0, 1};
  net.port = port;
  net.tries = 1;
  net.ipv6 = false;
  qor_net::node::Handlers handlers{{qor_net::codes::Alpn::backup, handler}};
  auto started = rt.spawn(qor_net::node::Node::start_with(
                              std::move(net), std::move(handlers), family.home_keys,
                              qor_net::shared::SharedRecord{family.record_for(home)}, clock))
                     .wait_blocking();
  if (!started || !*started) return fail("the node did not start");
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
