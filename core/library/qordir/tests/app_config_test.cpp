/*
 * Exercises the app's own config document: the form of a terms version, the choice of data folder
 * from the environment, the access modes of what gets created, and reading and writing config.json
 * with and without accepted terms. Written files are compared as whole texts, so member order,
 * indentation and the final line feed are part of the expectation. The fixture supplies a
 * temporary folder and the SafeFs that the writes go through.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.hpp"
#include "qor/library/qordir/app_config.hpp"

using namespace qor_library::qordir;
using namespace qordir_test;
using qor_testkit::read_file;
using qor_testkit::write_file;

namespace {

// Leaves the terms unset, which the round trip below relies on when it expects terms() to be
// empty.
AppConfig sample_config() {
  AppConfig c;
  c.main_folder = "/home/anna/Pictures/Family";
  c.device = device(3).text();
  c.folder_instance = "00000000000000010000000000000002";
  return c;
}

}  // namespace

TEST(TermsVersion, FormOnly) {
  // Just the shape counts, four digits, two and two with dashes between: 9999-99-99 is no calendar
  // date and still passes.
  for (const char* yes : {"2026-10-12", "9999-99-99", "0000-00-00"})
    EXPECT_TRUE(is_terms_version(yes)) << yes;
  // Several of these are ten characters long, such as 2026/10/12, 2026-1-012 and 20261012ab, so a
  // check of the length alone would let them through. The entries with escaped bytes make sure
  // that only ASCII digits count.
  for (const char* no : {"2026-10-1", "2026-10-12 ", " 2026-10-12", "2026/10/12", "2026-1-012", "",
                         "2026-10-1\xd9\xa3", "2026-10-\xef\xbc\x91\xef\xbc\x92", "20261012ab"}) {
    EXPECT_FALSE(is_terms_version(no)) << no;
  }
}

TEST(AppDataFolder, FromTheEnvironment) {
  EXPECT_EQ(app_data_folder_from("/home/anna", "/data/xdg"), fs::path("/data/xdg/quorrel"));
  EXPECT_EQ(app_data_folder_from("/home/anna", ""), fs::path("/home/anna/.local/share/quorrel"));
  // A relative second argument is treated like an empty one, and the folder under the home folder
  // is used.
  EXPECT_EQ(app_data_folder_from("/home/anna", "relative/xdg"),
            fs::path("/home/anna/.local/share/quorrel"));
  // With neither value there is no folder to fall back on, so the result is empty and not a
  // relative path.
  EXPECT_EQ(app_data_folder_from("", ""), std::nullopt);
}

namespace {

// Uses lstat, so a link is reported as itself and not as its target. The fallback 01000 equals
// none of the modes expected below, so a missing path fails the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
}

}  // namespace

TEST_F(QordirTest, TheAppDataFolderIsThisUsersAlone) {
  // Whatever the umask, new folders are 0700 and config.json 0600.
  const fs::path data = dir.path() / "share" / "quorrel";
  // A zero umask takes no bits away, so the modes seen below must have been asked for by the code
  // itself. The old value is put back before the first assertion, so a failure cannot leave the
  // process with the changed umask.
  const mode_t old = ::umask(0);
  auto written = write_app_config(data, sample_config(), sfs);
  ::umask(old);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  // The parent folder did not exist either, so folders created on the way must be as private as
  // the last one.
  EXPECT_EQ(mode_of(dir.path() / "share"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "config.json"), 0600u);

  // A link in the folder's place is refused, and nothing lands behind it.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path linked = dir.path() / "linked";
  // The target is an existing folder that could be written to, which leaves the link itself as the
  // reason for the refusal.
  fs::create_directory_symlink(elsewhere, linked);
  auto refused = write_app_config(linked, sample_config(), sfs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(fs::exists(elsewhere / "config.json"));

  // So is another user's folder.
  if (::geteuid() == 0) {
    // Giving a folder to another user takes root, so this part runs only with that user id and is
    // silently passed over otherwise.
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(write_app_config(theirs, sample_config(), sfs).has_value());
    EXPECT_FALSE(fs::exists(theirs / "config.json"));
  }
}

TEST_F(QordirTest, ConfigRoundTripWithoutTerms) {
  const fs::path data = dir.path() / "data" / "quorrel";
  ASSERT_TRUE(write_app_config(data, sample_config(), sfs).has_value());
  const std::string text = read_file(data / "config.json");
  // Unset terms leave no trace in the file, not even null members.
  EXPECT_EQ(text,
            "{\n  \"v\": 1,\n  \"main_folder\": \"/home/anna/Pictures/Family\",\n  \"device\": \"" +
                device(3).text() +
                "\",\n  \"folder_instance\": \"00000000000000010000000000000002\"\n}\n");
  auto back = read_app_config(data);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->value(), sample_config());
  EXPECT_EQ(back->value().terms(), std::nullopt);
}

TEST_F(QordirTest, TermsAreWrittenOnlyBesideAConfig) {
  const fs::path data = dir.path() / "data";
  // Without a config there is nothing to attach the terms to: the call succeeds and creates no
  // file.
  ASSERT_TRUE(write_terms(data, "2026-10-12", 1234, sfs).has_value());
  EXPECT_FALSE(fs::exists(data / "config.json"));

  fs::create_directories(data);
  write_file(data / "config.json",
             R"({"v": 1, "main_folder": "/p", "device": "d", "folder_instance": "i",
                                       "terms_version": "2026-01-01", "terms_accepted_ms": null, "extra": 1})");
  auto before = read_app_config(data);
  ASSERT_TRUE(before.has_value());
  // A version without its time of acceptance does not count: terms() needs both members.
  EXPECT_EQ(before->value().terms(), std::nullopt);

  ASSERT_TRUE(write_terms(data, "2026-10-12", 1234, sfs).has_value());
  const auto after = read_app_config(data).value().value();
  EXPECT_EQ(after.terms(), (std::pair<std::string, std::uint64_t>{"2026-10-12", 1234}));
  EXPECT_EQ(after.main_folder, "/p");
  // Both terms members are replaced where they stood, and extra, which the app does not know,
  // survives the rewrite.
  EXPECT_EQ(read_file(data / "config.json"), R"({
  "v": 1,
  "main_folder": "/p",
  "device": "d",
  "folder_instance": "i",
  "terms_version": "2026-10-12",
  "terms_accepted_ms": 1234,
  "extra": 1
}
)");
}

TEST_F(QordirTest, ConfigReadFailures) {
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  write_file(data / "config.json", R"({"v": 1, "main_folder": "/p", "device": "d"})");
  auto r = read_app_config(data);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "JSON file: holds a value of the wrong kind (line 0, column 0)");
  // write_terms hands the error on and writes nothing.
  auto t = write_terms(data, "2026-10-12", 1, sfs);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), r.error().message());
  EXPECT_EQ(read_file(data / "config.json"), R"({"v": 1, "main_folder": "/p", "device": "d"})");

  write_file(data / "config.json", R"({"v": 2})");
  // The version is judged before the members: this document lacks main_folder and the rest too,
  // yet it is reported as newer and not as bad.
  EXPECT_EQ(read_app_config(data).error().code(), "newer_version");
}
