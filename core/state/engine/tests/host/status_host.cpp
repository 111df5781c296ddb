// qor-api-status-host: the headless engine host over a real library and a
// real family record in which this computer is the Photo home and one
// iPhone is a member, for tests that watch the status and the busy marker
// from outside. SIGUSR1 opens a backup session of the phone, SIGUSR2 ends
// it; the engine runs until SIGTERM.
//
//   qor-api-status-host --library DIR --descriptor-dir DIR [--app-data DIR]

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "family_parts.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/engine/headless/headless.hpp"
#include "qor/library/core/create.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace {

namespace fs = std::filesystem;
using qor_library::core::Library;
using qor_net::testfamily::TestFamily;
using qor_state::testing::IdleRelay;
using qor_state::testing::photo_home_family;
namespace ev = qor_transfer::backup;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "qor-api-status-host: %s\n", what.c_str());
  std::exit(2);
}

// Set up by the first run, opened again by a later one.
Library open_library(const fs::path& folder, const qor_record::ids::DeviceId& me,
                     const qor_clock::SharedClock& clock) {
  qor_library::core::LibraryConfig c;
  c.photo_folder = folder;
  c.engine_version = "status-host";
  c.clock = clock;
  c.host = "status-host";
  c.device = me;
  std::optional<Library> library;
  if (!fs::exists(folder / ".qor")) {
    auto made = Library::create(std::move(c), photo_home_family(), {});
    if (!made) fail("could not set up the library: " + made.error().debug());
    library.emplace(std::move(made->library));
  } else {
    c.known = true;
    auto opened = Library::open_with(std::move(c), {}, false);
    if (!opened) fail("could not open the library: " + opened.error().debug());
    library.emplace(std::move(opened->library));
  }
  auto scanned = library->scan(qor_library::scan::Scope::all());
  if (!scanned) fail("the scan failed: " + scanned.error().debug());
  return std::move(*library);
}

struct Live {
  std::shared_ptr<qor_state::EngineState> state;
  qor_transfer::backup::BackupObserver observer;
  qor_record::ids::DeviceId phone{};
};

// SIGUSR1 and SIGUSR2, blocked in every thread, are taken here.
void phone_sessions(std::shared_ptr<std::atomic<Live*>> live) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  std::uint64_t session = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    Live* l = live->load();
    if (l == nullptr) continue;
    if (sig == SIGUSR1) {
      ++session;
      (*l->observer)(ev::BackupEvent{l->phone, session, ev::Opened{}});
    } else {
      (*l->observer)(ev::BackupEvent{l->phone, session, ev::Closed{}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::optional<fs::path> folder;
  std::vector<std::string_view> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--library" && i + 1 < args.size()) {
      folder = fs::path(args[++i]);
    } else {
      rest.push_back(args[i]);
    }
  }
  if (!folder)
    fail("usage: qor-api-status-host --library DIR --descriptor-dir DIR [--app-data DIR]");
  auto options = qor_engine::headless::parse_args(rest);
  if (!options) fail(options.error());

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto live = std::make_shared<std::atomic<Live*>>(nullptr);
  std::thread(phone_sessions, live).detach();

  auto clock = qor_clock::SystemClock::shared();
  auto family = std::make_shared<TestFamily>();
  const auto home = TestFamily::id(family->home);
  Library library = open_library(*folder, home, clock);
  qor_state::SharedRecord record(family->record_for(home));

  qor_engine::StartParts parts;
  parts.make_state = [library, family, record, home, live,
                      clock](qor_engine::EngineStateConfig config) {
    auto bus = config.events;
    auto made = qor_state::EngineState::maker()(std::move(config));
    if (auto state = made->api_state()) {
      state->set_library(library);
      state->set_node(qor_state::NodeParts{std::make_shared<IdleRelay>(), record, home, nullptr});
      // Lives to the end of the process, as the engine does.
      live->store(
          new Live{state, state->phones().observer(bus, clock), TestFamily::id(family->phone)});
    }
    return made;
  };
  qor_engine::headless::run(clock, *options, std::move(parts));
}
