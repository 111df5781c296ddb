#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/desktop/autostart/apply.hpp"
#include "qor/desktop/autostart/entry.hpp"
#include "qor/desktop/autostart/trash.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

using namespace qor_desktop::autostart;
namespace fs = std::filesystem;

const std::vector<std::string> kOddPaths = {
    "/usr/bin/quorrel",     "/opt/My Apps/quorrel",   "/x/a&b<c>d/quorrel",
    "/x/100%/%u%%/quorrel", "/x/$HOME/$(id)/quorrel", "/x/back\\slash\\/quorrel",
    "/x/`tick`/quorrel",    "/x/ümlaut ✓/quorrel",    "/x/'single'/quorrel",
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(Entry, OddPathsRoundTripAndValidate) {
  qor_testkit::TempDir tmp;
  const auto folder = tmp.path() / "autostart";
  const bool validate = qor_testkit::have_tool("/usr/bin/desktop-file-validate");
  for (const auto& exe : kOddPaths) {
    ASSERT_TRUE(write(folder, "org.quorrel.Quorrel", exe).has_value()) << exe;
    auto got = imp::read(folder, "org.quorrel.Quorrel");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, command_line(exe)) << exe;
    if (validate) {
      const auto r = qor_testkit::run_command(
          "desktop-file-validate '" + (folder / "org.quorrel.Quorrel.desktop").string() + "'");
      EXPECT_EQ(r.status, 0) << exe << "\n" << r.out << r.err;
    }
  }
  EXPECT_EQ(slurp(folder / "org.quorrel.Quorrel.desktop"),
            "[Desktop Entry]\nType=Application\nName=Quorrel\n"
            "TryExec=/x/'single'/quorrel\nExec=\"/x/'single'/quorrel\" --autostart\n");
  // In the file a quoted "$" is written \\$ and a backslash four times:
  // once escaped for the argument, then again for the value.
  EXPECT_EQ(exec_value("/a b/100%/$x\\y"), R"("/a b/100%%/\\$x\\\\y" --autostart)");
}

TEST(Entry, HandEditedEntriesReadAsNone) {
  qor_testkit::TempDir tmp;
  const auto file = tmp.path() / "e.desktop";
  const std::string head = "[Desktop Entry]\nType=Application\nName=Quorrel\n";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {head + "Exec=\"/a b\" --autostart\n", command_line("/a b")},
      {head + "Exec = /usr/bin/q --autostart\n",
       command_line("/usr/bin/q")},                              // unquoted is allowed
      {head + "Exec=\"/a\" --autostart extra\n", std::nullopt},  // three arguments
      {head + "Exec=\"/a\" --show\n", std::nullopt},
      {head + "Exec=\"/a\"\n", std::nullopt},
      {head + "Exec=\"/a\" --autostart %U\n", std::nullopt},  // a field code
      {head + "Exec=\"/a --autostart\n", std::nullopt},       // unterminated quote
      {head + "Exec=\"/a\\q\" --autostart\n", std::nullopt},  // unknown escape
      {head + "Exec=\"/a\" --autostart\nExec=\"/b\" --autostart\n", std::nullopt},
      {"[Other]\nExec=\"/a\" --autostart\n", std::nullopt},
      {head, std::nullopt},
      {std::string("\0\xff\n", 3), std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    put(file, text);
    auto got = imp::read(tmp.path(), "e");
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  EXPECT_EQ(imp::read(tmp.path(), "missing").value(), std::nullopt);
}

TEST(Entry, UnwritableCommandLines) {
  for (std::string exe :
       {std::string("/a\"b"), std::string("/a\nb"), std::string("/a\tb"), std::string("/a\xff")}) {
    EXPECT_EQ(writable_exe(command_line(exe)), std::nullopt) << exe;
  }
  EXPECT_EQ(writable_exe(command_line("/ok path")), "/ok path");
}

TEST(Entry, FolderInTheEntrysPlaceFailsCleanly) {
  qor_testkit::TempDir tmp;
  const auto folder = tmp.path() / "autostart";
  fs::create_directories(folder / "org.quorrel.Quorrel.desktop" / "inside");
  StartAtSignIn s(folder, std::string("/usr/bin/quorrel"));
  auto r = s.write_start_at_sign_in();
  ASSERT_FALSE(r.has_value());
  // Reading a folder fails first (EISDIR), with the same text shape.
  EXPECT_EQ(r.error(), "the autostart entry could not be read or written (error 21)");
  auto w = write(folder, "org.quorrel.Quorrel", "/usr/bin/quorrel");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(),
            fmt::format("the autostart entry could not be read or written (error {})",
                        w.error().os_code()));
  EXPECT_NE(w.error().os_code(), 0u);
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_EQ(e.path().filename(), "org.quorrel.Quorrel.desktop") << "left behind: " << e.path();
  }
}

TEST(Trash, Paths) {
  const std::optional<fs::path> data = fs::path("/home/ann/.local/share");
  EXPECT_TRUE(in_trash("/media/ann/USB/.Trash-1000/files/quorrel", 1000, data));
  EXPECT_TRUE(in_trash("/media/ann/USB/.Trash/1000/files/quorrel", 1000, data));
  EXPECT_TRUE(in_trash("/home/ann/.local/share/Trash/files/quorrel", 1000, data));
  EXPECT_FALSE(in_trash("/media/ann/USB/.Trash-1001/files/quorrel", 1000, data));
  EXPECT_FALSE(in_trash("/home/ann/.local/share/Trashy/quorrel", 1000, data));
  EXPECT_FALSE(in_trash("/usr/bin/quorrel", 1000, data));
  EXPECT_FALSE(in_trash("/home/ann/.local/share/Trash/files/quorrel", 1000, std::nullopt));
}

TEST(Folder, ConfigHomeThenHome) {
  EXPECT_EQ(autostart_folder({"/c", "/h"}), fs::path("/c/autostart"));
  EXPECT_EQ(autostart_folder({"rel", "/h"}), fs::path("/h/.config/autostart"));
  EXPECT_EQ(autostart_folder({std::nullopt, "rel"}), std::nullopt);
  EXPECT_EQ(entry_name(), "org.quorrel.Quorrel");
}

}  // namespace
