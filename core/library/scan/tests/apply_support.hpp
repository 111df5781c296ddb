/*
 * Gives the apply tests a fixture that owns an index on disk and a list of deleted photos, on top
 * of the folder and clock of the base fixture. Each call of scan lists the folder, compares the
 * listing with the index, reads what the comparison prepared and applies the result, handing each
 * step's output to the next. Index, deleted list and clock live as long as the fixture, so a test
 * builds history by changing files or time between scans. Helpers read rows and reports back or
 * put in state that an earlier run would have left.
 */
#pragma once
// Whole scans (list, compare, read, apply) of a real photo folder into a
// real index file, on a manual clock.

#include <string>

#include "qor/library/index/index.hpp"
#include "qor/library/scan/apply.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/command.hpp"
#include "support.hpp"

namespace qor_library::scan::testing {

inline constexpr std::int64_t kFileTime = 1'770'000'000'000;

// A small baseline JPEG (3x2, one component); `tag` goes into a comment
// segment so that every tag gives other content.
inline std::string jpeg(std::string_view tag) {
  std::string b = "\xFF\xD8\xFF\xE0";
  // The explicit length keeps the zero bytes; without it the string would end at the first one.
  b += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  b += "\xFF\xFE";
  // A JPEG segment length counts its own two bytes, so tag "a" gives 3. The high byte is fixed at
  // zero below, which limits a tag to 253 bytes.
  const auto len = static_cast<char>(tag.size() + 2);
  b += std::string{'\x00', len};
  b += tag;
  b += std::string("\xFF\xC0\x00\x0B\x08\x00\x02\x00\x03\x01\x01\x11\x00", 13);
  b += "\xFF\xD9";
  return b;
}

// A phone and a person besides the fixture's own.
inline qor_record::ids::DeviceId other_phone() {
  qor_record::ids::DeviceId d;
  d.bytes.fill(5);
  return d;
}
inline qor_record::ids::PersonId other_person() {
  qor_record::ids::PersonId p;
  p.bytes.fill(6);
  return p;
}

inline qor_record::ids::Hash32 hash_of(std::string_view bytes) {
  return qor_record::crypto::blake3_256(bytes);
}

struct ScanOptions {
  Scope scope = Scope::all();
  bool rebuild = false;
  std::optional<qor_library::incoming::Snapshot> snapshot{};
  qor_library::incoming::ReceivedLog* received = nullptr;
};

class ApplyTest : public ScanTest {
 protected:
  void SetUp() override {
    // One hour after the time most test files carry, so files are older than the scan.
    clock->set_wall_ms(static_cast<std::uint64_t>(kFileTime + 3'600'000));
    auto opened = qor_library::index::Index::open(
        db_path(), qor_library::index::MetaInit{"ffamily", "ddevice", "instance-1", "0.1.0"},
        now());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    ix_.emplace(std::move(opened->first));
  }

  std::filesystem::path db_path() const { return db_dir_.path() / "index.sqlite"; }
  qor_library::index::Index& ix() { return *ix_; }

  // The clock is read once per scan, so a test can predict the times written. A failed comparison
  // returns before anything is read or applied.
  std::expected<ScanReport, qor_files::error::IndexError> scan(ScanOptions o = {}) {
    ScanContext ctx = context();
    ctx.now_ms = now();
    ctx.rebuild = o.rebuild;
    ctx.snapshot = std::move(o.snapshot);
    ctx.received = o.received;
    Listing listing = list(ctx, o.scope);
    auto prepared = compare(ix(), std::move(listing));
    if (!prepared) return std::unexpected(prepared.error());
    Reads reads = read(*prepared, ctx);
    return apply_with(ix(), ctx, std::move(*prepared), std::move(reads), deleted);
  }
  // On failure the test is marked failed but goes on with an empty report, so later counter checks
  // may fail too.
  ScanReport scan_ok(ScanOptions o = {}) {
    auto r = scan(std::move(o));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(ScanReport{});
  }

  std::optional<qor_library::index::FileRow> row(const std::string& rel) {
    return ix().file_by_path(rel).value();
  }

  // A photo of that content, here, as an earlier intake left it.
  void photo(std::string_view bytes, std::string mime = "image/jpeg") {
    qor_library::index::PhotoRow p;
    p.hash = hash_of(bytes);
    p.size = bytes.size();
    p.media = 1;
    p.mime = std::move(mime);
    p.original_name = "x.jpg";
    p.source = 1;
    p.status = qor_library::index::photo_status::kHere;
    ASSERT_TRUE(ix().upsert_photo(p).has_value());
  }

  std::vector<qor_library::index::ReportRow> reports(std::uint8_t kind) {
    return ix().open_reports(kind).value();
  }

  void advance_min(std::int64_t minutes) {
    clock->set_wall_ms(static_cast<std::uint64_t>(now() + minutes * 60'000));
  }

  // The query stands in double quotes for the shell, so it may hold single quotes but no double
  // quotes, dollar signs or backticks.
  std::string sql(const std::string& query) {
    auto r = qor_testkit::run_command("/usr/bin/sqlite3 -json '" + db_path().string() + "' \"" +
                                      query + "\"");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  void delete_here(std::string_view bytes) {
    qor_library::qordir::DeletedPhoto d;
    d.size = bytes.size();
    d.path = "Grandma/old.jpg";
    deleted.insert(hash_of(bytes), d);
  }

  qor_library::qordir::DeletedHere deleted;

 private:
  // Declared before the index, so it is destroyed after it: the index closes before its directory
  // goes.
  qor_testkit::TempDir db_dir_{"qor-apply-db"};
  std::optional<qor_library::index::Index> ix_;
};

}  // namespace qor_library::scan::testing
