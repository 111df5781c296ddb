#pragma once
// The large library the index benchmarks share: photos with a present file
// each in a person folder, files without a photo elsewhere, and both
// previews of every photo.

#include <string>

#include <fmt/format.h>

namespace qor_library::index::bench {

inline constexpr int kPhotos = 200'000;
inline constexpr int kExtraFiles = 50'000;  // files without a photo row: 250,000 in all

// One transaction that fills a new index.
inline std::string library_fill_sql(int photos = kPhotos, int extra_files = kExtraFiles) {
  return fmt::format(R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO photos (hash, size, person, source_device, source, media, mime, original_name, capture_ms, capture_local,
  capture_offset_min, capture_source, lat_e7, lon_e7, width, height, received_ms, status)
SELECT randomblob(32), 1000000 + i * 37, zeroblob(16), zeroblob(32), 1, 1, 'image/jpeg', 'IMG_' || i || '.JPG',
  1600000000000 + i * 600000, strftime('%Y-%m-%dT%H:%M:%S.000', 1600000000 + i * 600, 'unixepoch'), 60, 1,
  480000000 + i, 110000000 + i, 4032, 3024, 1700000000000 + i, 1 FROM n;
INSERT INTO files (rel_path, area, size, mtime_ms, file_id, hash, state, scan_gen, first_seen_ms)
SELECT 'Anna/Phone/' || substr(capture_local, 1, 4) || '/' || substr(capture_local, 6, 2) || '/' || original_name,
  1, size, capture_ms, randomblob(16), hash, 1, 1, received_ms FROM photos;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1})
INSERT INTO files (rel_path, area, size, mtime_ms, file_id, hash, state, scan_gen, first_seen_ms)
SELECT 'Other/file-' || i || '.dat', 6, i, i, randomblob(16), randomblob(32), 1, 1, i FROM n;
INSERT INTO previews SELECT hash, 320, 25000, 1, received_ms FROM photos;
INSERT INTO previews SELECT hash, 1600, 300000, 2, received_ms FROM photos;
COMMIT;
)sql",
                     photos, extra_files);
}

}  // namespace qor_library::index::bench
