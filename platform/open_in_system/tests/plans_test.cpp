/*
 * Checks the planning stage: host facts, an action and a path go in, and an ordered list of
 * programs with exact arguments and environment comes out, without any of the planned programs
 * being started. The facts are filled in by hand, so the plans for Linux, macOS and Windows are
 * all checked in one run. Further tests compare file_uri with Python's quoting and feed
 * Host::detect a made-up environment and file system.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "qor/open_in_system/plans.hpp"
#include "qor/open_in_system/system_programs.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_open_in_system;

// The full set of Linux helpers; tests copy it and reset single programs to see what the plan
// loses.
HostFacts linux_facts() {
  HostFacts f;
  f.kind = HostKind::linux_desktop;
  f.kept_env = {{"HOME", "/home/sam"}};
  f.opener = "/usr/bin/xdg-open";
  f.mime_query = "/usr/bin/xdg-mime";
  f.dbus_sender = "/usr/bin/dbus-send";
  return f;
}

// HOME comes from the kept environment, while PATH is a fixed value that the plan adds.
const EnvList kUnixEnv = {{"HOME", "/home/sam"}, {"PATH", "/usr/bin:/bin:/usr/local/bin"}};

TEST(OpenPlans, Linux) {
  const HostFacts f = linux_facts();
  auto reveal = plans(HostKind::linux_desktop, f, OpenAction::reveal, "/p/a b.jpg");
  ASSERT_TRUE(reveal);
  ASSERT_EQ(reveal->size(), 2u);
  // The D-Bus call comes first because it can point at the file itself. The URI is
  // percent-encoded, and the last, empty string is the startup id that ShowItems takes.
  EXPECT_EQ((*reveal)[0],
            (Launch{"/usr/bin/dbus-send",
                    {"--session", "--print-reply", "--reply-timeout=2000",
                     "--dest=org.freedesktop.FileManager1", "--type=method_call",
                     "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                     "array:string:file:///p/a%20b.jpg", "string:"},
                    kUnixEnv,
                    std::nullopt,
                    false}));
  // The fallback can only open a folder, so it gets the parent, "/p". Launches that open a folder
  // also carry the xdg-mime program for a check beforehand; the launch for a file below carries
  // none.
  EXPECT_EQ((*reveal)[1],
            (Launch{"/usr/bin/xdg-open", {"/p"}, kUnixEnv, "/usr/bin/xdg-mime", false}));
  EXPECT_EQ(
      *plans(HostKind::linux_desktop, f, OpenAction::folder, "/p"),
      (std::vector<Launch>{{"/usr/bin/xdg-open", {"/p"}, kUnixEnv, "/usr/bin/xdg-mime", false}}));
  EXPECT_EQ(
      *plans(HostKind::linux_desktop, f, OpenAction::file, "/p/a.jpg"),
      (std::vector<Launch>{{"/usr/bin/xdg-open", {"/p/a.jpg"}, kUnixEnv, std::nullopt, false}}));

  // Without an opener, reveal still has its D-Bus launch, so one plan is left, but a file has
  // none. Taking the sender away as well leaves reveal with no plan.
  HostFacts bare = f;
  bare.opener.reset();
  bare.mime_query.reset();
  EXPECT_EQ(plans(HostKind::linux_desktop, bare, OpenAction::reveal, "/p/a.jpg")->size(), 1u);
  EXPECT_EQ(plans(HostKind::linux_desktop, bare, OpenAction::file, "/p/a.jpg").error(),
            PlanFailure::no_plan);
  bare.dbus_sender.reset();
  EXPECT_EQ(plans(HostKind::linux_desktop, bare, OpenAction::reveal, "/p/a.jpg").error(),
            PlanFailure::no_plan);
  // Bad bytes stay as they are: the program is handed the file's own name.
  const std::string odd = "/p/\xff\n.jpg";
  EXPECT_EQ((*plans(HostKind::linux_desktop, f, OpenAction::file, odd))[0].args[0], odd);
}

TEST(OpenPlans, MacosAndWindows) {
  HostFacts mac;
  mac.kind = HostKind::macos;
  mac.kept_env = {{"HOME", "/Users/sam"}};
  const EnvList mac_env = {{"HOME", "/Users/sam"}, {"PATH", "/usr/bin:/bin:/usr/local/bin"}};
  EXPECT_EQ(
      *plans(HostKind::macos, mac, OpenAction::reveal, "/p/a.jpg"),
      (std::vector<Launch>{{"/usr/bin/open", {"-R", "/p/a.jpg"}, mac_env, std::nullopt, false}}));
  // A folder is passed with -R too, so it is revealed like a file.
  EXPECT_EQ(*plans(HostKind::macos, mac, OpenAction::folder, "/p"),
            (std::vector<Launch>{{"/usr/bin/open", {"-R", "/p"}, mac_env, std::nullopt, false}}));
  EXPECT_EQ(*plans(HostKind::macos, mac, OpenAction::file, "/p/a.jpg"),
            (std::vector<Launch>{{"/usr/bin/open", {"/p/a.jpg"}, mac_env, std::nullopt, false}}));

  HostFacts win;
  win.kind = HostKind::windows;
  // The trailing backslash is dropped before the root is used, as the expected program path and
  // environment show.
  win.system_root = "C:\\Windows\\";
  const EnvList win_env = {{"SystemRoot", "C:\\Windows"},
                           {"windir", "C:\\Windows"},
                           {"PATH", "C:\\Windows\\System32;C:\\Windows"}};
  auto launch = [&](std::string arg) {
    return std::vector<Launch>{
        {"C:\\Windows\\explorer.exe", {std::move(arg)}, win_env, std::nullopt, true}};
  };
  EXPECT_EQ(*plans(HostKind::windows, win, OpenAction::reveal, "C:\\p\\a.jpg"),
            launch("/select,\"C:\\p\\a.jpg\""));
  // A backslash right before the closing quote would escape that quote under the usual Windows
  // argument rules, so "C:\p\" loses it. A drive root needs its backslash, as "C:" alone means the
  // drive's current folder, so it goes unquoted.
  EXPECT_EQ(*plans(HostKind::windows, win, OpenAction::folder, "C:\\p\\"), launch("\"C:\\p\""));
  EXPECT_EQ(*plans(HostKind::windows, win, OpenAction::folder, "C:\\"), launch("C:\\"));
  EXPECT_EQ(*plans(HostKind::windows, win, OpenAction::file, "\\\\nas\\p\\a.jpg"),
            launch("\"\\\\nas\\p\\a.jpg\""));
  // On Windows, steps puts a shell call ahead of the explorer.exe launch for reveal, which makes
  // two; a file gets a single step.
  auto s = steps(HostKind::windows, win, OpenAction::reveal, "C:\\p\\a.jpg");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ(std::get<ShellCall>((*s)[0]).path, fs::path("C:\\p\\a.jpg"));
  EXPECT_EQ(steps(HostKind::windows, win, OpenAction::file, "C:\\p\\a.jpg")->size(), 1u);

  // Refused on every host, nothing planned.
  const HostFacts lin = linux_facts();
  struct Refused {
    HostKind kind;
    const HostFacts* facts;
    std::string path;
  };
  // Quotes, an empty path, a NUL, relative paths, and verbatim, device or foreign forms. The
  // explicit length 6 keeps the NUL and the "b" after it; a plain literal would end at "/p/a",
  // which is a valid path.
  const Refused refused[] = {
      {HostKind::macos, &mac, "/p/a\".jpg"},
      {HostKind::linux_desktop, &lin, "/p/a\".jpg"},
      {HostKind::windows, &win, "C:\\p\\a\".jpg"},
      {HostKind::linux_desktop, &lin, ""},
      {HostKind::linux_desktop, &lin, std::string("/p/a\0b", 6)},
      {HostKind::macos, &mac, "p/a.jpg"},
      {HostKind::linux_desktop, &lin, "p/a.jpg"},
      {HostKind::windows, &win, "\\\\?\\C:\\p"},
      {HostKind::windows, &win, "\\\\.\\pipe\\x"},
      {HostKind::windows, &win, "/p/a.jpg"},
  };
  for (const auto& r : refused) {
    // The refusal must not depend on the action, so each path is tried with all three.
    for (auto action : {OpenAction::reveal, OpenAction::folder, OpenAction::file}) {
      auto p = steps(r.kind, *r.facts, action, r.path);
      ASSERT_FALSE(p) << r.path;
      EXPECT_EQ(p.error(), PlanFailure::refused) << r.path;
    }
  }
}

TEST(OpenPlans, FileUriAgreesWithPython) {
  EXPECT_EQ(file_uri("/a b/\xC3\xA9.jpg"), "file:///a%20b/%C3%A9.jpg");
  if (!qor_testkit::have_tool("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  qor_testkit::TempDir dir("qor-open-uri");
  // The fixed seed gives the same paths on each run, so a mismatch can be repeated.
  std::mt19937 gen(7);
  std::string input;
  std::string ours;
  for (int i = 0; i < 1000; ++i) {
    std::string path = "/";
    const int n = static_cast<int>(gen() % 40);
    // The remainder plus one gives bytes 1 to 255, so a path never holds a NUL but may hold a
    // newline.
    for (int k = 0; k < n; ++k) path += static_cast<char>(gen() % 255 + 1);
    // Hex keeps a path with a newline on one input line: "/a" becomes 2f61.
    for (char c : path) input += fmt::format("{:02x}", static_cast<unsigned char>(c));
    input += '\n';
    ours += file_uri(path) + "\n";
  }
  qor_testkit::write_file(dir.path() / "in", input);
  const auto out = qor_testkit::run_command(
      "python3 -c 'import sys, urllib.parse\n"
      "for l in open(sys.argv[1]):\n"
      "  print(\"file://\" + urllib.parse.quote(bytes.fromhex(l.strip()), safe=\"/-._~\"))' " +
      (dir.path() / "in").string());
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(out.out, ours);
}

TEST(OpenPlans, HostFactsOfLinux) {
  // Each variable that is set has its own name in its value, so a value filed under the wrong name
  // would show.
  const auto f = Host::detect(
      HostKind::linux_desktop,
      [](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME" || name == "DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
            name == "LANG")
          return "v-" + std::string(name);
        return std::nullopt;
      },
      [](const fs::path& p) { return p != "/usr/bin/xdg-mime"; });
  EXPECT_EQ(f.kept_env, (EnvList{{"HOME", "v-HOME"},
                                 {"LANG", "v-LANG"},
                                 {"DISPLAY", "v-DISPLAY"},
                                 {"DBUS_SESSION_BUS_ADDRESS", "v-DBUS_SESSION_BUS_ADDRESS"}}));
  // The file check accepts every path but xdg-mime's, so only that helper is left empty.
  EXPECT_EQ(f.opener, fs::path("/usr/bin/xdg-open"));
  EXPECT_EQ(f.dbus_sender, fs::path("/usr/bin/dbus-send"));
  EXPECT_EQ(f.mime_query, std::nullopt);
}

}  // namespace
