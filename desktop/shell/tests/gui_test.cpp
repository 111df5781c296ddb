// The shell on a real virtual display: the window, its web view and page,
// the command bridge, real clicks, the stopped-page recovery, the folder
// dialog, the tray's items and the window's place file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <dirent.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "display.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/desktop/shell/descriptor.hpp"
#include "qor/desktop/shell/rules.hpp"
#include "qor/desktop/shell/shell.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "webview_js.hpp"

// The leak sanitizer looks this function up by its plain C name, so it stands outside the
// namespace.
extern "C" const char* __lsan_default_suppressions() { return qor_desktop::test::kWebViewLeaks; }

namespace {

namespace fs = std::filesystem;
using namespace qor_desktop::shell;
using qor_desktop::test::js;
using qor_desktop::test::pump_for;
using qor_desktop::test::pump_until;

// A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

class GuiShell : public ::testing::Test {
 protected:
  // Each test gets a new shell with a test clock and a temporary data folder. Without a display
  // the tests are skipped, not failed.
  void SetUp() override {
    const auto why = qor_desktop::test::start_display();
    if (!why.empty()) GTEST_SKIP() << why;
    // The capture is shared by the whole process; cleared here, so that the tests can count lines
    // from zero.
    qor_testkit::LogCapture::get().clear();
    shell = std::make_unique<Shell>(ShellOptions{
        .clock = clock,
        .data_folder = tmp.path() / kAppFolder,
        .descriptor = descriptor_script(kOrigin, "http://127.0.0.1:1/api/v1", "tok", "med"),
        .quit = [this] { ++quits; },
        .startup_line = [] { return std::optional<std::string>("hidden"); },
        .opener = (tmp.path() / "no-opener").string(),
    });
  }
  void TearDown() override {
    shell.reset();
    // Lets the main loop run what the shell left queued before the next test starts.
    pump_for(100);
  }
  void open_and_draw() {
    ASSERT_TRUE(shell->open_window());
    ASSERT_TRUE(pump_until([&] { return shell->page_drawn(); })) << "the page did not draw";
  }
  bool loaded() const {
    // Without a window there is no view, and that counts as not loaded.
    auto* v = shell->web_view();
    return v != nullptr && !webkit_web_view_is_loading(v);
  }

  // Members are destroyed from last to first, so the folder and the clock outlive the shell that
  // uses them.
  qor_testkit::TempDir tmp;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::unique_ptr<Shell> shell;
  int quits = 0;
};

TEST_F(GuiShell, AppPageGetsItsDescriptorAndItsCommands) {
  open_and_draw();
  auto& log = qor_testkit::LogCapture::get();
  // The assignment of 1 is meant to fail without an error. The later typeof still says "object",
  // which shows that the page cannot replace its descriptor.
  auto d = js(shell->web_view(), R"(
    const d = Object.getOwnPropertyDescriptor(window, "__QOR_ENGINE__");
    window.__QOR_ENGINE__ = 1;
    return [Object.isFrozen(d.value), d.writable, d.enumerable, d.configurable,
            Object.keys(window).includes("__QOR_ENGINE__"), d.value.base, d.value.token, d.value.media_token,
            typeof window.__QOR_ENGINE__, location.origin, window.isSecureContext];)");
  // Read in the order of the script: frozen, then not writable, not enumerable, not configurable
  // and not listed among the window's keys, then the three values given in SetUp.
  EXPECT_EQ(
      d.value,
      R"([true,false,false,false,false,"http://127.0.0.1:1/api/v1","tok","med","object","qor://localhost",true])")
      << d.error;

  // `message` is pasted in as JavaScript source, so its keys need no quotes. The awaited promise
  // gives a value when the command succeeds and an error when it is refused.
  const auto ask = [&](const std::string& message) {
    return js(shell->web_view(),
              "return await window.webkit.messageHandlers.qor.postMessage(" + message + ");");
  };
  // A page name of the right type that is not known, here with a capital letter, answers false.
  // The number 7 further down has the wrong type and is an error that names the argument.
  EXPECT_EQ(ask(R"({cmd: "open_site_page", args: {page: "Terms"}})").value, "false");
  EXPECT_EQ(ask(R"({cmd: "startup_line"})").value, "\"hidden\"");
  EXPECT_EQ(ask(R"({cmd: "restart_to_update", args: {}})").value, "false");
  // The opener is missing: a site page that may open answers false.
  EXPECT_EQ(ask(R"({cmd: "open_site_page", args: {page: "privacy"}})").value, "false");
  const auto unknown = ask(R"({cmd: "format_disk"})");
  EXPECT_FALSE(unknown.value);
  EXPECT_NE(unknown.error.find("unknown command"), std::string::npos) << unknown.error;
  const auto bad = ask(R"({cmd: "open_site_page", args: {page: 7}})");
  EXPECT_FALSE(bad.value);
  EXPECT_NE(bad.error.find("page"), std::string::npos) << bad.error;
  EXPECT_EQ(ask(R"({cmd: "page_drawn"})").value, "null");
  // open_and_draw has already waited for the page's own report, and the command above made another
  // one. The log still has a single line, since only the first report of a window counts.
  EXPECT_EQ(log.with_message("the page reported its first screen").size(), 1u);
  EXPECT_EQ(
      js(shell->web_view(), "return window.open('qor://localhost/index.html') === null;").value,
      "true");

  // The page is served with its policy; other paths are not there.
  EXPECT_EQ(js(shell->web_view(), "return (await fetch('/nope')).status;").value, "404");
  EXPECT_EQ(js(shell->web_view(), R"(
    const r = await fetch('/index.html');
    return [r.headers.get('content-type'), r.headers.get('content-security-policy').includes("connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*")];)")
                .value,
            R"(["text/html; charset=utf-8",true])");
}

// The first-screen watchdog of the live window, driven by the test clock.
TEST_F(GuiShell, WatchdogCountsVisibleTimeThenReloadsRemakesAndGivesUp) {
  auto& log = qor_testkit::LogCapture::get();
  const auto warned = [&](const char* text) { return log.with_message(text).size(); };
  constexpr auto k15 = "the page has not reported a first screen after 15 s: it is reloaded";
  constexpr auto k30 =
      "the page has not reported a first screen after 30 s: the window is made again";
  constexpr auto k45 =
      "the page has still not reported a first screen after 45 s; nothing more is done";
  // Moves the clock and waits until a watchdog has looked at its window.
  const auto advance = [&](std::chrono::milliseconds d) {
    // Read before the clock moves, or a quick look could be missed. The wait also has to pump,
    // because the watch thread asks the main loop for the window's state.
    const auto looks = shell->watch_looks();
    clock->advance(d);
    return pump_until([&] { return shell->watch_looks() > looks; }, 10'000);
  };
  using std::chrono::milliseconds;
  using namespace std::chrono_literals;

  // Every load is refused, so the page never reports its first screen.
  auto refused = std::make_shared<int>(0);
  shell->set_navigation_rule([refused](std::string_view) {
    ++*refused;
    return false;
  });
  ASSERT_TRUE(shell->open_window());
  GtkWidget* first = shell->window();
  // Once the rule has been asked, the first load is known to have been refused and not merely to
  // be late.
  ASSERT_TRUE(pump_until([&] { return *refused > 0; }));

  // 10 s shown, a minute hidden, 14.5 s shown: the count began again when
  // the window came back.
  ASSERT_TRUE(advance(10s));
  gtk_widget_hide(first);
  // Waits for a look while the window is hidden. Without one the watch would never learn that it
  // was away, and the count would not begin again.
  ASSERT_TRUE(advance(60s));
  gtk_widget_show(first);
  // Carried over, the time shown would be 10 + 14.5 = 24.5 s and the reload would be due. Counted
  // anew it is 14.5 s, and the next half second makes exactly 15.
  ASSERT_TRUE(advance(14'500ms));
  EXPECT_EQ(warned(k15), 0u);
  ASSERT_TRUE(advance(500ms));
  EXPECT_EQ(warned(k15), 1u);

  // 15 s after the reload: the window is made again.
  bool first_gone = false;
  // The signal tells that the old window is gone. Comparing pointers would not do, since a new
  // widget may get the old address.
  g_signal_connect(first, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer p) { *static_cast<bool*>(p) = true; }),
                   &first_gone);
  ASSERT_TRUE(advance(14'500ms));
  EXPECT_EQ(warned(k30), 0u);
  ASSERT_TRUE(advance(500ms));
  // The watch thread polls in real time for the old window to go, so the new one is awaited here
  // by pumping and not by moving the clock.
  ASSERT_TRUE(pump_until([&] { return first_gone && shell->window() != nullptr; }));
  EXPECT_EQ(warned(k30), 1u);

  // The new window gets its last 15 s, then only the warning.
  ASSERT_TRUE(advance(15s));
  EXPECT_EQ(warned(k45), 1u);
  GtkWidget* second = shell->window();
  // Moved directly and not through `advance`: this window's watch has ended, so no further look
  // would come to wait for.
  clock->advance(60s);
  pump_for(300);
  EXPECT_EQ(shell->window(), second);
  EXPECT_EQ(std::make_tuple(warned(k15), warned(k30), warned(k45)), std::make_tuple(1u, 1u, 1u));

  // Once the page may load it reports its first screen: logged once for
  // the window, however often the page says so.
  shell->set_navigation_rule(is_own_page);
  // The earlier loads were refused, so the page has to be asked for again. Its watch has ended,
  // but the report is still taken.
  webkit_web_view_load_uri(shell->web_view(), std::string(kPageUrl).c_str());
  ASSERT_TRUE(pump_until([&] { return shell->page_drawn(); }));
  EXPECT_EQ(js(shell->web_view(),
               "return await window.webkit.messageHandlers.qor.postMessage({cmd: 'page_drawn'});")
                .value,
            "null");
  EXPECT_EQ(warned("the page reported its first screen"), 1u);
}

// A page of another origin, served from 127.0.0.1.
class OtherSite {
 public:
  // Binds to port 0, so the system picks a free port, which is then read back for url(). The
  // thread answers one connection at a time with the same small page, whatever path was asked for.
  OtherSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    // Gets the descriptor by value and uses no member of the object.
    thread_ = std::thread([fd = fd_] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string body = "<!doctype html><title>other</title><p>other</p>";
        // The length is stated and the connection closed after each reply, so the browser knows
        // where the page ends.
        const std::string reply = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: "
            "close\r\n\r\n{}",
            body.size(), body);
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~OtherSite() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above makes the blocked accept fail, which ends the thread's loop; without it
    // this join would wait for ever.
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(GuiShell, OtherOriginsSeeNoDescriptorAndGetNoAnswer) {
  open_and_draw();
  OtherSite site;
  // Lets the other site load, so that what follows tests the bridge and the injected script rather
  // than the navigation rule.
  shell->set_navigation_rule(
      [&](std::string_view url) { return is_own_page(url) || url.starts_with(site.url()); });
  webkit_web_view_load_uri(shell->web_view(), site.url().c_str());
  // The old page counts as loaded too, so the address is compared as well.
  ASSERT_TRUE(pump_until([&] {
    return loaded() && std::string(webkit_web_view_get_uri(shell->web_view())) == site.url();
  }));
  EXPECT_EQ(js(shell->web_view(), "return typeof window.__QOR_ENGINE__;").value, "\"undefined\"");
  // The message handler belongs to the view, so this page can post to it too. The refusal comes
  // from the command handler, which checks the address the view shows.
  const auto r =
      js(shell->web_view(),
         "return await window.webkit.messageHandlers.qor.postMessage({cmd: 'startup_line'});");
  EXPECT_FALSE(r.value);
  EXPECT_NE(r.error.find("may not use"), std::string::npos) << r.error;
}

// The screen position of the centre of the page element `selector`.
std::pair<int, int> centre_of(WebKitWebView* view, const std::string& selector) {
  // The rectangle is relative to the page's visible area; half the width and height are added to
  // reach the middle.
  const auto r = js(view, "const b = document.querySelector('" + selector +
                              "').getBoundingClientRect(); return [Math.round(b.x + b.width / 2), "
                              "Math.round(b.y + b.height / 2)];");
  int x = 0, y = 0;
  // When the script gives no value the point falls back to 0,0, the view's own corner.
  std::sscanf(r.value.value_or("[0,0]").c_str(), "[%d,%d]", &x, &y);
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
  GtkAllocation alloc;
  gtk_widget_get_allocation(GTK_WIDGET(view), &alloc);
  // No scale factor is applied, so page pixels and screen pixels are taken to be the same size.
  return {ox + alloc.x + x, oy + alloc.y + y};
}

// Sends real pointer events through the X server, unlike a click made by script. Button 1 is the
// left one and 3 the right one. The shell sees the click only when the loop is pumped afterwards.
void click(std::pair<int, int> at, int button) {
  qor_testkit::run_command(
      fmt::format("xdotool mousemove {} {} click {}", at.first, at.second, button));
}

TEST_F(GuiShell, RealClicksStayOnThePageAndMenusOnlyWhereOneTypes) {
  if (!qor_testkit::have_tool("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool on this machine";
  open_and_draw();
  auto* view = shell->web_view();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(shell->window()); }));
  // Two links out, one plain and one that asks for a new window, and a text field. They are put
  // first in the body and made large, so that they are on screen and easy to hit.
  js(view, R"(
    for (const [id, target] of [["web", ""], ["blank", "_blank"]]) {
      const a = document.createElement("a");
      a.id = id; a.href = "https://example.com/" + id; a.textContent = "LINK " + id;
      if (target) a.target = target;
      a.style.display = "block"; a.style.fontSize = "40px"; a.style.padding = "10px";
      document.body.prepend(a);
    }
    const note = document.createElement("input");
    note.id = "note"; note.type = "text"; note.style.fontSize = "40px";
    document.body.prepend(note);
    return true;)");
  int menus = 0;
  // The signal comes only when the page has not cancelled the event, so `menus` counts the clicks
  // that the context menu script let through. TRUE keeps the menu from opening, where it could
  // catch the clicks that follow.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer p) -> gboolean {
                     ++*static_cast<int*>(p);
                     return TRUE;  // seen; not shown
                   }),
                   &menus);
  pump_for(300);
  const std::string page(webkit_web_view_get_uri(view));
  // The plain link reaches decide_policy as a navigation and the other one as a new window; both
  // are ignored.
  click(centre_of(view, "#web"), 1);
  pump_for(500);
  click(centre_of(view, "#blank"), 1);
  pump_for(500);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), page);
  // The links were added by script, so a fresh load of the page would have lost them. That this
  // one is still there shows the page was not loaded again, which an equal address alone would
  // not.
  EXPECT_EQ(js(view, "return document.getElementById('web') !== null;").value, "true");

  // The page's own area is nothing one types in, so the right click is cancelled; the text field
  // below gets its menu.
  click(centre_of(view, "#app"), 3);
  pump_for(500);
  EXPECT_EQ(menus, 0);
  click(centre_of(view, "#note"), 3);
  ASSERT_TRUE(pump_until([&] { return menus > 0; }, 5'000));
  EXPECT_EQ(menus, 1);
}

// Finds this process's running web processes by reading /proc.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    // Only the entries whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The name stands in parentheses and may itself hold one, so the fields after it are looked
    // for from the last one on.
    const auto close = line.rfind(')');
    // Linux cuts the name to 15 characters, hence the missing letters at the end.
    if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    // The state letter and the parent's id follow the name; only children of this test are wanted.
    std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid);
    // A stopped process not yet collected is no page to stop.
    if (ppid == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// Counted from the first stop, the clock stands at 0, 60, 70, 75 and 135 s when the page is
// stopped, and the actions are Reload, Reload, GiveUp, Ignore and Reload.
TEST_F(GuiShell, AStoppedPageReloadsAgainAfterAMinuteAndTheDialogShowsOnce) {
  open_and_draw();
  auto& log = qor_testkit::LogCapture::get();
  // Reads the decisions back from the log, oldest first.
  auto actions = [&] {
    std::vector<std::string> out;
    for (const auto& e : log.with_message("the web content process stopped"))
      out.push_back(e.fields.at("action"));
    return out;
  };
  auto dialogs = [] {
    int n = 0;
    // The list is the caller's to free, but the windows in it are not.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
    }
    g_list_free(all);
    return n;
  };
  const auto loads = [&] { return log.with_message("the page was loaded").size(); };
  // Stops the page's web process once the page has loaded again after
  // `earlier` loads. Waited for without running page scripts from here:
  // their results would tie this test to the process about to be killed.
  auto kill_web_process = [&](std::size_t earlier) {
    std::vector<pid_t> pids;
    EXPECT_TRUE(pump_until([&] {
      // Both are needed: the count shows that a new load has finished since `earlier`, and
      // loaded() that no other one is under way.
      if (loads() <= earlier || !loaded()) return false;
      pids = web_processes();
      return !pids.empty();
    }));
    for (pid_t p : pids) ::kill(p, SIGKILL);
  };

  // Taken before the stop, so that the next kill waits for the load which the recovery starts and
  // does not hit the process too early.
  auto before = loads();
  webkit_web_view_terminate_web_process(shell->web_view());
  ASSERT_TRUE(pump_until([&] { return actions().size() == 1; }));
  EXPECT_EQ(actions(), std::vector<std::string>{"Reload"});

  // A minute after that reload a stop is a new failure: reloaded again.
  clock->advance(std::chrono::seconds(60));
  kill_web_process(before);
  before = loads();
  ASSERT_TRUE(pump_until([&] { return actions().size() == 2; }));
  EXPECT_EQ(actions().back(), "Reload");

  // 10 s after it: the person is told, once.
  clock->advance(std::chrono::seconds(10));
  // No page comes back by itself after this stop, which is why the next step reloads it by hand.
  kill_web_process(before);
  ASSERT_TRUE(pump_until([&] { return actions().size() == 3; }));
  EXPECT_EQ(actions().back(), "GiveUp");
  EXPECT_TRUE(pump_until([&] { return dialogs() == 1; }, 5'000));

  // Brought back by hand and stopped again within the minute: no second
  // dialog.
  before = loads();
  webkit_web_view_reload(shell->web_view());
  clock->advance(std::chrono::seconds(5));
  kill_web_process(before);
  ASSERT_TRUE(pump_until([&] { return actions().size() == 4; }));
  EXPECT_EQ(actions().back(), "Ignore");
  // Gives a second dialog time to appear, so that the count of one means something.
  pump_for(300);
  EXPECT_EQ(dialogs(), 1);

  // A minute after the last reload a stop reloads again, dialog or not.
  before = loads();
  webkit_web_view_reload(shell->web_view());
  clock->advance(std::chrono::seconds(60));
  kill_web_process(before);
  ASSERT_TRUE(pump_until([&] { return actions().size() == 5; }));
  EXPECT_EQ(actions().back(), "Reload");
  EXPECT_TRUE(pump_until([&] { return loaded(); }));
}

TEST_F(GuiShell, FolderDialogOpensBesideAFileAndCancelAnswersNull) {
  open_and_draw();
  const auto folder = tmp.path() / "photos";
  // The page asks to start at a file, not a folder, so the dialog has to open at the file's
  // parent.
  fs::create_directories(folder);
  std::ofstream(folder / "a.jpg") << "x";
  const std::string start = (folder / "a.jpg").string();
  // Lives on the stack and is written by the callback, so the test waits for `done` before it
  // ends.
  struct State {
    bool done = false;
    std::string value;
  } st;
  // Started without waiting, unlike `js`: the promise is settled only once the dialog has been
  // answered, and that happens further down in this same test.
  webkit_web_view_call_async_javascript_function(
      shell->web_view(),
      ("return await window.webkit.messageHandlers.qor.postMessage({cmd: 'pick_folder', args: "
       "{start: '" +
       start + "'}});")
          .c_str(),
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        auto* st = static_cast<State*>(p);
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, nullptr);
        // A failed script gives no value and leaves the text empty, which the comparison with
        // "null" then catches.
        if (v != nullptr) {
          char* s = jsc_value_to_json(v, 0);
          st->value = s != nullptr ? s : "undefined";
          g_free(s);
          g_object_unref(v);
        }
        st->done = true;
      },
      &st);
  ASSERT_TRUE(pump_until([&] { return shell->folder_dialog() != nullptr; }));
  char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(shell->folder_dialog()));
  EXPECT_EQ(std::string(current != nullptr ? current : ""), folder.string());
  g_free(current);
  // Stands in for the person pressing Cancel, and goes through the same handler.
  g_signal_emit_by_name(shell->folder_dialog(), "response", GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_until([&] { return st.done; }));
  // No chosen folder reaches the page as null, a normal answer and not an error.
  EXPECT_EQ(st.value, "null");
  EXPECT_EQ(shell->folder_dialog(), nullptr);
}

TEST_F(GuiShell, TrayShowMakesTheWindowAtItsSavedPlaceAndQuitAsksToEnd) {
  // Building the tray also writes its icon into the data folder, which is checked next.
  ASSERT_TRUE(shell->build_tray());
  EXPECT_TRUE(fs::exists(tmp.path() / kAppFolder / "icons" / "quorrel-tray.png"));
  // This user's alone, whatever the umask.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // lstat looks at the entry itself and does not follow a link. On failure the result is 01000,
    // which matches none of the modes expected below.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
  };
  EXPECT_EQ(mode(tmp.path() / kAppFolder), 0700u);
  EXPECT_EQ(mode(tmp.path() / kAppFolder / "icons"), 0700u);
  EXPECT_EQ(mode(tmp.path() / kAppFolder / "icons" / "quorrel-tray.png"), 0600u);
  const auto state = tmp.path() / kAppFolder / "window-state.txt";
  fs::create_directories(state.parent_path());
  // A version, then left, top, width and height, then 1 if maximized. This is written before the
  // window is made, since the saved place is read at that moment.
  std::ofstream(state) << "v1 100 50 1280 800 0\n";
  gtk_menu_item_activate(GTK_MENU_ITEM(shell->tray_item("show")));
  ASSERT_TRUE(pump_until(
      [&] { return shell->window() != nullptr && gtk_widget_get_mapped(shell->window()); }));
  // The window manager places it some time after it maps: on a busy
  // machine well after any fixed wait.
  const auto place = [&] {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(shell->window()), &x, &y);
    gtk_window_get_size(GTK_WINDOW(shell->window()), &w, &h);
    return std::make_tuple(x, y, w, h);
  };
  // The result is not checked here; the comparison after it fails with the actual numbers, which
  // says more than a timeout.
  pump_until([&] { return place() == std::make_tuple(100, 50, 1280, 800); });
  EXPECT_EQ(place(), std::make_tuple(100, 50, 1280, 800));

  // Maximized, then closed: the file keeps the normal place, flagged.
  gtk_window_maximize(GTK_WINDOW(shell->window()));
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_maximized(GTK_WINDOW(shell->window())); }));
  // Lets the last move and state events reach the place history before the close saves it.
  pump_for(300);
  // Asks to close as the title bar's button does, so the place is saved and the window destroyed,
  // while the shell goes on.
  gtk_window_close(GTK_WINDOW(shell->window()));
  ASSERT_TRUE(pump_until([&] { return shell->window() == nullptr; }));
  // The size of the maximized window must not replace the normal one; only the last number changes
  // from 0 to 1.
  EXPECT_EQ(read(state), "v1 100 50 1280 800 1\n");

  // Off to the right: centred at its default size instead.
  std::ofstream(state) << "v1 1850 50 1280 800 0\n";
  gtk_menu_item_activate(GTK_MENU_ITEM(shell->tray_item("show")));
  ASSERT_TRUE(pump_until(
      [&] { return shell->window() != nullptr && gtk_widget_get_mapped(shell->window()); }));
  const auto centred = [&] {
    const auto [x, y, w, h] = place();
    // Centred means (1920 - 1280) / 2 = 320 from the left; two pixels either way are allowed.
    return w == 1280 && h == 800 && std::abs(x - (1920 - w) / 2) <= 2;
  };
  pump_until(centred);
  const auto [x, y, w, h] = place();
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(1280, 800));
  EXPECT_NEAR(x, (1920 - w) / 2, 2);

  EXPECT_EQ(quits, 0);
  // The item only calls the `quit` option, so here it adds to the counter and ends nothing.
  gtk_menu_item_activate(GTK_MENU_ITEM(shell->tray_item("quit")));
  EXPECT_EQ(quits, 1);
}

// A screenshot of the display, kept as an artefact of the test run.
void screenshot(const std::string& name) {
  // Pictures are an extra: without the tool the test goes on and its result is the same.
  if (!qor_testkit::have_tool("/usr/bin/ffmpeg")) return;
  const fs::path dir = qor_testing::path("QOR_ARTEFACT_DIR");
  fs::create_directories(dir);
  qor_testkit::run_command(fmt::format(
      "ffmpeg -loglevel error -y -f x11grab -video_size 1920x1080 -i \"$DISPLAY\" -frames:v 1 '{}'",
      (dir / name).string()));
}

// The page as the program carries it: the start line while the engine
// does not answer, then, once the connection fails, the page's own word
// that the background part did not start.
TEST_F(GuiShell, TheBuiltPageShowsItsStartLineThenWhatTheEngineDid) {
  // An engine address that takes the connection and never answers, until
  // the listener closes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // The system completes connections to a listening socket by itself, up to the backlog, so the
  // page connects although nothing here ever accepts. Its requests then hang, which is the state
  // this test needs.
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const auto base = fmt::format("http://127.0.0.1:{}/api/v1", ntohs(at.sin_port));
  // The shell from SetUp has another engine address and uses the same data folder, so it goes
  // before its successor is made.
  shell.reset();
  shell = std::make_unique<Shell>(ShellOptions{
      .clock = clock,
      .data_folder = tmp.path() / kAppFolder,
      .descriptor = descriptor_script(kOrigin, base, "tok", "med"),
      .quit = [this] { ++quits; },
      .startup_line = [] { return std::optional<std::string>("hidden"); },
      .opener = (tmp.path() / "no-opener").string(),
  });
  open_and_draw();
  auto* view = shell->web_view();
  // The start line and the later message are different elements; whichever is there gives the
  // text.
  const auto line = [&] {
    return js(view, "return document.querySelector('main .boot, main .banner').textContent;").value;
  };
  EXPECT_EQ(line(), "\"Starting Quorrel…\"");
  pump_for(300);
  screenshot("window-start-line.png");

  // Asked from inside the page, so the answers pass through the scheme handler like the page's own
  // files. The single script element must come from the built assets.
  const auto served = js(view, R"(
    const index = await fetch("index.html");
    const missing = await fetch("assets/nothing-here.js");
    const text = await index.text();
    return [index.status, index.headers.get("content-security-policy"),
            index.headers.get("x-content-type-options"), text.includes("Starting Quorrel…"),
            missing.status, document.scripts.length, document.scripts[0].src.startsWith("qor://localhost/assets/index-")];)");
  // The policy is compared whole with the constant that the handler sends, not just searched for a
  // part.
  EXPECT_EQ(served.value,
            fmt::format(R"([200,"{}","nosniff",true,404,1,true])", kContentSecurityPolicy))
      << served.error;

  ::close(listener);
  // With the listener closed, the connections waiting in it are reset and new ones are refused.
  // The page's hanging request fails, and its text changes from the start line to the message.
  ASSERT_TRUE(pump_until([&] {
    return line().value_or("").starts_with("\"Quorrel could not start its background part.");
  })) << line().value_or("");
  EXPECT_EQ(js(view, "return document.documentElement.dataset.engine;").value, "\"unreachable\"");
  pump_for(300);
  screenshot("window-engine-unreachable.png");
}

}  // namespace
