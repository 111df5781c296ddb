/*
 * Checks the two small JSON files kept in the drives folder: an object that remembers for each key
 * whether the drive was internal, and an array of keys marked as second drives. The tests lay down
 * a file's text, read it through the code, let the code rewrite it and compare the exact bytes.
 * Damaged content counts as no content, an unchanged value causes no write, and a failed write
 * leaves the old file in place. Only the marks warn when they cannot be saved.
 */
#include "qor/state/drives/drive_files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_state::drives;

// Must follow the logged wording: after a change there the check for no warning would still pass,
// while those that count one would fail.
constexpr std::string_view kWarning = "usb mirror: the second-drive mark could not be saved";

class DriveFilesTest : public ::testing::Test {
 protected:
  void put(std::string_view name, std::string_view text) {
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << text;
  }
  // An absent file gives nullopt, so it is told apart from an empty one.
  std::optional<std::string> text_of(std::string_view name) const {
    std::ifstream in(folder / name, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A durable write renames a new file over the old one, so an unchanged inode shows that nothing
  // was written.
  ino_t inode_of(std::string_view name) const {
    struct stat st {};
    EXPECT_EQ(::stat((folder / name).c_str(), &st), 0);
    return st.st_ino;
  }
  // Fails the named step of every durable write as the system would.
  SafeFs failing_at(std::string step, std::errc error) const {
    // Both values are captured by copy because the hook lives on in the returned SafeFs after this
    // call ends.
    return fs_.with_step_hook([step, error](std::string_view s, const fs::path&) {
      return s == step ? std::make_error_code(error) : std::error_code{};
    });
  }

  qor_testkit::TempDir dir{"qor-drive-files"};
  // Built from dir, so it must stay declared after it. The folder is not created here: the cases
  // without a file need the code to make it.
  fs::path folder = dir.path() / "cache" / "drives";
  SafeFs fs_ = SafeFs::make(qor_clock::ManualClock::shared());
};

struct KindCase {
  const char* name;
  std::optional<std::string> file;
  std::optional<bool> recalled;
  std::string after_remembering_true;
};

// Text that does not parse as a whole, or a value that is not a boolean, recalls nothing and is
// replaced by the next write. In a good object the other entries survive, even one like "x":1, and
// keys come out sorted, so mA moves before x.
TEST_F(DriveFilesTest, KindsReadBestEffortAndWriteOneCompactObject) {
  const std::vector<KindCase> cases = {
      {"no file", std::nullopt, std::nullopt, R"({"mA":true})"},
      {"empty array", "[]", std::nullopt, R"({"mA":true})"},
      {"string value", R"({"mA":"yes"})", std::nullopt, R"({"mA":true})"},
      {"not JSON", "{\"mA\":tru", std::nullopt, R"({"mA":true})"},
      {"trailing text", R"({"mA":false} x)", std::nullopt, R"({"mA":true})"},
      {"other drives kept", R"({ "x" : 1, "mA": false })", false, R"({"mA":true,"x":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    if (c.file) put(kInternalKindsFile, *c.file);
    EXPECT_EQ(recalled_internal(folder, "mA"), c.recalled);
    remember_internal(fs_, folder, "mA", true);
    EXPECT_EQ(text_of(kInternalKindsFile), c.after_remembering_true);
    EXPECT_EQ(recalled_internal(folder, "mA"), true);
    EXPECT_EQ(recalled_internal(folder, "mB"), std::nullopt);
  }
}

// The space after the colon matters: a rewrite would give the compact {"mA":false}, so the text
// check catches it as well as the inode.
TEST_F(DriveFilesTest, RememberingTheSameKindLeavesTheFileAlone) {
  put(kInternalKindsFile, R"({"mA": false})");
  const auto before = inode_of(kInternalKindsFile);
  remember_internal(fs_, folder, "mA", false);
  EXPECT_EQ(inode_of(kInternalKindsFile), before);
  EXPECT_EQ(text_of(kInternalKindsFile), R"({"mA": false})");
}

struct MarkCase {
  const char* name;
  std::optional<std::string> file;
  std::vector<std::string> read;
  std::string after_marking;
};

// One wrong element spoils the whole list: ["mA", 1] reads as empty, and marking mB then writes
// ["mB"], so mA is lost. White space after the array is accepted, any other text is not.
TEST_F(DriveFilesTest, MarksReadOnlyAWholeArrayOfStrings) {
  const std::vector<MarkCase> cases = {
      {"no file", std::nullopt, {}, R"(["mB"])"},
      {"one mark", R"(["mA"])", {"mA"}, R"(["mA","mB"])"},
      {"white space after", "[\"mA\"] \t\r\n", {"mA"}, R"(["mA","mB"])"},
      {"text after the array", R"(["mA"] x)", {}, R"(["mB"])"},
      {"second array after", R"(["mA"]["mC"])", {}, R"(["mB"])"},
      {"not strings", R"(["mA", 1])", {}, R"(["mB"])"},
      {"an object", R"({"mA": true})", {}, R"(["mB"])"},
      {"a string", R"("mA")", {}, R"(["mB"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    if (c.file) put(kSecondDrivesFile, *c.file);
    EXPECT_EQ(read_second_drive_tags(folder), c.read);
    write_second_drive_tag(fs_, folder, "mB");
    EXPECT_EQ(text_of(kSecondDrivesFile), c.after_marking);
  }
}

TEST_F(DriveFilesTest, AMarkAlreadyListedDoesNotGrowTheList) {
  put(kSecondDrivesFile, R"(["mA", "mB"])");
  const auto before = inode_of(kSecondDrivesFile);
  write_second_drive_tag(fs_, folder, "mB");
  EXPECT_EQ(inode_of(kSecondDrivesFile), before);
  EXPECT_EQ(read_second_drive_tags(folder), (std::vector<std::string>{"mA", "mB"}));
}

// The two steps stand for a write that never starts and one that stops just before the new file
// takes the old one's place.
TEST_F(DriveFilesTest, AFailedWriteKeepsTheOldFileAndOnlyWarnsForMarks) {
  auto& log = qor_testkit::LogCapture::get();
  struct Case {
    const char* name;
    std::string step;
    std::errc error;
  };
  const std::vector<Case> cases = {
      {"read-only folder", "write", std::errc::read_only_file_system},
      {"cut off before the rename", "rename", std::errc::interrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    put(kInternalKindsFile, R"({"mA":false})");
    put(kSecondDrivesFile, R"(["mA"])");
    const auto broken = failing_at(c.step, c.error);
    log.clear();

    remember_internal(broken, folder, "mA", true);
    // mA changes a known value and mB adds a new key, so both ways to cause a write are tried.
    remember_internal(broken, folder, "mB", true);
    EXPECT_TRUE(log.with_message(kWarning).empty());
    EXPECT_EQ(text_of(kInternalKindsFile), R"({"mA":false})");
    EXPECT_EQ(recalled_internal(folder, "mA"), false);

    write_second_drive_tag(broken, folder, "mB");
    EXPECT_EQ(text_of(kSecondDrivesFile), R"(["mA"])");
    const auto warned = log.with_message(kWarning);
    // Must stop the test on a mismatch, since the next lines read the first entry.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, qor_applog::Level::Warn);
    EXPECT_EQ(warned[0].target, "qor_api::state::mirrors");
    EXPECT_TRUE(warned[0].fields.contains("error"));
  }
}

TEST_F(DriveFilesTest, AFolderThatCannotBeMadeOnlyWarns) {
  auto& log = qor_testkit::LogCapture::get();
  fs::create_directories(folder.parent_path());
  // A plain file now holds the folder's path, so creating the folder and opening anything inside
  // it both fail.
  std::ofstream(folder) << "a file where the folder should be";
  log.clear();
  remember_internal(fs_, folder, "mA", true);
  EXPECT_EQ(recalled_internal(folder, "mA"), std::nullopt);
  write_second_drive_tag(fs_, folder, "mA");
  EXPECT_TRUE(read_second_drive_tags(folder).empty());
  EXPECT_EQ(log.with_message(kWarning).size(), 1u);
}

}  // namespace
