/*
 * Compares the packed page with the build it was made from and checks that lookups are exact. The
 * first test needs the built page on disk, at the path given by QOR_PAGE_DIST; the others use just
 * the table and blob in the program.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "qor/desktop/page/page.hpp"
#include "qor/testing/paths.hpp"

namespace {

namespace fs = std::filesystem;
using qor_desktop::page::entries;
using qor_desktop::page::find_entry;
using qor_desktop::page::read;

// Binary mode keeps line endings as they are, which a byte-for-byte comparison needs.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every file of the built page, and nothing else, comes back byte for byte.
TEST(PageTable, HoldsEveryBuiltFileByteForByte) {
  const fs::path dist = qor_testing::path("QOR_PAGE_DIST");
  std::set<std::string> built;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    // Packed paths start at the page's root with a slash and use forward slashes on any system.
    const std::string rel = "/" + fs::relative(item.path(), dist).generic_string();
    // The build tool's own folder is not part of the packed page, so it is left out of the
    // expected set.
    if (rel.starts_with("/.vite/")) continue;
    built.insert(rel);
    const auto* entry = find_entry(rel);
    ASSERT_NE(entry, nullptr) << rel;
    EXPECT_EQ(entry->path, rel);
    auto bytes = read(*entry);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, slurp(item.path())) << rel;
  }
  std::set<std::string> packed;
  for (const auto& e : entries()) packed.insert(std::string(e.path));
  // The loop above catches built files that are missing from the table; this also catches packed
  // files that the build doesn't have.
  EXPECT_EQ(packed, built);
  EXPECT_TRUE(built.contains("/index.html"));
  EXPECT_TRUE(qor_desktop::page::blob_matches_table());
}

TEST(PageTable, TypesTheFilesByTheirNames) {
  const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
  };
  for (const auto& e : entries()) {
    for (const auto& [suffix, type] : types) {
      // Files with other endings are not checked here.
      if (e.path.ends_with(suffix)) {
        EXPECT_EQ(e.content_type, type) << e.path;
      }
    }
  }
}

TEST(PageTable, TheDocumentShowsTheStartLineAndNamesItsFilesUnderAssets) {
  const auto* index = find_entry("/index.html");
  ASSERT_NE(index, nullptr);
  const auto html = read(*index);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("Starting Quorrel…"), std::string::npos);
  // The text stops after "index-" because the rest of the file name may change from build to
  // build.
  EXPECT_NE(html->find(R"(<script type="module" crossorigin src="./assets/index-)"),
            std::string::npos);
  EXPECT_NE(html->find(R"(<link rel="stylesheet" crossorigin href="./assets/index-)"),
            std::string::npos);
  // No inline script: every script element names its file.
  EXPECT_EQ(html->find("<script>"), std::string::npos);
}

TEST(PageTable, UnknownPathsAreMisses) {
  // The lookup does no tidying: letter case, doubled slashes, dot segments, queries and percent
  // codes all count as different bytes. Even "/" is a miss at this level.
  for (std::string_view p :
       {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "//index.html",
        "/./index.html", "/assets/", "/assets", "/../index.html", "/index.html?x=1",
        "/index.html%00", "/favicon.ico"}) {
    EXPECT_EQ(find_entry(p), nullptr) << p;
  }
  // The length of 12 takes in the zero byte after the 11 bytes of "/index.html". Without it the
  // view would end before the zero and find the file.
  EXPECT_EQ(find_entry(std::string_view("/index.html\0", 12)), nullptr);
}

}  // namespace
