// qor-api-test-host: a real library over a folder of real photo files,
// served by the headless engine host, for tests that speak to the API with
// curl. The folder's person folder "Sam" is scanned once at start; the
// engine then serves it until SIGTERM, with its descriptor (base URL and
// tokens, mode 0600) in the descriptor folder. A real family record in
// which this computer is the Photo home takes the album changes.
// `--trash-pause-ms` holds each move to the system Trash for that long after
// the file went, so that a test can kill the host between a move and its
// index write. `--node photo_home|mirror|viewer` puts the node's parts of
// that computer of the family in place, as a running node would, so that
// the family's routes answer as that computer's.
//
//   qor-api-test-host --library DIR --descriptor-dir DIR [--viewer] [--trash-pause-ms N]
//                     [--node ROLE]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_family.hpp"
#include "family_parts.hpp"
#include "qor/engine/headless/headless.hpp"
#include "qor/files/trash/trash.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace {

namespace fs = std::filesystem;
using qor_library::core::Library;

// The system Trash, slowed after each move.
class PausedTrash final : public qor_files::trash::Trash {
 public:
  explicit PausedTrash(std::chrono::milliseconds pause) : pause_(pause) {}
  std::string describe() const override { return "PausedTrash"; }
  bool available(const fs::path& folder) const override { return system_->available(folder); }
  std::expected<qor_files::trash::Moved, qor_files::SystemError> move_to_trash(
      const fs::path& path) const override {
    auto moved = system_->move_to_trash(path);
    std::this_thread::sleep_for(pause_);
    return moved;
  }

 private:
  std::chrono::milliseconds pause_;
  std::shared_ptr<const qor_files::trash::Trash> system_ = qor_files::trash::SystemTrash::shared();
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "qor-api-test-host: %s\n", what.c_str());
  std::exit(2);
}

Library open_library(const fs::path& folder, bool viewer, std::chrono::milliseconds trash_pause,
                     const qor_clock::SharedClock& clock) {
  qor_record::ids::DeviceId me;
  me.bytes.fill(1);
  qor_library::qordir::QorPaths paths{folder};
  fs::create_directories(paths.root);
  auto f = qor_library::core::bench::bench_family(me);
  if (viewer) f.role = "viewer";
  auto sfs = qor_files::SafeFs::make(clock);
  if (!sfs.write_json(paths.family_json, f)) fail("could not write family.json");

  qor_library::core::LibraryConfig c;
  c.photo_folder = folder;
  c.engine_version = "test-host";
  c.clock = clock;
  c.host = "test-host";
  c.device = me;
  c.known = true;
  if (trash_pause.count() > 0) c.trash = std::make_shared<PausedTrash>(trash_pause);
  qor_library::owners::FolderInputs inputs;
  qor_record::ids::PersonId sam;
  sam.bytes.fill(7);
  inputs.persons = {{sam, "Sam", {1, 0, std::vector<std::uint8_t>(32, 0)}}};
  auto opened = Library::open_with(std::move(c), inputs, false);
  if (!opened) fail("could not open the library: " + opened.error().debug());
  auto scanned = opened->library.scan(qor_library::scan::Scope::all());
  if (!scanned) fail("the scan failed: " + scanned.error().debug());
  return std::move(opened->library);
}

// The family's computer of a role word.
qor_record::ids::DeviceId member_of(const qor_net::testfamily::TestFamily& family,
                                    std::string_view role) {
  using qor_net::testfamily::TestFamily;
  if (role == "photo_home") return TestFamily::id(family.home);
  if (role == "mirror") return TestFamily::id(family.mirror);
  if (role == "viewer") return TestFamily::id(family.viewer);
  fail("--node takes photo_home, mirror or viewer");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::optional<fs::path> folder;
  std::vector<std::string_view> rest;
  bool viewer = false;
  std::optional<std::string_view> node_role;
  std::chrono::milliseconds trash_pause{0};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--library" && i + 1 < args.size()) {
      folder = fs::path(args[++i]);
    } else if (args[i] == "--viewer") {
      viewer = true;
    } else if (args[i] == "--node" && i + 1 < args.size()) {
      node_role = args[++i];
    } else if (args[i] == "--trash-pause-ms" && i + 1 < args.size()) {
      trash_pause = std::chrono::milliseconds(std::atoi(std::string(args[++i]).c_str()));
    } else {
      rest.push_back(args[i]);
    }
  }
  if (!folder)
    fail(
        "usage: qor-api-test-host --library DIR --descriptor-dir DIR [--viewer] [--trash-pause-ms "
        "N] [--node photo_home|mirror|viewer]");
  auto options = qor_engine::headless::parse_args(rest);
  if (!options) fail(options.error());

  auto clock = qor_clock::SystemClock::shared();
  Library library = open_library(*folder, viewer, trash_pause, clock);
  qor_engine::StartParts parts;
  auto family = std::make_shared<qor_net::testfamily::TestFamily>();
  const auto home = qor_net::testfamily::TestFamily::id(family->home);
  qor_net::shared::SharedRecord record(family->record_for(home));
  std::optional<qor_state::NodeParts> node;
  if (node_role) {
    const auto id = member_of(*family, *node_role);
    node = qor_state::NodeParts{std::make_shared<qor_state::testing::IdleRelay>(),
                                qor_net::shared::SharedRecord(family->record_for(id)), id, nullptr};
  }
  parts.make_state = [library, family, record, node](qor_engine::EngineStateConfig config) {
    auto made = qor_state::EngineState::maker()(std::move(config));
    if (auto state = made->api_state()) {
      state->set_library(library);
      state->set_node_family(qor_state::camera::NodeFamily{record, family->home_keys});
      if (node) state->set_node(*node);
    }
    return made;
  };
  qor_engine::headless::run(clock, *options, std::move(parts));
}
