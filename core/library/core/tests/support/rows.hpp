#pragma once
// Rows and files for the tests of the queries, folder renames, the replica
// list and the Mirror edits.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "library_fixture.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/index/index.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"

namespace library_test {

inline qor_record::ids::Hash32 hash_of(std::uint8_t n) {
  qor_record::ids::Hash32 h;
  h.bytes.fill(n);
  return h;
}

inline qor_record::ids::PersonId person_of(std::uint8_t n) {
  qor_record::ids::PersonId p;
  p.bytes.fill(n);
  return p;
}

inline qor_library::index::FileRow file_row(
    std::string rel_path, std::optional<std::uint8_t> hash,
    std::uint8_t area = qor_library::index::file_area::kPersonFolder,
    std::uint8_t state = qor_library::index::file_state::kPresent,
    std::int64_t mtime_ms = 1'700'000'000'000) {
  qor_library::index::FileRow row;
  row.rel_path = std::move(rel_path);
  row.area = area;
  row.size = 10;
  row.mtime_ms = mtime_ms;
  if (hash) row.hash = hash_of(*hash);
  row.state = state;
  row.first_seen_ms = 1;
  return row;
}

inline qor_library::index::PhotoRow photo_row(
    std::uint8_t hash, std::uint8_t status = 1,
    std::optional<std::int64_t> capture_ms = 1'700'000'000'000) {
  qor_library::index::PhotoRow row;
  row.hash = hash_of(hash);
  row.size = 10;
  row.source = 1;
  row.media = 1;
  row.mime = "image/jpeg";
  row.original_name = "IMG.jpg";
  row.capture_ms = capture_ms;
  row.received_ms = 1;
  row.status = status;
  return row;
}

// Runs the write on the library's writer and stops the test on failure.
template <class F>
void write_rows(const qor_library::core::Library& lib, F&& write) {
  auto r = lib.with_index(
      [&](qor_library::index::Index& ix) -> qor_library::index::Result<void> { return write(ix); });
  ASSERT_TRUE(r.has_value()) << r.error().debug();
}

inline std::int64_t insert(qor_library::index::Index& ix, const qor_library::index::FileRow& row) {
  auto id = ix.insert_file(row);
  EXPECT_TRUE(id.has_value()) << id.error().debug();
  return id.value_or(0);
}

// A statement that refuses one kind of change, as a full disk or a broken
// file would, so that a transaction fails where a test wants it to.
inline void refuse(const qor_library::core::Library& lib, std::string_view name,
                   std::string_view when) {
  const std::string sql = "CREATE TRIGGER " + std::string(name) + " " + std::string(when) +
                          " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END";
  write_rows(lib, [&](qor_library::index::Index& ix) { return ix.conn().exec(sql); });
}

// Lines of a query run by the sqlite3 tool on the index file.
inline std::string sqlite3_lines(const std::filesystem::path& db, const std::string& sql) {
  auto r = qor_testkit::run_command("sqlite3 -readonly '" + db.string() + "' \"" + sql + "\"");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A library opened for each test.
class OpenLibraryTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
  }

  std::optional<Library> lib;
};

}  // namespace library_test
