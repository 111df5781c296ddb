#pragma once
// An open library whose index the test fills with photo, file and preview
// rows, with the preview files on disk, for the reads of the screens.

#include <fstream>
#include <string>

#include "library_fixture.hpp"
#include "qor/media/previews/names.hpp"

namespace library_test {

namespace ix = qor_library::index;
using qor_record::ids::Hash32;

// Apart from rows.hpp's `hash_of`, which fills the last byte too: the reads
// tests share unity batches with the row tests, and each file names the one
// it means.
namespace reads {
inline Hash32 hash_of(std::uint8_t fill, std::uint8_t last = 0) {
  Hash32 h;
  h.bytes.fill(fill);
  h.bytes[31] = last;
  return h;
}
}  // namespace reads

inline ix::PhotoRow photo_row(const Hash32& hash, std::optional<std::int64_t> capture_ms,
                              std::uint8_t status = ix::photo_status::kHere,
                              std::uint64_t size = 1000) {
  ix::PhotoRow row;
  row.hash = hash;
  row.size = size;
  row.original_name = "IMG_0001.JPG";
  row.mime = "image/jpeg";
  row.capture_ms = capture_ms;
  row.status = status;
  row.received_ms = 1'700'000'000'000;
  return row;
}

class ReadsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    if (viewer_) {
      auto f = family_of(me);
      f.role = "viewer";
      write_family(f);
    }
    auto c = config();
    c.seams.warm_readers = false;
    auto r = open(std::move(c));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    lib.emplace(std::move(r->library));
  }

  template <class F>
  void write(F&& op) {
    auto r = lib->with_index([&](ix::Index& index) {
      return index.with_tx([&](ix::Index& tx) -> Result<void> { return op(tx); });
    });
    ASSERT_TRUE(r.has_value()) << r.error().debug();
  }

  void add_photo(const ix::PhotoRow& row) {
    write([&](ix::Index& tx) { return tx.upsert_photo(row); });
  }
  void add_photos(const std::vector<ix::PhotoRow>& rows) {
    write([&](ix::Index& tx) -> Result<void> {
      for (const auto& row : rows) {
        if (auto w = tx.upsert_photo(row); !w) return w;
      }
      return {};
    });
  }
  ix::FileRow file_row(const Hash32& hash, std::string rel_path,
                       std::uint8_t state = ix::file_state::kPresent,
                       std::uint8_t area = ix::file_area::kPersonFolder) {
    ix::FileRow f;
    f.rel_path = std::move(rel_path);
    f.area = area;
    f.size = 1000;
    f.hash = hash;
    f.state = state;
    return f;
  }
  void add_file(const ix::FileRow& f) {
    write([&](ix::Index& tx) -> Result<void> {
      auto id = tx.insert_file(f);
      if (!id) return std::unexpected(id.error());
      return {};
    });
  }
  void add_file(const Hash32& hash, std::string rel_path,
                std::uint8_t state = ix::file_state::kPresent,
                std::uint8_t area = ix::file_area::kPersonFolder) {
    add_file(file_row(hash, std::move(rel_path), state, area));
  }
  // A preview row and its file: whole, cut short, or none on disk.
  enum class PreviewFile { kWhole, kCut, kNone };
  void add_preview(const Hash32& hash, std::uint32_t px, PreviewFile file = PreviewFile::kWhole) {
    write([&](ix::Index& tx) { return tx.upsert_preview({hash, px, 100, 1, 0}); });
    if (file == PreviewFile::kNone) return;
    const auto path = qor_media::previews::preview_path(paths.previews, hash, px);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << (file == PreviewFile::kWhole ? std::string("\xFF\xD8\xFF\xE0 jpeg \xFF\xD9")
                                        : std::string("\xFF\xD8\xFF\xE0 jp"));
  }
  void put_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "bytes";
  }

  bool viewer_ = false;
  std::optional<Library> lib;
};

class ViewerReadsTest : public ReadsTest {
 protected:
  void SetUp() override {
    viewer_ = true;
    ReadsTest::SetUp();
  }
};

}  // namespace library_test
