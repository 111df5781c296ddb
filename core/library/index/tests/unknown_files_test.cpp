/*
 * Checks which files the index reports as unknown: present media files, outside hidden paths and
 * in certain areas, whose content no photo has. Rows go in through the fixture and are read back
 * by id, as a page, and as an overview with folder counts. Several tests compare the result with a
 * separate query run by the sqlite3 tool, so a change to the selection rules has to be made in
 * that query too.
 */
#include <gtest/gtest.h>

#include "rows_support.hpp"

namespace qor_library::index {
namespace unknown_files_test {
namespace {

using qor_record::ids::Hash32;
using test::file_at;
using test::hash_of;
using test::lines;
using test::RowsTest;

// Extensions are given in lower case without the dot; names match in either case, as IMG_1.JPG and
// clip.MoV show below.
constexpr std::string_view kMedia[] = {"jpg", "heic", "mov"};

class UnknownFiles : public RowsTest {
 protected:
  // The defaults describe a file that is selected if its path has a media extension and no hidden
  // part. Gives the id of the new row.
  std::int64_t at(std::string path, std::uint8_t area = file_area::kPersonFolder,
                  std::uint8_t state = file_state::kPresent,
                  std::optional<Hash32> hash = std::nullopt) {
    return add(file_at(std::move(path), state, area, hash));
  }
  // The selection as the sqlite3 tool computes it, by its own rules.
  std::string cli_selection() {
    // NULL hashes need a test of their own: once photos has rows, NULL NOT IN (...) is not true
    // and would drop files that have no hash yet. GLOB minds case, hence lower().
    return cli(
        "SELECT rel_path FROM files f WHERE state = 1 AND area IN (1, 6) AND rel_path NOT GLOB "
        "'.*' AND rel_path "
        "NOT GLOB '*/.*' AND (lower(rel_path) GLOB '*.jpg' OR lower(rel_path) GLOB '*.heic' OR "
        "lower(rel_path) GLOB "
        "'*.mov') AND (hash IS NULL OR hash NOT IN (SELECT hash FROM photos)) ORDER BY rel_path");
  }
  static std::vector<std::string> paths(const std::vector<UnknownFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.rel_path);
    return out;
  }
};

TEST_F(UnknownFiles, WhatIsSelected) {
  struct Case {
    std::string path;
    std::uint8_t area;
    std::uint8_t state;
    bool selected;
  };
  // Each case that is not selected breaks one rule only, so a failure names the rule. "Anna/jpg"
  // has no dot, which shows that the extension is matched with its dot and not as a bare ending.
  const Case cases[] = {
      {"Anna/IMG_1.JPG", file_area::kPersonFolder, file_state::kPresent, true},
      {"Other/clip.MoV", file_area::kElsewhere, file_state::kPresent, true},
      {"top.heic", file_area::kElsewhere, file_state::kPresent, true},
      {"Anna/.hidden/IMG_2.JPG", file_area::kPersonFolder, file_state::kPresent, false},
      {".thumbs/IMG_3.JPG", file_area::kElsewhere, file_state::kPresent, false},
      {"Anna/.IMG_4.JPG", file_area::kPersonFolder, file_state::kPresent, false},
      {"Albums/Trip/IMG_5.JPG", file_area::kAlbums, file_state::kPresent, false},
      {"Anna/kept.jpg", file_area::kKeptByDelete, file_state::kPresent, false},
      {"Anna/notes.txt", file_area::kPersonFolder, file_state::kPresent, false},
      {"Anna/jpg", file_area::kPersonFolder, file_state::kPresent, false},
      {"Anna/gone.jpg", file_area::kPersonFolder, file_state::kGone, false},
      {"Anna/changed.jpg", file_area::kPersonFolder, file_state::kChanged, false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    const auto id = at(c.path, c.area, c.state);
    // The lookup by id must apply the same rules as the list, not just find the row.
    EXPECT_EQ(index().unknown_file(id, kMedia).value().has_value(), c.selected) << c.path;
    if (c.selected) want.push_back(c.path);
  }
  // std::string compares bytes, which is the order the page uses.
  std::sort(want.begin(), want.end());
  const auto page = index().unknown_files(0, 100, kMedia).value();
  EXPECT_EQ(page.total, want.size());
  EXPECT_EQ(paths(page.files), want);
  EXPECT_EQ(lines(want), cli_selection());
  // An id without a row gives an empty optional, not an error.
  EXPECT_EQ(index().unknown_file(9999, kMedia).value(), std::nullopt);
}

TEST_F(UnknownFiles, AFileIsListedUntilAPhotoHasItsContent) {
  const auto h = hash_of(5);
  const auto no_hash = at("a/1.jpg");
  const auto hashed = at("a/2.jpg", file_area::kPersonFolder, file_state::kPresent, h);
  const auto one = index().unknown_file(hashed, kMedia).value();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (UnknownFile{hashed, "a/2.jpg", 1000}));
  // The new photo has the hash of a/2.jpg, which leaves the list with no change to its own row.
  // a/1.jpg has no hash to match and stays.
  add_photo(test::PhotoSpec(h));
  EXPECT_EQ(index().unknown_file(hashed, kMedia).value(), std::nullopt);
  EXPECT_TRUE(index().unknown_file(no_hash, kMedia).value());
  EXPECT_EQ(index().unknown_files(0, 10, kMedia).value().total, 1u);
  EXPECT_EQ(cli_selection(), "a/1.jpg");
}

TEST_F(UnknownFiles, PagesInByteOrderWithFolderCounts) {
  at("b/2.jpg");
  at("a/1.jpg");
  at("a.jpg");
  const auto page = index().unknown_files(0, 2, kMedia).value();
  EXPECT_EQ(page.total, 3u);
  // '.' is 0x2E and '/' is 0x2F, so "a.jpg" comes before "a/1.jpg". The total counts all three
  // files although the page holds two.
  EXPECT_EQ(paths(page.files), (std::vector<std::string>{"a.jpg", "a/1.jpg"}));
  EXPECT_EQ(paths(index().unknown_files(2, 2, kMedia).value().files),
            (std::vector<std::string>{"b/2.jpg"}));
  // Offsets and limits beyond any count are taken as they are.
  EXPECT_EQ(paths(index().unknown_files(1, UINT64_MAX, kMedia).value().files),
            (std::vector<std::string>{"a/1.jpg", "b/2.jpg"}));
  EXPECT_TRUE(index().unknown_files(UINT64_MAX, UINT64_MAX, kMedia).value().files.empty());

  // a.jpg lies in no folder, so the folder counts add up to 2 while the total is 3.
  const std::vector<UnknownFolderCount> folders = {{"a", 1}, {"b", 1}};
  const auto overview = index().unknown_files_overview(0, 2, kMedia).value();
  EXPECT_EQ(overview.total, 3u);
  EXPECT_EQ(paths(overview.files), (std::vector<std::string>{"a.jpg", "a/1.jpg"}));
  EXPECT_EQ(overview.folders, folders);
  // Offset 5 is past the three files: the page is empty, but the total and the folders still
  // describe the whole selection.
  const auto far = index().unknown_files_overview(5, 2, kMedia).value();
  EXPECT_EQ(far.total, 3u);
  EXPECT_TRUE(far.files.empty());
  EXPECT_EQ(far.folders, folders);
  EXPECT_EQ(index().unknown_files_overview(1, UINT64_MAX, kMedia).value().files.size(), 2u);
  EXPECT_EQ(cli_selection(), "a.jpg\na/1.jpg\nb/2.jpg");
}

TEST_F(UnknownFiles, FolderCountsInByteOrder) {
  for (const char* p : {"b/1.jpg", "B/2.jpg", "é/3.jpg", "b/c/4.jpg", "a b/5.jpg", "top.jpg"})
    at(p);
  const auto overview = index().unknown_files_overview(0, 10, kMedia).value();
  // Files count towards their first path component, so b/c/4.jpg makes "b" 2, and top.jpg counts
  // for none. In byte order 'B' (0x42) comes before 'a' (0x61), and "é" comes last because its
  // UTF-8 form starts with 0xC3.
  EXPECT_EQ(overview.folders,
            (std::vector<UnknownFolderCount>{{"B", 1}, {"a b", 1}, {"b", 2}, {"é", 1}}));
  EXPECT_EQ(paths(overview.files), (std::vector<std::string>{"B/2.jpg", "a b/5.jpg", "b/1.jpg",
                                                             "b/c/4.jpg", "top.jpg", "é/3.jpg"}));
  EXPECT_EQ(paths(overview.files), paths(index().unknown_files(0, 10, kMedia).value().files));
}

TEST_F(UnknownFiles, NoExtensionsSelectNothing) {
  // This file would be selected with kMedia, so the empty results come from the empty list alone.
  const auto id = at("a/1.jpg");
  EXPECT_EQ(index().unknown_file(id, {}).value(), std::nullopt);
  EXPECT_EQ(index().unknown_files(0, 10, {}).value(), UnknownPage{});
  EXPECT_EQ(index().unknown_files_overview(0, 10, {}).value(), UnknownOverview{});
}

TEST_F(UnknownFiles, ExtensionsAreBoundNotSpliced) {
  at("a/1.jpg");
  // Both strings hold a quote that would end an SQL literal if they were pasted into the text.
  const std::string_view hostile[] = {"jpg') OR 1=1 --", "jpg'"};
  EXPECT_EQ(index().unknown_files(0, 10, hostile).value().total, 0u);
  const auto from = unknown_from(hostile);
  EXPECT_EQ(from.clause.find("OR 1=1"), std::string::npos);
  ASSERT_EQ(from.params.size(), 5u);
  // SQL parameters count from 1 and the vector from 0, so params[3] is the value of ?4. Three
  // parameters come before the two patterns, which makes five, and the quote stays plain data
  // inside the pattern.
  EXPECT_EQ(std::get<std::string>(from.params[3]), "%.jpg') OR 1=1 --");
  EXPECT_NE(from.clause.find("(f.rel_path LIKE ?4 OR f.rel_path LIKE ?5)"), std::string::npos);
  EXPECT_EQ(cli("SELECT COUNT(*) FROM files"), "1");
}

}  // namespace
}  // namespace unknown_files_test
}  // namespace qor_library::index
