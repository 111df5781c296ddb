/*
 * Sets up photo folders from scratch and inspects what ends up on disk. Each test builds a family,
 * passes it to Library::create or create_library, and then checks the returned error or the files
 * that were written. The fixture starts with no photo folder and a fixed wall clock, so stored
 * times can be compared exactly. Tests that choose the random numbers or break a write do so
 * through CreateSeams. The tests of a refused or failed set-up also check that nothing of it stays
 * behind.
 */
#include <regex>

#include "folder_tree.hpp"
#include "library_fixture.hpp"
#include "qor/library/core/create.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/library/volume/volume.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"

using namespace library_test;

namespace {

// The fs field stays unset here, so a test that wants a given file system name sets it on its own
// copy.
NewFamily new_family() {
  NewFamily f;
  f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
  f.genesis = "9f2c";
  f.root_key = "rk-1";
  f.family_name = "The Family";
  f.role = "photo_home";
  f.key_ref = nlohmann::json{{"store", "file"}, {"id", 7}};
  return f;
}

class CreateTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A test that needs the photo folder to exist beforehand makes it itself. Removing a path that
    // is not there is no error.
    fs::remove_all(library);
    // The time has a part below one second (123 ms), so a created_ms cut to whole seconds would
    // fail the comparison.
    clock->set_wall_ms(1'790'000'000'123);
  }

  Result<Opened> create(const CreateSeams& seams = {},
                        std::optional<qor_library::qordir::RecoveryWordsMark> mark = {}) {
    return create_library(config(), new_family(), {}, mark, seams);
  }

  // Only for tests where the settings file must exist and parse, since both layers of the result
  // are unwrapped without a check.
  nlohmann::json settings_doc() {
    return qor_library::qordir::read_json<nlohmann::json>(paths.settings_json).value().value();
  }
};

TEST_F(CreateTest, AFolderWithAHiddenFolderIsAlreadySetUpAndNothingIsWritten) {
  // Just the folder is made, with no family or settings file in it, and that alone must be enough
  // for already_set_up.
  fs::create_directories(paths.root);
  qor_testkit::write_file(library / "IMG_1.jpg", "photo");
  const auto before = folder_tree(library);
  auto r = Library::create(config(), new_family(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "already_set_up");
  EXPECT_EQ(r.error().message(), "the photo folder cannot be used: already_set_up");
  EXPECT_EQ(folder_tree(library), before);
}

TEST_F(CreateTest, WritesTheFamilyAndDefaultSettingsAndOpens) {
  auto r = Library::create(config(), new_family(), {});
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  const auto family = read_family();
  EXPECT_EQ(family.family, "fmzxw6ytboi4dqnrrgq3tonjzga");
  EXPECT_EQ(family.genesis, "9f2c");
  EXPECT_EQ(family.root_key, "rk-1");
  EXPECT_EQ(family.family_name, "The Family");
  EXPECT_EQ(family.role, "photo_home");
  EXPECT_EQ(family.key_ref, new_family().key_ref);
  EXPECT_EQ(family.device, me.text());
  EXPECT_TRUE(std::regex_match(family.folder_instance, std::regex("[0-9a-f]{32}")))
      << family.folder_instance;
  EXPECT_EQ(family.created_ms, 1'790'000'000'123u);
  EXPECT_EQ(family.written_ms, family.created_ms);
  EXPECT_EQ(family.app_version, "test");
  // Without a given name, the volume's.
  EXPECT_EQ(family.fs, qor_library::volume::volume_of(library).file_system);

  const auto settings = settings_doc();
  EXPECT_FALSE(settings.contains("recovery_words"));
  EXPECT_EQ(settings, qor_library::qordir::settings_value(qor_library::qordir::Settings{}));
  // The comparison above would follow any change of the defaults, so two of them are also spelled
  // out as they must appear in the file.
  EXPECT_EQ(settings["disk_guard"]["min_free_gb"], 10.0);
  EXPECT_EQ(settings["trash_days"], 30);

  // Open, with the lock held.
  EXPECT_EQ(r->library.folder(), library);
  // r is still in scope and holds the lock, so this second open has to be refused. It must not be
  // dropped before this line.
  auto again = open();
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().get_if<IndexError::Locked>(), nullptr);
}

TEST_F(CreateTest, TheMarkIsWrittenOnlyWhenGiven) {
  auto r = create({}, qor_library::qordir::RecoveryWordsMark::pending);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(settings_doc()["recovery_words"], "pending");
  EXPECT_EQ(r->library.recovery_words_mark().value(),
            qor_library::qordir::RecoveryWordsMark::pending);
}

TEST_F(CreateTest, TheFileSystemNameGivenIsWritten) {
  auto f = new_family();
  f.fs = "exfat";
  auto r = Library::create(config(), f, {});
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(read_family().fs, "exfat");
}

// The id is two 64-bit draws, each written as 16 lower-case hex digits, the first draw in front.
// For 1 and 0xAB that is 0000000000000001 followed by 00000000000000ab; without the padding it
// would shrink to 1ab and lose its fixed length of 32.
TEST_F(CreateTest, FolderInstanceKeepsLeadingZeros) {
  struct Case {
    std::uint64_t first;
    std::uint64_t second;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, 0, "00000000000000000000000000000000"},
      {1, 0xAB, "000000000000000100000000000000ab"},
      {UINT64_MAX, 0x0F, "ffffffffffffffff000000000000000f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The case before left a finished set-up here, which would be refused as already_set_up.
    fs::remove_all(library);
    int draw = 0;
    CreateSeams seams;
    seams.random = [&](std::span<std::uint8_t> out) {
      // The bytes are copied in the machine's own order, so the expected text matches only if the
      // number is read back in that order too. The counter starts at 0 again for each case.
      const std::uint64_t v = draw++ == 0 ? c.first : c.second;
      EXPECT_EQ(out.size(), 8u);
      std::memcpy(out.data(), &v, 8);
      return std::error_code();
    };
    auto r = create(seams);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(read_family().folder_instance, c.text);
  }
}

// A set-up that fails part way leaves the folder as it was, so a second
// try is not refused as set up and the folder never opens as deleted.
TEST_F(CreateTest, AFailedSetUpLeavesTheFolderAsItWasAndARetrySucceeds) {
  struct Case {
    const char* name;
    bool folder_existed;
  };
  for (const Case c : {Case{"photo folder with photos", true}, Case{"new photo folder", false}}) {
    SCOPED_TRACE(c.name);
    // Parent goes as well, so in the second case two levels of folders are missing and have to be
    // made by the set-up.
    fs::remove_all(dir.path() / "Parent");
    const fs::path nested = dir.path() / "Parent" / "Photos";
    if (c.folder_existed) {
      fs::create_directories(nested / "Alice");
      qor_testkit::write_file(nested / "Alice" / "IMG_1.jpg", "photo");
    }
    // Taken from above Parent, so that an empty Parent left behind by the failed set-up would show
    // as a difference.
    const auto before = folder_tree(dir.path());
    auto cfg = config();
    cfg.photo_folder = nested;
    CreateSeams seams;
    seams.write_step = [](std::string_view step, const fs::path& file) {
      // Matching the start of the name also catches a file whose name goes on after settings.json.
      if (step == "write" && file.filename().string().starts_with("settings.json"))
        return std::make_error_code(std::errc::io_error);
      return std::error_code();
    };
    auto failed = create_library(cfg, new_family(), {}, std::nullopt, seams);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().get_if<IndexError::Io>(), nullptr) << failed.error().debug();
    EXPECT_EQ(folder_tree(dir.path()), before);

    auto retried = Library::create(cfg, new_family(), {});
    ASSERT_TRUE(retried.has_value()) << retried.error().debug();
    EXPECT_TRUE(fs::exists(nested / ".qor" / "settings.json"));
  }
}

TEST_F(CreateTest, NoRandomNumbersIsInvalidAndLeavesNothing) {
  CreateSeams seams;
  seams.random = [](std::span<std::uint8_t>) {
    return std::make_error_code(std::errc::function_not_supported);
  };
  auto r = create(seams);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "invalid");
  // Only the start is compared, because the text for the error itself depends on the platform.
  EXPECT_TRUE(r.error().message().starts_with("invalid: no random numbers from the system: "))
      << r.error().message();
  EXPECT_FALSE(fs::exists(library));
}

TEST_F(CreateTest, AFailureAfterTheHiddenFolderWasMadeRemovesIt) {
  // The index folder cannot be made: a file stands in its way.
  fs::create_directories(library);
  qor_testkit::write_file(library / "IMG_1.jpg", "photo");
  qor_testkit::write_file(dir.path() / "blocker", "x");
  auto cfg = config();
  // This failure needs no seam and holds for root too, whom missing write rights would not stop.
  cfg.index_folder = dir.path() / "blocker" / "index";
  auto r = create_library(cfg, new_family(), {}, std::nullopt, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(paths.root));
  EXPECT_EQ(qor_testkit::read_file(library / "IMG_1.jpg"), "photo");
}

}  // namespace
