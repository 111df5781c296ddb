/*
 * Makes photo bytes, part files and index rows for tests of storing, and keeps one library open in
 * lib. SetUp prepares the folder through LibraryTest and then opens it; part() writes the files
 * and returns the record that describes them, stored() unwraps an outcome, and photo() and files()
 * look up by hash what the index holds. The helpers that use with_index need lib to be open.
 * reopen() and delete_here() replace it, so no reference into the old library may be kept across
 * them.
 */
#pragma once
// A library opened for storing received files, with part files made as the
// incoming folder would leave them.

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "library_fixture.hpp"
#include "qor/library/core/store.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/library/index/index.hpp"
#include "qor/library/qordir/deleted_here.hpp"
#include "qor/media/jpegenc/jpegenc.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/picture.hpp"

namespace library_test {

namespace ix = qor_library::index;
namespace incoming = qor_library::incoming;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;

// An encoded picture of side by side pixels, unlike png_bytes, which has no image data behind its
// header. A failed encode throws from value().
inline std::string jpeg_bytes(std::uint32_t seed, std::uint32_t side = 64) {
  const auto picture = qor_testkit::test_photo(side, side, seed);
  const auto bytes = qor_media::jpegenc::encode_rgb(side, side, picture.rgb, 90).value();
  return std::string(bytes.begin(), bytes.end());
}

inline std::string png_bytes(std::uint32_t seed) {
  // The length 16 is given because the literal holds zero bytes; without it the string would end
  // after the 8 signature bytes. Seed 5 gives 16 + 10 = 26 bytes.
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "png body " + std::to_string(seed);
}

// A count from the environment, for a crash drill's longer run by hand;
// the default keeps the case short.
inline std::size_t drill_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  // strtoull gives 0 for text without a leading number, so "abc", "" and "0" all mean the
  // fallback, while "200" gives 200.
  const auto n = std::strtoull(v, nullptr, 10);
  return n == 0 ? fallback : static_cast<std::size_t>(n);
}

inline PersonId person(std::uint8_t fill) {
  PersonId p;
  p.bytes.fill(fill);
  return p;
}

inline std::int64_t mtime_ms(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Seconds are widened to 64 bits before the multiplication, and the rest is cut, not rounded:
  // 1.2349 s gives 1234.
  return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Failures are recorded without stopping the test, and an empty Stored comes back. The early
// return keeps r->value from being read on an error; get_if is null when the outcome is of another
// kind.
inline StoreOutcome::Stored stored(const Result<StoreOutcome>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().debug());
  if (!r) return {};
  const auto* s = std::get_if<StoreOutcome::Stored>(&r->value);
  EXPECT_NE(s, nullptr);
  return s ? *s : StoreOutcome::Stored{};
}

class StoreTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    reopen();
  }

  void reopen() {
    // The old library is closed before the next one opens on the same folder; otherwise both would
    // be open at once. If the open fails, lib stays empty.
    lib.reset();
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
  }

  // A finished part file of these bytes, with its sidecar.
  incoming::Finished part(std::string_view bytes, std::string name,
                          std::optional<std::string> who = std::nullopt,
                          std::optional<incoming::PartCapture> capture = std::nullopt) {
    incoming::Finished f;
    // The counter keeps parts of equal bytes or names apart: the first call makes t1.part and
    // t1.json, the second t2.part and t2.json.
    const std::string stem = "t" + std::to_string(++parts);
    f.part_path = paths.incoming / (stem + ".part");
    f.meta_path = paths.incoming / (stem + ".json");
    qor_testkit::write_file(f.part_path, bytes);
    // The sidecar on disk is an empty object; name, person and capture are carried in f.meta
    // alone.
    qor_testkit::write_file(f.meta_path, "{}");
    // Hash and size are taken from the bytes, so they match the part file unless a test changes
    // them afterwards.
    f.hash = qor_record::crypto::blake3_256(bytes);
    f.size = bytes.size();
    f.device = phone;
    f.meta.file_name = std::move(name);
    f.meta.person = std::move(who);
    f.meta.capture = capture;
    return f;
  }

  static incoming::PartCapture taken(std::int64_t ms) {
    incoming::PartCapture c;
    c.taken_ms = ms;
    c.offset_min = 0;
    return c;
  }

  // An empty optional means no row for this hash; a failed lookup throws from value().
  std::optional<ix::PhotoRow> photo(const Hash32& h) {
    return lib->with_index([&](ix::Index& i) { return i.photo(h); }).value();
  }
  std::vector<ix::FileRow> files(const Hash32& h) {
    return lib->with_index([&](ix::Index& i) { return i.files_by_hash(h); }).value();
  }
  void put_photo(const ix::PhotoRow& row) {
    ASSERT_TRUE(lib->with_index([&](ix::Index& i) { return i.upsert_photo(row); }).has_value());
  }
  std::int64_t put_file(const ix::FileRow& row) {
    return lib->with_index([&](ix::Index& i) { return i.insert_file(row); }).value();
  }
  // Puts the hash on the deleted-here list and opens the library again.
  void delete_here(const Hash32& h, std::uint64_t size) {
    // The library is closed while its list is rewritten on disk. Loading first keeps the entries
    // of earlier calls.
    lib.reset();
    auto list = qor_library::qordir::DeletedHere::load(paths.deleted_here).value();
    list.insert(h, qor_library::qordir::DeletedPhoto{size, "P/D/x.jpg", 1, std::nullopt});
    ASSERT_TRUE(list.save(paths.deleted_here, sfs).has_value());
    reopen();
  }
  // A file that does not exist yet reads as empty text.
  std::string received_text() {
    std::error_code ec;
    return fs::exists(paths.received, ec) ? qor_testkit::read_file(paths.received) : std::string();
  }
  static ix::PhotoRow photo_row(const Hash32& h, std::uint64_t size, std::uint8_t status) {
    ix::PhotoRow row;
    row.hash = h;
    row.size = size;
    row.source = ix::photo_source::kPhone;
    row.media = 1;
    row.original_name = "old.jpg";
    // The three capture fields agree: 1,600,000,000 s is 2020-09-13 12:26:40 in UTC, and the
    // offset is 0. Change them together.
    row.capture_ms = 1'600'000'000'000;
    row.capture_local = "2020-09-13T12:26:40.000";
    row.capture_offset_min = 0;
    row.capture_source = 5;
    row.received_ms = 1;
    row.status = status;
    return row;
  }
  static ix::FileRow file_row(const Hash32& h, std::string path, std::uint64_t size,
                              std::uint8_t state) {
    ix::FileRow row;
    row.rel_path = std::move(path);
    row.area = ix::file_area::kPersonFolder;
    row.size = size;
    // This time and first_seen_ms are fixed and not read from a file, so a test can tell a kept
    // row from a rewritten one.
    row.mtime_ms = 5;
    row.hash = h;
    row.state = state;
    row.first_seen_ms = 77;
    return row;
  }

  std::optional<Library> lib;
  // Differs from me, device(1), so parts come from another device than the library's own.
  qor_record::ids::DeviceId phone = device(7);
  int parts = 0;
};

}  // namespace library_test
