/*
 * Checks how the recovery-words mark is stored in the library's settings JSON. A test opens a
 * library, sets or clears the mark through it, and then reads the file from disk instead of
 * relying on the library's own answer alone. Some tests replace or remove the file while the
 * library is open, so the mark calls have to work from what is on disk at that moment. A missing
 * file, a damaged file and a refused write each have their own expected result.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "library_fixture.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/testkit/files.hpp"

using namespace library_test;
using qor_library::qordir::RecoveryWordsMark;

namespace {

class RecoveryMarkTest : public LibraryTest {
 protected:
  // Unwraps the read twice, so call it only where the file exists and holds valid JSON.
  nlohmann::json settings_doc() {
    return qor_library::qordir::read_json<nlohmann::json>(paths.settings_json).value().value();
  }
  struct timespec mtime() {
    // Zeroed first, so a failed stat returns time 0, which cannot pass for the time a test set.
    struct stat st {};
    EXPECT_EQ(::stat(paths.settings_json.c_str(), &st), 0);
    return st.st_mtim;
  }
};

TEST_F(RecoveryMarkTest, SettingOnAMissingFileWritesTheDefaultsWithTheMark) {
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  ASSERT_FALSE(fs::exists(paths.settings_json));
  ASSERT_TRUE(opened->library.set_recovery_words_mark(RecoveryWordsMark::pending).has_value());
  // Built from a default Settings value, so the test follows the defaults when they change and
  // pins down only the added mark.
  auto expected = qor_library::qordir::settings_value(qor_library::qordir::Settings{});
  expected["recovery_words"] = "pending";
  EXPECT_EQ(settings_doc(), expected);
  EXPECT_EQ(opened->library.recovery_words_mark().value(), RecoveryWordsMark::pending);

  ASSERT_TRUE(opened->library.set_recovery_words_mark(RecoveryWordsMark::saved).has_value());
  EXPECT_EQ(opened->library.recovery_words_mark().value(), RecoveryWordsMark::saved);
}

TEST_F(RecoveryMarkTest, MembersOnlyANewerVersionKnowsSurviveSetAndClear) {
  qor_testkit::write_file(
      paths.settings_json,
      R"({"v": 1, "trash_days": 7, "later_feature": {"on": true}, "recovery_words": "pending"})");
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  ASSERT_TRUE(opened->library.set_recovery_words_mark(RecoveryWordsMark::saved).has_value());
  auto doc = settings_doc();
  EXPECT_EQ(doc["later_feature"], (nlohmann::json{{"on", true}}));
  EXPECT_EQ(doc["trash_days"], 7);
  EXPECT_EQ(doc["recovery_words"], "saved");

  ASSERT_TRUE(opened->library.clear_recovery_words_mark().has_value());
  doc = settings_doc();
  // Clearing has to take the member out; a null left in its place would still count as contained.
  EXPECT_FALSE(doc.contains("recovery_words"));
  EXPECT_EQ(doc["later_feature"], (nlohmann::json{{"on", true}}));
  EXPECT_EQ(opened->library.recovery_words_mark().value(), std::nullopt);
}

TEST_F(RecoveryMarkTest, TheMarkIsWrittenThroughTheLibrarysFileSteps) {
  qor_testkit::write_file(paths.settings_json, R"({"v": 1, "recovery_words": "pending"})");
  // Shared with the hook, because the config is moved into the library while the test still has to
  // flip the flag. It starts false so that opening succeeds.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  auto c = config();
  c.seams.files = [failing](std::string_view, const fs::path&) -> std::error_code {
    return *failing ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
  };
  auto opened = open(std::move(c));
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  *failing = true;
  EXPECT_FALSE(opened->library.set_recovery_words_mark(RecoveryWordsMark::saved).has_value());
  EXPECT_FALSE(opened->library.clear_recovery_words_mark().has_value());
  // Neither refused call may touch the old value, so the file still says pending.
  EXPECT_EQ(settings_doc()["recovery_words"], "pending");
  *failing = false;
  ASSERT_TRUE(opened->library.set_recovery_words_mark(RecoveryWordsMark::saved).has_value());
  EXPECT_EQ(settings_doc()["recovery_words"], "saved");
}

TEST_F(RecoveryMarkTest, ClearingWithoutAMarkWritesNothing) {
  const std::string text = R"({"v": 1, "trash_days": 7})";
  qor_testkit::write_file(paths.settings_json, text);
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  // An old time, so that any write would show.
  const struct timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, paths.settings_json.c_str(), old, 0), 0);
  ASSERT_TRUE(opened->library.clear_recovery_words_mark().has_value());
  EXPECT_EQ(mtime().tv_sec, 1'000'000);
  EXPECT_EQ(qor_testkit::read_file(paths.settings_json), text);

  // With no file at all, clearing succeeds and must not create one, unlike setting, which writes
  // the defaults.
  fs::remove(paths.settings_json);
  ASSERT_TRUE(opened->library.clear_recovery_words_mark().has_value());
  EXPECT_FALSE(fs::exists(paths.settings_json));
}

TEST_F(RecoveryMarkTest, AnUnreadableFileIsAnErrorAndStaysAsItIs) {
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  const std::string text = R"({"v": 1, "trash_days": )";
  qor_testkit::write_file(paths.settings_json, text);
  // Both calls must report the damaged file. Setting may not treat it like a missing one and write
  // defaults over it, since that would lose what the text still holds.
  for (const bool set : {true, false}) {
    auto r = set ? opened->library.set_recovery_words_mark(RecoveryWordsMark::saved)
                 : opened->library.clear_recovery_words_mark();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "bad_file");
    EXPECT_EQ(qor_testkit::read_file(paths.settings_json), text);
  }
}

}  // namespace
