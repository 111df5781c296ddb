// The Debian package as a family meets it: scripts/package packs what this
// tree built, dpkg installs it on this machine, the program starts from
// /usr/bin with its window and page on a virtual display, names itself in
// the start-at-sign-in entry, quits, and the package's removal takes every
// file it brought. Root only; the program's data goes to a scratch home.
//
// The package carries a version of its own (…+ctest), so that the clean-up
// test (remove_test_package.sh) takes away this test's install and never
// another; the pid of the program it starts is kept in the state folder
// for that clean-up too.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "display.hpp"
#include "qor/desktop/autostart/apply.hpp"
#include "qor/desktop/autostart/entry.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace autostart = qor_desktop::autostart;
using qor_testkit::run_command;

constexpr std::string_view kInstalled = "/usr/bin/quorrel";
constexpr std::string_view kVersionSuffix = "+ctest";

std::string in_quotes(const fs::path& p) { return "'" + p.string() + "'"; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Polls `ready` every tenth of a second until it holds or `limit` passed:
// the looks below start programs, which a tighter loop would crowd.
template <class Pred>
bool within(std::chrono::seconds limit, Pred ready) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool is_elf(const fs::path& p) {
  char head[4] = {};
  std::ifstream(p, std::ios::binary).read(head, 4);
  return std::string_view(head, 4) ==
         "\x7f"
         "ELF";
}

// The pids of processes running the installed program.
std::vector<int> installed_running() {
  std::vector<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const auto exe = fs::read_symlink(it->path() / "exe", link_ec).string();
    if (!link_ec && exe.starts_with(kInstalled)) pids.push_back(std::stoi(name));
  }
  return pids;
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    for (const char* tool :
         {"/usr/bin/dpkg", "/usr/bin/dpkg-deb", "/usr/bin/dpkg-shlibdeps", "/usr/bin/dpkg-query",
          "/usr/bin/xwininfo", "/usr/bin/xprop", "/usr/bin/readelf"}) {
      if (!qor_testkit::have_tool(tool)) GTEST_SKIP() << "no " << tool << " on this machine";
    }
    const auto why = qor_desktop::test::start_display();
    if (!why.empty()) GTEST_SKIP() << why;
    fs::create_directories(state);
    for (const auto& d : {home, data, config, cache, run}) fs::create_directories(d);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    // A failed case leaves nothing running and nothing installed.
    for (const int pid : installed_running())
      if (std::to_string(pid) + "\n" == qor_testkit::read_file(state / "pid")) ::kill(pid, SIGKILL);
    if (installed_version().ends_with(kVersionSuffix)) run_command("dpkg --purge quorrel");
    std::error_code ec;
    fs::remove(state / "pid", ec);
    fs::remove(state / "scratch", ec);
  }

  static std::string installed_version() {
    return run_command("dpkg-query -W -f='${Version}' quorrel 2>/dev/null").out;
  }
  // The program's environment: a scratch home and XDG folders, the
  // display and session bus of start_display().
  std::string env() const {
    return fmt::format(
        "env HOME={} XDG_DATA_HOME={} XDG_CONFIG_HOME={} XDG_CACHE_HOME={} "
        "XDG_RUNTIME_DIR={} ",
        in_quotes(home), in_quotes(data), in_quotes(config), in_quotes(cache), in_quotes(run));
  }
  std::string app_log() const {
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data / "quorrel" / "logs", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file()) out += qor_testkit::read_file(it->path());
    }
    return out;
  }
  // The ids of the program's top windows named "Quorrel" that are viewable.
  std::vector<std::string> shown_windows() const {
    std::vector<std::string> ids;
    const auto tree = run_command(
        "xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\\(0x[0-9a-f]*\\) \"Quorrel\".*/\\1/p'");
    for (const auto& id : lines(tree.out)) {
      if (run_command("xwininfo -id " + id + " 2>/dev/null").out.find("IsViewable") !=
          std::string::npos)
        ids.push_back(id);
    }
    return ids;
  }

  qor_testkit::TempDir tmp{"qor-package"};
  const fs::path state = qor_testing::path("QOR_PACKAGE_TEST_STATE");
  const fs::path home = tmp.path() / "home";
  const fs::path data = tmp.path() / "data";
  const fs::path config = tmp.path() / "config";
  const fs::path cache = tmp.path() / "cache";
  const fs::path run = tmp.path() / "run";
};

TEST_F(Package, InstallsRunsFromTheSystemAndRemovesEveryFile) {
  // Packed from this tree's own build, without building.
  // Its staging folder goes into the scratch folder, which the clean-up
  // test finds through the state folder when this case is killed.
  std::ofstream(state / "scratch") << tmp.path().string() << "\n";
  const auto made = run_command(fmt::format(
      "TMPDIR={} bash {} --tree {} --out {} --version-suffix {} --uncompressed --depends-as-built",
      in_quotes(tmp.path()), in_quotes(fs::path(qor_testing::source_dir()) / "scripts/package"),
      in_quotes(qor_testing::path("QOR_BINARY_DIR")), in_quotes(tmp.path() / "deb"),
      kVersionSuffix));
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path deb = lines(made.out).back();
  ASSERT_TRUE(fs::exists(deb)) << made.out;

  // What the package holds, and which of it the system had before.
  const auto listing = run_command("dpkg-deb --fsys-tarfile " + in_quotes(deb) + " | tar -t");
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::set<std::string> packed;
  for (auto line : lines(listing.out)) {
    if (line.starts_with(".")) line.erase(0, 1);
    if (line.size() > 1 && line.ends_with("/")) line.pop_back();
    if (line != "/") packed.insert(line);
  }
  std::set<std::string> there_before;
  for (const auto& p : packed) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) continue;
    if (!fs::is_directory(p))
      GTEST_SKIP() << p << " is on this machine already, not this test's: nothing is installed";
    there_before.insert(p);
  }
  for (const auto& want :
       {std::string(kInstalled), std::string("/usr/bin/qor-engine-headless"),
        std::string("/usr/bin/qor-relay"), std::string("/usr/share/applications/quorrel.desktop"),
        std::string("/usr/share/icons/hicolor/scalable/apps/quorrel.svg"),
        std::string("/usr/share/icons/hicolor/48x48/apps/quorrel.png"),
        std::string("/usr/share/doc/quorrel/copyright"),
        std::string("/usr/share/doc/quorrel/changelog.gz")}) {
    EXPECT_TRUE(packed.contains(want)) << want;
  }

  // The caches dpkg's triggers write again from the system's desktop
  // entries and icons, as they were.
  const std::vector<fs::path> caches = {"/usr/share/applications/mimeinfo.cache",
                                        "/usr/share/icons/hicolor/icon-theme.cache"};
  std::vector<std::string> caches_before;
  for (const auto& c : caches) caches_before.push_back(qor_testkit::read_file(c));

  const auto installed = run_command("dpkg -i " + in_quotes(deb) + " 2>&1");
  ASSERT_EQ(installed.status, 0) << installed.out;
  EXPECT_TRUE(installed_version().ends_with(kVersionSuffix));
  std::set<std::string> listed;
  for (const auto& line : lines(run_command("dpkg -L quorrel").out))
    if (line != "/.") listed.insert(line);
  EXPECT_EQ(listed, packed);

  // Every program and library finds what it loads on the system, none of
  // it in this build tree.
  for (const auto& p : packed) {
    if (!fs::is_regular_file(p) || !is_elf(p)) continue;
    const auto dyn = run_command("readelf -d " + in_quotes(p));
    EXPECT_EQ(dyn.out.find(qor_testing::path("QOR_BINARY_DIR")), std::string::npos) << p;
    EXPECT_EQ(dyn.out.find(qor_testing::source_dir()), std::string::npos) << p;
    const auto loads = run_command("ldd " + in_quotes(p));
    EXPECT_EQ(loads.out.find("not found"), std::string::npos) << p << ":\n" << loads.out;
  }
  const auto entry_file = fs::path("/usr/share/applications/quorrel.desktop");
  if (qor_testkit::have_tool("/usr/bin/desktop-file-validate")) {
    const auto valid = run_command("desktop-file-validate " + in_quotes(entry_file) + " 2>&1");
    EXPECT_EQ(valid.status, 0) << valid.out;
  }

  // Started as the menu starts it, from the system's folder.
  const auto out = tmp.path() / "out.txt";
  const auto exit_file = tmp.path() / "exit.txt";
  std::ofstream(tmp.path() / "start.sh") << fmt::format(
      "{env}{bin} >{out} 2>&1 &\n"
      "echo $! >{pid}\n"
      "wait $!\n"
      "echo exit=$? >{exit}.new && mv {exit}.new {exit}\n",
      fmt::arg("env", env()), fmt::arg("bin", kInstalled), fmt::arg("out", in_quotes(out)),
      fmt::arg("pid", in_quotes(state / "pid")), fmt::arg("exit", in_quotes(exit_file)));
  run_command("sh " + in_quotes(tmp.path() / "start.sh") + " >/dev/null 2>&1 &");
  const auto what = [&] {
    return "output:\n" + qor_testkit::read_file(out) + "log:\n" + app_log();
  };

  // The window shows and the page in it draws its first screen.
  ASSERT_TRUE(within(std::chrono::seconds(100), [&] {
    return app_log().find("the page reported its first screen") != std::string::npos;
  })) << what();
  std::vector<std::string> windows;
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
    return !(windows = shown_windows()).empty();
  })) << what();
  // The desktop entry names the window it starts, so that a dock puts
  // the running window under the entry's icon.
  std::string wm_class;
  for (const auto& line : lines(qor_testkit::read_file(entry_file)))
    if (line.starts_with("StartupWMClass=")) wm_class = line.substr(15);
  ASSERT_FALSE(wm_class.empty());
  EXPECT_NE(
      run_command("xprop -id " + windows.front() + " WM_CLASS").out.find("\"" + wm_class + "\""),
      std::string::npos);

  // Start at sign-in is on for a new user: the entry starts this very
  // program from where the package put it.
  const auto sign_in = config / "autostart" / (std::string(autostart::entry_name()) + ".desktop");
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return fs::exists(sign_in); })) << what();
  const auto sign_in_text = qor_testkit::read_file(sign_in);
  EXPECT_EQ(autostart::command_of_entry(sign_in_text), autostart::command_line(kInstalled));
  // Once the package is removed, the desktop skips it.
  EXPECT_NE(sign_in_text.find(fmt::format("\nTryExec={}\n", kInstalled)), std::string::npos)
      << sign_in_text;

  const auto quit = run_command(env() + std::string(kInstalled) + " --quit");
  EXPECT_EQ(quit.status, 0) << quit.err;
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return fs::exists(exit_file); })) << what();
  EXPECT_EQ(qor_testkit::read_file(exit_file), "exit=0\n") << what();
  EXPECT_TRUE(within(std::chrono::seconds(20), [] { return installed_running().empty(); }));

  // Removed and purged, the system has none of the package's files and
  // dpkg knows no such package.
  const auto removed = run_command("dpkg --purge quorrel 2>&1");
  ASSERT_EQ(removed.status, 0) << removed.out;
  EXPECT_NE(run_command("dpkg-query -W quorrel").status, 0);
  for (const auto& p : packed) {
    std::error_code ec;
    const bool exists = fs::symlink_status(p, ec).type() != fs::file_type::not_found;
    EXPECT_EQ(exists, there_before.contains(p)) << p;
  }
  for (std::size_t i = 0; i < caches.size(); ++i) {
    if (!caches_before[i].empty()) {
      EXPECT_TRUE(qor_testkit::read_file(caches[i]) == caches_before[i]) << caches[i];
    }
  }
}

}  // namespace
