#pragma once
// A fresh index for the row tests, with quick ways to make rows and to read
// the file back through the sqlite3 tool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/library/index/index.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "sqlite_hooks.hpp"
#include "support.hpp"

namespace qor_library::index::test {

using qor_record::ids::Hash32;

// A hash whose bytes are all `n` but the last, which is `m`.
inline Hash32 hash_of(std::uint8_t n, std::uint8_t m = 0) {
  Hash32 h;
  h.bytes.fill(n);
  h.bytes[31] = m;
  return h;
}

// The hash as the sqlite3 tool prints hex(hash).
inline std::string hex_upper(const Hash32& h) {
  std::string s = h.text();
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

inline FileRow file_at(std::string path, std::uint8_t state = file_state::kPresent,
                       std::uint8_t area = file_area::kPersonFolder,
                       std::optional<Hash32> hash = std::nullopt) {
  FileRow row;
  row.rel_path = std::move(path);
  row.area = area;
  row.size = 1000;
  row.mtime_ms = 1'700'000'000'000;
  row.hash = hash;
  row.state = state;
  row.scan_gen = 1;
  row.first_seen_ms = 1'700'000'000'500;
  return row;
}

struct PhotoSpec {
  explicit PhotoSpec(const Hash32& h) : hash(h) {}
  PhotoSpec& received(std::int64_t ms) {
    received_ms = ms;
    return *this;
  }
  PhotoSpec& with_status(std::int64_t s) {
    status = s;
    return *this;
  }
  PhotoSpec& captured(std::optional<std::int64_t> ms) {
    capture_ms = ms;
    return *this;
  }

  Hash32 hash;
  std::int64_t status = 1;
  std::int64_t media = 1;
  std::string mime = "image/jpeg";
  std::int64_t source = 1;
  bool has_source_device = true;
  std::optional<std::int64_t> capture_ms;
  std::int64_t received_ms = 1'700'000'000'000;
};

inline std::string sql_null_or(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : "NULL";
}

class RowsTest : public ::testing::Test {
 protected:
  RowsTest() {
    install_sqlite_hooks();
    index_.emplace(std::move(open_ok(path_).first));
  }

  Index& index() { return *index_; }
  const std::filesystem::path& path() const { return path_; }

  std::int64_t add(const FileRow& row) {
    auto id = index().insert_file(row);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id.value_or(0);
  }

  void add_photo(const PhotoSpec& p) {
    auto r = index().conn().exec(
        fmt::format("INSERT INTO photos (hash, size, source_device, source, media, mime, "
                    "original_name, capture_ms, "
                    "capture_source, received_ms, status) VALUES (X'{}', 1000, {}, {}, {}, '{}', "
                    "'x', {}, 1, {}, {})",
                    p.hash.text(), p.has_source_device ? "zeroblob(32)" : "NULL", p.source, p.media,
                    p.mime, sql_null_or(p.capture_ms), p.received_ms, p.status));
    ASSERT_TRUE(r) << r.error().message();
  }

  void exec(std::string_view sql) {
    auto r = index().conn().exec(sql);
    ASSERT_TRUE(r) << r.error().message();
  }

  // What the sqlite3 tool reads from the file, one row a line.
  std::string cli(std::string_view sql) const { return sqlite3_cli(path_, sql); }

  qor_testkit::TempDir dir_{"qor-index-rows"};
  std::filesystem::path path_ = dir_.path() / "index.sqlite";
  std::optional<Index> index_;
};

// The text with its single quotes doubled, to go between quotes in SQL
// given to the sqlite3 tool.
inline std::string sql_quote_body(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// Joins texts with "\n", the way the sqlite3 tool prints rows.
inline std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += '\n';
    out += s;
  }
  return out;
}

}  // namespace qor_library::index::test
