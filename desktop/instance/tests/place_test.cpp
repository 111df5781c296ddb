/*
 * Checks how the socket's folder is chosen and which folders are accepted. The first three tests
 * compare plain values and touch no files. The last two make real folders in a temporary place,
 * since the check depends on owner, type and mode as the system reports them.
 */
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qor/desktop/instance/place.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

using namespace qor_desktop::instance;
using namespace qor_desktop::instance::imp;
namespace fs = std::filesystem;

TEST(Place, Fnv1a32KnownAnswers) {
  // With no bytes to mix in, the hash is its starting value.
  EXPECT_EQ(fnv1a_32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a_32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a_32("foobar"), 0xbf9cf968u);
}

TEST(Place, RuntimeFolderOrTmp) {
  EXPECT_EQ(runtime_place({"/run/user/1000", 1000}), (Place{"/run/user/1000/quorrel", "qor"}));
  // Unset, empty and relative values all fall back to the per-user /tmp folder.
  for (auto v : {std::optional<std::string>{}, std::optional<std::string>{""},
                 std::optional<std::string>{"run/user"}}) {
    EXPECT_EQ(runtime_place({v, 1000}), (Place{"/tmp/quorrel-1000", "qor"}));
  }
}

TEST(Place, LongSocketPathMovesToShortFolder) {
  // The folder is 3 + 91 = 94 bytes, and the 9 of "/qor.sock" bring the path to 103, the longest
  // that still stays in its own folder.
  const Place near{"/r/" + std::string(103 - 3 - 9, 'x'), "qor"};  // "/qor.sock" is 9 bytes
  EXPECT_EQ((near.folder / "qor.sock").native().size(), 103u);
  EXPECT_FALSE(uses_short_folder(near));
  EXPECT_EQ(socket_folder(near, 7), near.folder);

  // One more byte makes 104 and moves the socket to the short folder.
  const Place far{near.folder.native() + "y", "qor"};
  EXPECT_TRUE(uses_short_folder(far));
  const auto folder = socket_folder(far, 7);
  EXPECT_EQ(folder.native(), fmt::format("/tmp/qor-run-7-{:x}", fnv1a_32(far.folder.native())));
  EXPECT_EQ(folder, socket_folder(far, 7));  // a sender finds the same folder
}

TEST(Place, ClosedFolderIsMadeOrAccepted) {
  qor_testkit::TempDir tmp;
  const auto dir = tmp.path() / "run";
  ASSERT_TRUE(make_closed_folder(dir, ::getuid()).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  // Compares all permission bits, so an extra special bit would fail as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The second call meets a folder that already exists and must accept it after the same check.
  EXPECT_TRUE(make_closed_folder(dir, ::getuid()).has_value());
}

TEST(Place, HostileFoldersAreRefused) {
  qor_testkit::TempDir tmp;
  // The mode is set with chmod because the umask would otherwise decide it.
  const auto open_dir = tmp.path() / "group-writable";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0770);
  const auto target = tmp.path() / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0700);
  // The target alone would pass, so a refusal can only come from the link itself.
  const auto link = tmp.path() / "link";
  fs::create_directory_symlink(target, link);
  const auto file = tmp.path() / "file";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }

  std::vector<fs::path> bad{open_dir, link, file};
  // Giving a folder to another user takes root, so this case is left out for other users. Its mode
  // is 0700, which leaves the owner as the one reason to refuse it.
  if (::getuid() == 0) {
    const auto foreign = tmp.path() / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    bad.push_back(foreign);
  }
  for (const auto& p : bad) {
    auto r = make_closed_folder(p, ::getuid());
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().code(), "run_folder_not_closed") << p;
    // The message must name the refused folder, so the user can tell which one to mend.
    EXPECT_NE(r.error().message().find(p.native()), std::string_view::npos);
  }
  // The refused folder through a link is left as it was.
  EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
