// The program's window with its built-in page and a real engine, on a
// virtual display: the sign-in switch of Settings, flipped in the page,
// writes the start-at-sign-in entry and removes it again.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "display.hpp"
#include "qor/async/oneshot.hpp"
#include "qor/async/runtime.hpp"
#include "qor/clock/clock.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/desktop/app/entry.hpp"
#include "qor/desktop/autostart/apply.hpp"
#include "qor/desktop/shell/descriptor.hpp"
#include "qor/desktop/shell/rules.hpp"
#include "qor/desktop/shell/shell.hpp"
#include "qor/engine/start/engine.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "webview_js.hpp"

extern "C" const char* __lsan_default_suppressions() { return qor_desktop::test::kWebViewLeaks; }

namespace {

namespace fs = std::filesystem;
// Waits for the page and the engine; generous, for a loaded machine.
constexpr int kWait = 60'000;
namespace autostart = qor_desktop::autostart;
using qor_desktop::test::pump_for;
using qor_desktop::test::pump_until;

// The value of `body` run in the page as JSON, or the error's text after
// "error: ".
std::string js(WebKitWebView* view, const std::string& body) {
  auto r = qor_desktop::test::js(view, body, kWait);
  return r.value.value_or("error: " + r.error);
}

class WindowSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto why = qor_desktop::test::start_display();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    shell.reset();
    pump_for(100);
    if (stop) (void)stop->send(std::monostate{});
    runtime.shutdown(std::chrono::seconds(10));
  }

  qor_testkit::TempDir tmp;
  qor_async::Runtime runtime{{.workers = 2}};
  std::optional<qor_async::oneshot::Sender<std::monostate>> stop;
  std::unique_ptr<qor_desktop::shell::Shell> shell;
  // Outlives the engine that calls it: TearDown stops the engine first.
  std::optional<autostart::StartAtSignIn> sign_in;
};

TEST_F(WindowSwitch, TheSettingsSwitchWritesAndRemovesTheSignInEntry) {
  const fs::path app = tmp.path() / "app";
  const fs::path folder = tmp.path() / "config" / "autostart";
  sign_in.emplace(folder, std::string("/opt/Quorrel Test/quorrel"));

  qor_engine::StartOptions options;
  options.app_data = app;
  options.keys_folder = app / "keys";
  options.page_origin = std::string(qor_desktop::kPageOrigin);
  options.use_system_key_store = false;
  options.camera_watch = false;
  options.computer_name = "Test computer";
  // The peer node on loopback, on a port the system picks.
  options.node.bind_ipv4 = 0x7f000001;
  options.node.port = 0;
  options.node.further_ports = 0;
  options.node.node_switch = false;
  auto started =
      qor_engine::Engine::start(qor_clock::SystemClock::shared(), options, runtime.executor());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // As the program does: a refused change answers 500 and keeps the value.
  started->on_start_with_computer([this](bool on) {
    if (auto r = sign_in->apply_start_with_computer(on); !r) throw std::runtime_error(r.error());
  });
  const auto& secrets = started->interface().secrets();
  auto descriptor =
      qor_desktop::shell::descriptor_script(qor_desktop::kPageOrigin, started->interface().base(),
                                            secrets->api.expose(), secrets->media.expose());
  auto [tx, rx] = qor_async::oneshot::channel<std::monostate>();
  stop.emplace(std::move(tx));
  auto task = runtime.spawn(std::move(*started).run_until(std::move(rx)));
  task.detach();

  shell = std::make_unique<qor_desktop::shell::Shell>(qor_desktop::shell::ShellOptions{
      .clock = qor_clock::ManualClock::shared(),
      .data_folder = tmp.path() / qor_desktop::shell::kAppFolder,
      .descriptor = std::move(descriptor),
      .quit = [] {},
      .startup_line = [] { return std::optional<std::string>("hidden"); },
      .opener = (tmp.path() / "no-opener").string(),
  });
  ASSERT_TRUE(shell->open_window());
  ASSERT_TRUE(pump_until([&] { return shell->page_drawn(); }, kWait)) << "the page did not draw";
  WebKitWebView* view = shell->web_view();

  // A family made through the engine the page talks to, with the page's
  // own descriptor; then the page starts again on it.
  const fs::path photos = tmp.path() / "photos";
  fs::create_directories(photos);
  const std::string made = js(view, fmt::format(R"(
    const d = window.__QOR_ENGINE__;
    const call = async (path, body) => {{
      const r = await fetch(d.base + path, {{method: "POST", body: JSON.stringify(body),
        headers: {{Authorization: "Bearer " + d.token, "Content-Type": "application/json"}}}});
      return r.status;
    }};
    return [await call("/setup/create", {{family_name: "Carter", your_name: "Ada", folder: {}}}),
            await call("/setup/recovery-words/later", {{}}), await call("/setup/finish", {{}})];)",
                                                nlohmann::json(photos.string()).dump()));
  ASSERT_EQ(made, "[200,200,200]");
  (void)js(view, "location.reload(); return 0;");
  const auto until_page = [&](const std::string& expr) {
    return pump_until([&] { return js(view, "return " + expr + ";") == "true"; }, kWait);
  };
  ASSERT_TRUE(until_page(R"(!!document.querySelector('nav[aria-label="Main menu"]'))"));
  (void)js(view, R"(
    [...document.querySelectorAll(".nav")].find((e) => e.textContent.includes("Settings")).click();
    return 0;)");
  const std::string box = "document.querySelector('#start-with-computer')";
  ASSERT_TRUE(until_page("!!" + box + " && !" + box + ".disabled"));

  const fs::path entry = folder / (std::string(autostart::entry_name()) + ".desktop");
  // The box starts as the saved setting says; the flips write the entry and
  // then remove the one written.
  const bool was_on = js(view, "return " + box + ".checked;") == "true";
  const std::vector<bool> flips =
      was_on ? std::vector<bool>{false, true, false} : std::vector<bool>{true, false};
  for (const bool on : flips) {
    (void)js(view, "return " + box + ".click(), 0;");
    ASSERT_TRUE(until_page("!" + box + ".disabled")) << on;
    EXPECT_EQ(js(view, "return " + box + ".checked;"), on ? "true" : "false");
    EXPECT_EQ(fs::exists(entry), on);
    if (on && qor_testkit::have_tool("/usr/bin/desktop-file-validate")) {
      const auto checked =
          qor_testkit::run_command("/usr/bin/desktop-file-validate '" + entry.string() + "' 2>&1");
      EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
  }
}

}  // namespace
