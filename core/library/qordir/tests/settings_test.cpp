/*
 * Checks how Settings are read with defaults and written back. A file may leave out any member but
 * the version, and what is missing takes its default. There are two ways to write: the whole
 * Settings document, in its fixed order, and set_recovery_words_mark, which edits one member in
 * the free JSON value and leaves the others as the file had them. Both must keep members this
 * version does not know, and the edit must refuse a file of a newer version.
 */
#include "qor/library/qordir/settings.hpp"
#include "fixture.hpp"
#include "qor/library/qordir/json_members.hpp"

using namespace qor_library::qordir;
using namespace qordir_test;
using qor_files::error::IndexError;
using qor_testkit::read_file;
using qor_testkit::write_file;

namespace {

// A read error fails the test but still returns defaults, so the caller goes on. A missing file
// gives the defaults without any failure, so write the file before calling this.
Settings read_settings(const fs::path& p) {
  auto r = read_json<Settings>(p);
  EXPECT_TRUE(r.has_value()) << r.error().debug();
  return r && *r ? **r : Settings{};
}

}  // namespace

TEST_F(QordirTest, ABareVersionReadsAsEveryDefault) {
  write_file(paths.settings_json, R"({"v": 1})");
  const Settings s = read_settings(paths.settings_json);
  EXPECT_EQ(s.disk_guard.min_free_percent, 2.0);
  EXPECT_EQ(s.disk_guard.min_free_gb, 10.0);
  EXPECT_EQ(s.disk_guard.warn_margin_gb, 25.0);
  EXPECT_TRUE(s.album_folders);
  EXPECT_EQ(s.view_cache_gb, 20.0);
  EXPECT_EQ(s.trash_days, 30u);
  EXPECT_EQ(s.mirror_warning_days, 14u);
  EXPECT_EQ(s.missing_after_min, 10u);
  EXPECT_TRUE(s.set_file_times);
  EXPECT_FALSE(s.recovery_words.has_value());
  // The defaults of the reader and those of the struct must agree; change them together.
  EXPECT_EQ(s, Settings{});
  // No file is not the same as a file with defaults: the caller gets an empty value and decides.
  EXPECT_FALSE(read_json<Settings>(paths.root / "absent.json").value().has_value());
}

TEST_F(QordirTest, SettingsMembersReadOneByOne) {
  write_file(paths.settings_json,
             R"({"v": 1, "disk_guard": {"min_free_gb": 50}, "view_cache_gb": 7, "trash_days": 3,
                 "recovery_words": null, "album_folders": false, "theme": "dark"})");
  const Settings s = read_settings(paths.settings_json);
  // Defaults also fill in inside the nested object: only 50 comes from the file, 2.0 and 25.0 do
  // not.
  EXPECT_EQ(s.disk_guard, (DiskGuardSettings{2.0, 50.0, 25.0}));
  // The file has the integer 7, which is accepted for a floating-point member.
  EXPECT_EQ(s.view_cache_gb, 7.0);
  EXPECT_EQ(s.trash_days, 3u);
  EXPECT_FALSE(s.album_folders);
  // A null mark reads the same as no mark.
  EXPECT_FALSE(s.recovery_words.has_value());
}

TEST_F(QordirTest, RecoveryWordsMarks) {
  struct Case {
    const char* text;
    RecoveryWordsMark mark;
    // What a rewrite puts in the file. A text that is not one of the marks is not kept: "written
    // on paper" comes back as "unknown". The match is exact, so "Saved" with a capital is unknown
    // too.
    const char* written;
  } cases[] = {
      {"pending", RecoveryWordsMark::pending, "pending"},
      {"saved", RecoveryWordsMark::saved, "saved"},
      {"unknown", RecoveryWordsMark::unknown, "unknown"},
      {"written on paper", RecoveryWordsMark::unknown, "unknown"},
      {"Saved", RecoveryWordsMark::unknown, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(paths.settings_json,
               std::string(R"({"v": 1, "recovery_words": ")") + c.text + "\"}");
    const Settings s = read_settings(paths.settings_json);
    EXPECT_EQ(s.recovery_words, c.mark);
    ASSERT_TRUE(sfs.write_json(paths.settings_json, s).has_value());
    EXPECT_EQ(read_json<nlohmann::json>(paths.settings_json).value().value()["recovery_words"],
              c.written);
  }
}

TEST_F(QordirTest, AWrittenSettingsInItsOrderWithoutAMark) {
  // An unset mark leaves the member out altogether instead of writing null.
  ASSERT_TRUE(sfs.write_json(paths.settings_json, Settings{}).has_value());
  EXPECT_EQ(read_file(paths.settings_json), R"({
  "v": 1,
  "disk_guard": {
    "min_free_percent": 2.0,
    "min_free_gb": 10.0,
    "warn_margin_gb": 25.0
  },
  "album_folders": true,
  "view_cache_gb": 20.0,
  "trash_days": 30,
  "mirror_warning_days": 14,
  "missing_after_min": 10,
  "set_file_times": true
}
)");
}

TEST_F(QordirTest, OneMemberEditAndAWholeRewriteKeepUnknownMembers) {
  write_file(paths.settings_json, R"({"v": 1, "trash_days": 9, "theme": "dark"})");
  ASSERT_TRUE(
      set_recovery_words_mark(sfs, paths.settings_json, RecoveryWordsMark::saved).has_value());
  // The edit adds one member and no defaults: mirror_warning_days and the others are still absent.
  // The sorted keys, with "v" last, show that the free value was written.
  EXPECT_EQ(read_file(paths.settings_json), R"({
  "recovery_words": "saved",
  "theme": "dark",
  "trash_days": 9,
  "v": 1
}
)");
  Settings s = read_settings(paths.settings_json);
  EXPECT_EQ(s.recovery_words, RecoveryWordsMark::saved);
  EXPECT_EQ(s.trash_days, 9u);

  ASSERT_TRUE(sfs.write_json(paths.settings_json, s).has_value());
  // Here the file went through the Settings type, so "theme" survives only because the type
  // carries unknown members along.
  EXPECT_EQ(read_json<nlohmann::json>(paths.settings_json).value().value()["theme"], "dark");
}

// Whole numbers from 10^15 up are written as JSON integers, never with an
// exponent, and read back as the same values; others stay as they were.
TEST_F(QordirTest, LargeWholeNumbersAreWrittenWithoutAnExponent) {
  Settings s;
  // The smallest value that changes form; a plain double dump would give it an exponent.
  s.view_cache_gb = 1e15;
  // Below 2^53, so the double holds this number exactly and all digits must come back.
  s.disk_guard.min_free_gb = 1234567890123456.0;
  // Above 2^53 doubles step by 2, but this even number is still exact.
  s.disk_guard.warn_margin_gb = 9.5e15;
  s.disk_guard.min_free_percent = 2.5;
  ASSERT_TRUE(sfs.write_json(paths.settings_json, s).has_value());
  const std::string text = read_file(paths.settings_json);
  EXPECT_EQ(text.find("e+"), std::string::npos) << text;
  EXPECT_NE(text.find("\"view_cache_gb\": 1000000000000000,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"min_free_gb\": 1234567890123456,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"warn_margin_gb\": 9500000000000000"), std::string::npos) << text;
  EXPECT_NE(text.find("\"min_free_percent\": 2.5,"), std::string::npos) << text;
  // The integers in the file read back into doubles with no loss, so the whole document compares
  // equal.
  EXPECT_EQ(read_settings(paths.settings_json), s);

  EXPECT_EQ(json_number(1e20).dump(), "1e+20");  // past a JSON integer
  // The size decides without regard to the sign.
  EXPECT_EQ(json_number(-2e15).dump(), "-2000000000000000");
  // Below 10^15 a whole number keeps its ".0" and stays a floating-point number in the file.
  EXPECT_EQ(json_number(20.0).dump(), "20.0");
}

TEST_F(QordirTest, AnEditWithoutAFileStartsFromTheDefaults) {
  ASSERT_TRUE(
      set_recovery_words_mark(sfs, paths.settings_json, RecoveryWordsMark::pending).has_value());
  const auto value = read_json<nlohmann::json>(paths.settings_json).value().value();
  EXPECT_EQ(value["recovery_words"], "pending");
  // With no file the edit writes the complete defaults, unlike the edit of an existing file, which
  // adds nothing else.
  EXPECT_EQ(value["trash_days"], 30);
  EXPECT_EQ(value["disk_guard"]["warn_margin_gb"], 25.0);
  Settings expected;
  expected.recovery_words = RecoveryWordsMark::pending;
  EXPECT_EQ(read_settings(paths.settings_json), expected);

  // An edit does not read past a file it cannot use.
  write_file(paths.settings_json, R"({"v": 3, "theme": "dark"})");
  auto r = set_recovery_words_mark(sfs, paths.settings_json, RecoveryWordsMark::saved);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "newer_version");
  // The refused edit leaves the newer file byte for byte as it was.
  EXPECT_EQ(read_file(paths.settings_json), R"({"v": 3, "theme": "dark"})");
}
