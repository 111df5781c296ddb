#include "qor/library/core/folder_checks.hpp"
#include "library_fixture.hpp"
#include "qor/testkit/files.hpp"

using namespace library_test;

TEST(FolderChecks, OneFolderName) {
  for (const char* good : {"iPhone", "a b", "Ünïcode", ".hidden", "..."})
    EXPECT_TRUE(is_one_folder_name(good)) << good;
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a:b"),
                               std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_one_folder_name(bad)) << bad;
  }
}

TEST(FolderChecks, PrettyHostname) {
  EXPECT_EQ(pretty_hostname("PRETTY_HOSTNAME=\"Anna's laptop\"\nCHASSIS=laptop\n"),
            "Anna's laptop");
  EXPECT_EQ(pretty_hostname("PRETTY_HOSTNAME=Den\n"), "Den");
  EXPECT_EQ(pretty_hostname("CHASSIS=laptop\n"), std::nullopt);
  EXPECT_EQ(pretty_hostname("PRETTY_HOSTNAME=\n"), std::nullopt);
  qor_testkit::TempDir dir("qor-library");
  EXPECT_FALSE(computer_name(dir.path() / "missing").empty());
  qor_testkit::write_file(dir.path() / "machine-info", "PRETTY_HOSTNAME=Kitchen\n");
  EXPECT_EQ(computer_name(dir.path() / "machine-info"), "Kitchen");
}

TEST(FolderChecks, WaitingRenamesSkipBadEntries) {
  qor_testkit::TempDir dir("qor-library");
  const fs::path file = dir.path() / "folder-renames.json";
  qor_record::ids::PersonId person;
  person.bytes.fill(3);
  const std::string p = person.text();
  const std::string d = device(5).text();
  qor_record::ids::SourceId source;
  source.bytes.fill(6);
  const std::string s = source.text();
  qor_testkit::write_file(file, R"([{"from":"Phone","owner":")" + d + R"(","person":")" + p +
                                    R"("},{"from":"Cam","owner":")" + s + R"(","person":")" + p +
                                    R"("},{"from":"a/b","owner":")" + d + R"(","person":")" + p +
                                    R"("},{"from":"X","owner":"nope","person":")" + p +
                                    R"("},{"from":"Y","owner":")" + d + R"(","person":5},7])");
  qor_testkit::LogCapture::get().clear();
  const auto got = read_waiting_renames(file);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (WaitingRename{"Phone", qor_library::owners::FolderOwner(device(5)), person}));
  EXPECT_EQ(got[1].from, "Cam");
  const auto warned =
      qor_testkit::LogCapture::get().with_message("a waiting folder rename was ignored");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at("kind"), "path_in_folder_name");
  for (const char* text : {"", "{}", "not json", "\"[]\""}) {
    qor_testkit::write_file(file, text);
    EXPECT_TRUE(read_waiting_renames(file).empty()) << text;
  }
  EXPECT_TRUE(read_waiting_renames(dir.path() / "missing.json").empty());
}

TEST_F(LibraryTest, WaitingRenameOfAGoneDeviceFolderIsDropped) {
  qor_record::ids::PersonId person;
  person.bytes.fill(3);
  qor_testkit::write_file(paths.folder_renames, R"([{"from":"Old","owner":")" + device(5).text() +
                                                    R"(","person":")" + person.text() + R"("}])");
  auto r = open();
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_FALSE(r->library.rename_waiting());
}
