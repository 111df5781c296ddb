// libFuzzer target: photo filters come from API requests. Whatever texts,
// ids, bounds, lists and cursors a filter holds, every filtered read of a
// small library must answer (the values are bound, never spliced), and the
// answers must agree with each other.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qor/library/index/index.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_library::index;

// Reads the fuzz input front to back; past its end every read gives zeros.
struct Input {
  // A view into the fuzzer's buffer, not a copy, so an `Input` must not outlive the call that made
  // it.
  std::span<const std::uint8_t> rest;

  std::uint8_t u8() {
    if (rest.empty()) return 0;
    const std::uint8_t v = rest.front();
    rest = rest.subspan(1);
    return v;
  }
  // Big-endian; a short input is filled with zeros on the right, so a lone last byte 01 gives
  // 0x0100000000000000.
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | u8();
    return v;
  }
  std::string text() {
    const std::size_t n = std::min<std::size_t>(u8() % 24, rest.size());
    std::string s(reinterpret_cast<const char*>(rest.data()), n);
    rest = rest.subspan(n);
    return s;
  }
  template <class Id>
  Id id() {
    Id v;
    for (auto& b : v.bytes) b = u8();
    return v;
  }
};

// Built on the first call and shared by every later input. It is never deleted, so no destructor
// runs at exit. The target only reads from it, so an input's outcome does not depend on the inputs
// before it.
Index& library() {
  static Index* index = [] {
    const fs::path dir =
        fs::temp_directory_path() / ("qor-fuzz-filter-" + std::to_string(::getpid()));
    // Process ids repeat; rows left in an old folder of the same name would clash with the unique
    // paths inserted below.
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto r = Index::open(dir / "index.sqlite", MetaInit{"f", "d", "i", "fuzz"}, 1000);
    if (!r) std::abort();
    auto* idx = new Index(std::move(r->first));
    // Persons and devices are filled with a small number, so that inputs of
    // repeated bytes find them.
    const std::int64_t times[] = {-5000, 0, 1, 1'714'550'400'000, 1'714'550'400'000};
    for (int k = 0; k < 24; ++k) {
      PhotoRow row;
      // A distinct hash per photo; a repeated one would replace the earlier row.
      row.hash.bytes.fill(static_cast<std::uint8_t>(k));
      row.size = static_cast<std::uint64_t>(k) * 1000;
      if (k % 3 != 0) {
        qor_record::ids::PersonId p;
        p.bytes.fill(static_cast<std::uint8_t>(k % 3));
        row.person = p;
      }
      if (k % 4 == 1) {
        qor_record::ids::DeviceId d;
        d.bytes.fill(1);
        row.source_device = d;
      }
      row.source = 1;
      row.original_name = "a.jpg";
      // Photos 5, 11, 17 and 23 stay undated. The last two entries of `times` are equal, so some
      // photos tie on capture time and only the hash orders them.
      if (k % 6 != 5) {
        row.capture_ms = times[k % 5];
        row.capture_local = fmt::format("2024-0{}-01T00:00:00.000", 1 + k % 5);
      }
      row.capture_source = 1;
      if (k % 2 == 0) row.lat_e7 = k;
      row.lon_e7 = k;
      row.status = static_cast<std::uint8_t>(1 + k % 4);
      if (!idx->upsert_photo(row)) std::abort();
      const char* folders[] = {"Anna/Phone", "anna/phone2", "Other", "Albums/Trip"};
      for (int c = 0; c <= k % 3; ++c) {
        auto st = idx->conn().prepare(
            "INSERT INTO files (rel_path, area, size, mtime_ms, hash, state, scan_gen, "
            "first_seen_ms) "
            "VALUES (?1, ?2, 1, 1, ?3, ?4, 1, 1)");
        // Folder, area and state all follow (k + c) % 4. For k = 5, c = 2 that is 3:
        // "Albums/Trip/5-2.jpg", area 2, state 4. Only files under "Anna/Phone" get state 1,
        // present.
        if (!st || !st->bind_text(1, fmt::format("{}/{}-{}.jpg", folders[(k + c) % 4], k, c)) ||
            !st->bind_i64(2, (k + c) % 4 == 3   ? 2
                             : (k + c) % 4 == 2 ? 6
                                                : 1) ||
            !st->bind_id(3, row.hash) || !st->bind_i64(4, 1 + (k + c) % 4) || !st->run()) {
          std::abort();
        }
      }
    }
    return idx;
  }();
  return *index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{{data, size}};
  // One bit per switch or optional bound: 0x51 sets `elsewhere`, `capture_from_ms` and
  // `local_from`. The order of the reads from here on is the input format; changing it gives saved
  // inputs another meaning.
  const std::uint8_t flags = in.u8();
  const bool elsewhere = flags & 1;
  PhotoFilter f;
  f.without_present_file = flags & 2;
  f.outside_person_folders = flags & 4;
  f.two_or_more_copies = flags & 8;
  for (int n = in.u8() % 4; n > 0; --n) f.persons.push_back(in.id<qor_record::ids::PersonId>());
  for (int n = in.u8() % 3; n > 0; --n)
    f.source_devices.push_back(in.id<qor_record::ids::DeviceId>());
  // The cast lets bounds be negative or extreme, and nothing keeps "from" before "to".
  if (flags & 16) f.capture_from_ms = static_cast<std::int64_t>(in.u64());
  if (flags & 32) f.capture_to_ms = static_cast<std::int64_t>(in.u64());
  if (flags & 64) f.local_from = in.text();
  if (flags & 128) f.local_to = in.text();
  for (int n = in.u8() % 4; n > 0; --n) f.folders.push_back(in.text());
  // 0 leaves the list unset, 1 sets an empty list, and 2 to 5 set one to four texts, so unset and
  // empty are both tried.
  if (const int only = in.u8() % 6; only > 0) {
    std::vector<std::string> texts;
    for (int n = only - 1; n > 0; --n) texts.push_back(in.text());
    f.only = std::make_shared<const std::vector<std::string>>(std::move(texts));
  }
  // Usually 0 to 29, from no rows to more than the 24 photos; a first byte of 0xff takes any
  // 64-bit size instead.
  const std::uint64_t page_size = in.u8() == 0xff ? in.u64() : in.u8() % 30;
  std::optional<PhotoCursor> cursor;
  // The cursor need not match a stored photo.
  if (in.u8() & 1)
    cursor = PhotoCursor{static_cast<std::int64_t>(in.u64()), in.id<qor_record::ids::Hash32>()};

  auto& index = library();
  auto page = index.list_photos_filtered(f, cursor, page_size, elsewhere);
  auto all = index.hashes_matching(f, page_size, elsewhere);
  auto months = index.calendar_filtered(f, elsewhere);
  auto extra = index.extra_totals(f, elsewhere);
  if (!page || !all || !months || !extra) std::abort();
  // Totals cover the whole filter, so neither the cursor nor the page size may change them.
  if (page->totals != all->totals || page->rows.size() > page_size ||
      page->rows.size() > page->totals.count) {
    std::abort();
  }
  // Only without a cursor do both reads start at the top of the list with the same limit.
  if (!cursor && page->rows.size() != all->hashes.size()) std::abort();
  std::uint64_t in_months = 0;
  for (const auto& m : *months) in_months += m.count;
  // Not an equality: the calendar leaves out undated photos and captures at or before the epoch,
  // such as those at -5000 and 0.
  if (in_months > page->totals.count) std::abort();
  for (const auto& row : page->rows) {
    // `without_present_file` admits status 3 and ignores `elsewhere`; status 4 is never listed.
    const bool allowed = f.without_present_file
                             ? (row.status == 1 || row.status == 3)
                             : (row.status == 1 || (elsewhere && row.status == 2));
    if (!allowed) std::abort();
  }
  return 0;
}
