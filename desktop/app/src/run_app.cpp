/*
 * Carries the desktop program from its arguments to its exit code. main settles what needs no
 * window, such as a signal to a running copy or the removal of the autostart entry, and passes the
 * rest to run_app. There the order matters: the single copy is claimed and its socket listens
 * first, then come the engine, GTK, the shell and the loop. Signals that arrive early are replayed
 * once the shell exists. After the loop the engine is stopped before the socket and the runtime
 * go.
 */
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "context.hpp"
#include "gtk_loop.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/oneshot.hpp"
#include "qor/async/runtime.hpp"
#include "qor/desktop/app/entry.hpp"
#include "qor/desktop/autostart/apply.hpp"
#include "qor/desktop/autostart/trash.hpp"
#include "qor/desktop/instance/early_signals.hpp"
#include "qor/desktop/instance/instance.hpp"
#include "qor/desktop/shell/descriptor.hpp"
#include "qor/desktop/shell/rules.hpp"
#include "qor/desktop/shell/shell.hpp"
#include "qor/engine/host/end_signals.hpp"
#include "qor/engine/host/engine_host.hpp"
#include "qor/engine/host/process_end.hpp"
#include "qor/engine/host/shell.hpp"
#include "qor/engine/host/startup_trace.hpp"
#include "qor/engine/start/engine.hpp"
#include "qor/state/engine/relay_setting.hpp"
#include "qor/state/engine/start_with_computer.hpp"
#include "qor/text/utf8.hpp"

namespace qor_desktop {

namespace fs = std::filesystem;
using qor_engine::host::shell_line;

namespace {

// An unset variable gives none, a set but empty one gives an empty string; the folder lookups drop
// the latter because it is not an absolute path.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

std::optional<std::string> passwd_home() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry, and then leaves found null. The strings
  // in pw point into buf, so the home is copied out before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(pw.pw_dir);
}

// The base folder without the program's own name in it. It does not ask the password database;
// run_app adds that step where it needs it.
std::optional<fs::path> data_home() {
  if (auto x = env("XDG_DATA_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x);
  if (auto h = env("HOME"); h && fs::path(*h).is_absolute())
    return fs::path(*h) / ".local" / "share";
  return std::nullopt;
}

std::expected<std::string, std::string> executable() {
  std::error_code ec;
  // The link leads to the binary that is running, whatever name or path it was started by.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the program's own path is unknown: " + ec.message());
  return p.string();
}

// Built at the first call and kept, so the executable's path, or the failure to find it, is looked
// up once for this object.
autostart::StartAtSignIn& start_at_sign_in() {
  static autostart::StartAtSignIn s(
      autostart::autostart_folder(autostart::AutostartEnv::from_process()), executable());
  return s;
}

void failure_line(std::string_view what, std::string_view why) {
  shell_line(fmt::format("{}: {}", what, why));
}

std::uint64_t since_start_ms(const qor_clock::Clock& clock) {
  return clock.monotonic().millis_since(qor_clock::MonoTime::zero());
}

int remove_entry() {
  auto r = start_at_sign_in().remove_autostart();
  if (r) return 0;
  failure_line("could not remove the start-at-sign-in entry",
               autostart::AutostartError(r.error()).message());
  return 6;
}

}  // namespace

int main(int argc, char** argv) {
  // The first reading fixes the clock's monotonic zero for the start-up trace.
  auto clock = qor_clock::SystemClock::shared();
  (void)clock->monotonic();
  qor_engine::startup_trace::mark(*clock, "main was entered");

  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Taken out before the command is parsed: "--relay URL" leaves an empty list, which means a
  // plain run.
  auto relay = take_relay_options(args);
  if (!relay) {
    shell_line(relay.error());
    return 2;
  }
  auto command = parse_command(args);
  if (!command) {
    shell_line(command.error());
    return 2;
  }
  // Even --autostart is refused next to a relay, so a relay can only be given at a plain start.
  if (*relay && *command != Command::run) {
    shell_line("--relay goes with no other option");
    return 2;
  }
  // Kept before the start: a copy that runs already takes it at its next.
  if (*relay) {
    const auto app_data = app_data_folder(env("XDG_DATA_HOME"), env("HOME"), passwd_home());
    if (!app_data) {
      shell_line("this user has no home folder: nowhere to keep the app's data");
      return 5;
    }
    const qor_state::relay_setting::RelaySetting setting{(*relay)->url, (*relay)->anchors};
    if (auto kept =
            qor_state::relay_setting::write(qor_files::SafeFs::make(clock), *app_data, setting);
        !kept) {
      failure_line("could not keep the relay setting", kept.error().message());
      return 5;
    }
  }
  switch (*command) {
    case Command::show:
    case Command::quit: {
      auto sent = instance::imp::signal(*command == Command::quit);
      if (!sent) {
        failure_line("could not reach the running copy", sent.error().message());
        return 1;
      }
      // A call that worked but reached no running copy gives 1 too, without a line of text.
      return *sent ? 0 : 1;
    }
    case Command::remove_autostart: return remove_entry();
    case Command::autostart: {
      auto exe = executable();
      // A sign-in start of a copy that lies in the trash removes its own entry and ends with 0
      // instead of starting. When the program's path is unknown this check is passed over and the
      // start goes on.
      if (exe && autostart::in_trash(*exe, ::getuid(), data_home())) {
        auto r = start_at_sign_in().remove_autostart_of_trashed_copy();
        if (r) return 0;
        failure_line("could not remove the start-at-sign-in entry", r.error());
        return 6;
      }
      return run_app(true);
    }
    case Command::run: break;
  }
  return run_app(false);
}

int run_app(bool autostart_start) {
  auto clock = qor_clock::SystemClock::shared();
  const auto place_env = instance::imp::PlaceEnv::from_process();
  const auto place = instance::imp::runtime_place(place_env);
  auto taken = instance::imp::take(place, place_env.uid);
  if (!taken) {
    failure_line("single-instance check failed", taken.error().message());
    return 5;
  }
  if (taken->another_runs()) {
    // A second start by hand asks the running copy to show its window; one at sign-in stays quiet.
    // Both end with 0, even when the request fails.
    if (!autostart_start) {
      if (auto s = instance::imp::signal_with(place, place_env.uid, false); !s) {
        failure_line("could not reach the running copy", s.error().message());
      }
    }
    return 0;
  }
  qor_engine::startup_trace::mark(*clock, "the single-copy check was done");

  // Everything below lives to the end of the process, which ends through
  // `end_now` without running destructors under a live listener thread.
  auto* runtime = new qor_async::Runtime({.workers = 2});
  // A watchdog that ends a slow quit skips `delete held`; the socket file
  // must go all the same, or the next start meets a file nobody serves.
  auto end = std::make_shared<qor_engine::host::ProcessEnd>(
      clock, [sock = taken->instance->socket_path()](int code) {
        ::unlink(sock.c_str());
        qor_engine::host::end_now(code);
      });
  auto loop = std::make_shared<GtkLoop>(end);
  // Raised only after host is filled and the shell is set. It is atomic because the listener's
  // thread may ask for it while this thread is still starting.
  static std::atomic<bool> app_set{false};
  static std::shared_ptr<qor_engine::host::EngineHost> host;
  auto* early = new shell::EarlySignals({
      .start_quit_deadline = [end] { end->start_quit_deadline(); },
      .quit = [runtime, loop,
               end] { runtime->spawn(qor_engine::host::quit(host, loop, end)).detach(); },
      .show = [] { shell::request_window(); },
      .app_set = [] { return app_set.load(); },
  });
  // Freed by hand from here on: end_now runs no destructors, so the paths below delete it first,
  // which also removes the socket file.
  auto* held = taken->instance.release();
  try {
    // Listening starts before the slow work, so a second start during it finds this copy and its
    // signal is kept for the replay.
    held->listen([early](instance::Signal s) { early->on_signal(s); }, clock);
  } catch (const std::system_error& e) {
    failure_line("could not listen for a second start", e.what());
    return 5;
  }
  if (std::string why; !run_on_context_thread(build_app_context, why)) {
    failure_line("the generated application context panicked during creation", why);
    delete held;
    qor_engine::host::end_now(101);
  }
  qor_engine::startup_trace::mark(*clock, "the app's context was made");
  // Set before GtkLoop::init, because GDK derives the window class from the program name when it
  // starts.
  g_set_prgname(std::string(shell::kAppFolder).c_str());
  g_set_application_name(std::string(shell::kTitle).c_str());
  (void)clock->monotonic();
  qor_engine::startup_trace::mark(*clock, "the second-start socket listens");

  const auto app_data = app_data_folder(env("XDG_DATA_HOME"), env("HOME"), passwd_home());
  if (!app_data) {
    shell_line("this user has no home folder: nowhere to keep the app's data");
    delete held;
    qor_engine::host::end_now(5);
  }

  // Made before the engine starts; the task that acts on these signals is spawned only when the
  // shell is ready.
  auto signals = qor_engine::end_signal::EndSignals::make(runtime->executor());
  if (!signals) {
    failure_line("could not listen for the end-of-session signals", signals.error().message());
    delete held;
    qor_engine::host::end_now(5);
  }

  qor_engine::StartOptions options;
  // A name that is not valid UTF-8 is passed over and the option keeps its default.
  if (auto name = env("COMPUTERNAME"); name && qor_text::is_valid_utf8(*name))
    options.computer_name = *name;
  options.app_data = *app_data;
  options.keys_folder = *app_data / "keys";
  options.page_origin = std::string(kPageOrigin);

  qor_applog::info("qor_desktop", "the engine is being started",
                   {qor_applog::num("since_start_ms", since_start_ms(*clock))});
  // Read once here and applied after the tray is made.
  const bool start_with_computer = qor_state::start_with_computer::read(*app_data);
  std::optional<shell::WipedText> descriptor;
  auto started = qor_engine::Engine::start(clock, options, runtime->executor());
  // A failed engine start does not end the program: a host without an engine takes its place, and
  // the window opens even at a sign-in start.
  if (started) {
    qor_applog::info("qor_desktop", "the engine started",
                     {qor_applog::num("since_start_ms", since_start_ms(*clock))});
    started->on_camera_prompt([] { shell::request_window(); });
    // The engine takes a throw as the refusal: the settings route then
    // answers 500 and keeps the old value.
    started->on_start_with_computer([](bool on) {
      if (auto r = start_at_sign_in().apply_start_with_computer(on); !r) {
        failure_line("start at sign-in not changed", r.error());
        throw std::runtime_error(r.error());
      }
    });
    const auto& secrets = started->interface().secrets();
    // Must come before the engine is moved into run_until below, since the address and the secrets
    // are read from it.
    descriptor = shell::descriptor_script(kPageOrigin, started->interface().base(),
                                          secrets->api.expose(), secrets->media.expose());
    // The host keeps the sending end; using it is how the engine's running task is told to stop.
    auto [stop_tx, stop_rx] = qor_async::oneshot::channel<std::monostate>();
    host = std::make_shared<qor_engine::host::EngineHost>(
        clock, std::move(stop_tx),
        runtime->spawn(std::move(*started).run_until(std::move(stop_rx))));
  } else {
    qor_applog::error("qor_desktop",
                      "the engine did not start: " + std::string(started.error().message()));
    shell_line(started.error().message());
    host = std::make_shared<qor_engine::host::EngineHost>(clock);
  }
  qor_engine::startup_trace::flush();
  qor_engine::startup_trace::log_since_start(*clock,
                                             "the engine host is ready; the app is being built");

  // The engine may already run by now, so a missing display has to stop it before the process
  // ends.
  if (!GtkLoop::init()) {
    shell_line("the app could not start: no display to show it on");
    (void)runtime->block_on(
        host->stop_logged(qor_engine::host::kLoopEndedReason, qor_engine::host::kEndStopLimit));
    delete held;
    qor_engine::host::end_now(5);
  }
  qor_engine::startup_trace::log_since_start(*clock, "the app was built; the loop starts");
  // The set-up: the tray, start at sign-in, the window (not at a sign-in
  // start with a running engine: the program then lives in the tray), the
  // end signals, then the signals that came while starting.
  qor_engine::startup_trace::log_since_start(*clock, "the setup began");
  // Unlike data_home alone, this falls back to the password database, so the shell has a folder
  // even when HOME is not set.
  const auto shell_data = data_home().or_else([] {
    return passwd_home().transform(
        [](const std::string& h) { return fs::path(h) / ".local" / "share"; });
  });
  auto* app = new shell::Shell({
      .clock = clock,
      .data_folder = shell_data.transform([](const fs::path& p) { return p / shell::kAppFolder; }),
      .descriptor = std::move(descriptor),
      .quit = [runtime, loop,
               end] { runtime->spawn(qor_engine::host::quit(host, loop, end)).detach(); },
      // No login-item service here: the entry is ours to keep, never
      // hidden from us.
      .startup_line = [] { return std::optional<std::string>("hidden"); },
  });
  // The shell is registered before app_set is raised; the other way round, a signal could ask for
  // a window with no shell there to open it.
  shell::set_app(app);
  app_set.store(true);
  // Ends the process instead of returning, so the code after each check can rely on the step
  // having worked.
  auto setup_failed = [&](const std::string& why) {
    failure_line("the app could not start", why);
    (void)runtime->block_on(
        host->stop_logged(qor_engine::host::kLoopEndedReason, qor_engine::host::kEndStopLimit));
    delete held;
    qor_engine::host::end_now(5);
  };
  if (auto tray = app->build_tray(); !tray) setup_failed(tray.error());
  qor_engine::startup_trace::log_since_start(*clock, "the tray was made");
  start_at_sign_in().register_autostart(start_with_computer);
  qor_engine::startup_trace::log_since_start(*clock, "the start at sign-in was checked");
  // At sign-in with a running engine only the tray appears; with a failed engine the window opens
  // so that the user can see it.
  if (!autostart_start || host->engine_did_not_start()) {
    if (auto window = app->open_window(); !window) setup_failed(window.error());
  }
  runtime->spawn(qor_engine::host::stop_for_signal(host, loop, end, std::move(*signals))).detach();
  // Comes last in the set-up, so a quit or show received during the start meets the tray, the
  // shell and the host in place.
  early->replay();

  const int code = loop->run();
  // Saved before the engine's stop, which can take up to its limit.
  app->save_place();
  // The loop ended, by a quit or by the session ending: an engine still
  // running gets its stop, and a process that hangs after that is ended by
  // the watchdog.
  (void)runtime->block_on(
      host->stop_logged(qor_engine::host::kLoopEndedReason, qor_engine::host::kEndStopLimit));
  // A quit that already set its deadline keeps it; otherwise the grace period starts here and
  // covers the rest of the shutdown.
  if (!end->quit_at()) end->end_after_grace(qor_engine::host::kEndGrace);
  delete held;  // the socket file goes with it
  runtime->shutdown(std::chrono::milliseconds(1'000));
  // An exit status carries only eight bits, so 256 would read as 0, a normal end. A code outside 0
  // to 255 becomes 5 instead.
  qor_engine::host::end_now(code >= 0 && code <= 255 ? code : 5);
}

}  // namespace qor_desktop
