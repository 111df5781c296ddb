#pragma once
// The file format of the photo index, as SQL text.

#include <string>
#include <string_view>

namespace qor_library::index::schema {

// Every table and index of a new file, in this order, with plain CREATE
// (the file is new: an existing object is a fault). The viewer catalogue is
// not here: a Viewer's library adds it when it needs it, with
// `schema::kCreateViewerCatalogue` (viewer_catalogue.hpp).
inline constexpr std::string_view kCreate = R"sql(
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE files (
  id INTEGER PRIMARY KEY,
  rel_path TEXT NOT NULL UNIQUE,
  disk_name BLOB,
  area INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ms INTEGER NOT NULL,
  file_id BLOB,
  hash BLOB,
  state INTEGER NOT NULL,
  gone_since_ms INTEGER,
  scan_gen INTEGER NOT NULL,
  first_seen_ms INTEGER NOT NULL
);
CREATE INDEX files_hash ON files(hash);
CREATE INDEX files_size ON files(size);
CREATE INDEX files_file_id ON files(file_id);
CREATE INDEX files_gone ON files(gone_since_ms) WHERE state = 2;
CREATE TABLE photos (
  hash BLOB PRIMARY KEY,
  size INTEGER NOT NULL,
  person BLOB,
  source_device BLOB,
  source_camera BLOB,
  source INTEGER NOT NULL,
  media INTEGER NOT NULL,
  mime TEXT,
  original_name TEXT NOT NULL,
  capture_ms INTEGER,
  capture_local TEXT,
  capture_offset_min INTEGER,
  capture_source INTEGER NOT NULL,
  gps_corrected INTEGER NOT NULL DEFAULT 0,
  lat_e7 INTEGER,
  lon_e7 INTEGER,
  width INTEGER,
  height INTEGER,
  duration_ms INTEGER,
  received_ms INTEGER NOT NULL,
  status INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX photos_capture ON photos(capture_ms);
CREATE INDEX photos_person ON photos(person, capture_ms);
CREATE INDEX photos_size ON photos(size);
CREATE INDEX photos_capture_local ON photos(capture_local);
CREATE INDEX photos_calendar_size ON photos(capture_local, status, capture_ms, person, size);
CREATE INDEX photos_newest ON photos(COALESCE(capture_ms, 0), hash, status, size);
CREATE INDEX photos_person_newest ON photos(person, COALESCE(capture_ms, 0), hash, status, size);
CREATE INDEX photos_month ON photos(substr(capture_local, 1, 7), status, capture_local, capture_ms, person);
CREATE INDEX photos_videos ON photos(COALESCE(capture_ms, 0), hash) WHERE media = 2;
CREATE TABLE previews (
  hash BLOB NOT NULL,
  px INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  made_by INTEGER NOT NULL,
  made_ms INTEGER NOT NULL,
  PRIMARY KEY (hash, px)
) WITHOUT ROWID;
CREATE TABLE albums (
  album TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  folder TEXT,
  start_ms INTEGER,
  end_ms INTEGER,
  kind INTEGER NOT NULL,
  computed_ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE album_photos (
  album TEXT NOT NULL,
  hash BLOB NOT NULL,
  why INTEGER NOT NULL,
  PRIMARY KEY (album, hash)
) WITHOUT ROWID;
CREATE INDEX album_photos_hash ON album_photos(hash);
CREATE TABLE album_links (
  album TEXT NOT NULL,
  hash BLOB NOT NULL,
  rel_path TEXT NOT NULL UNIQUE,
  PRIMARY KEY (album, hash)
) WITHOUT ROWID;
CREATE TABLE reports (
  id INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  hash BLOB,
  rel_path TEXT,
  created_ms INTEGER NOT NULL,
  answered_ms INTEGER,
  answer INTEGER
);
CREATE INDEX reports_open ON reports(answered_ms, kind);
CREATE INDEX reports_open_key ON reports(kind, hash, rel_path) WHERE answered_ms IS NULL;
)sql";

// The change counters and the row triggers that keep them, without a
// transaction of its own (every statement is idempotent).
std::string version_counters();

// Statements of the in-place upgrade of a version-1 file, each with the
// step word its failure is reported under. The column test comes first and
// is handled by the caller.
struct UpgradeStep {
  std::string_view word;
  std::string_view sql;
  // The table the step changes; a file without it skips the step.
  std::string_view table;
};
// The tables that every form of a version-1 file holds (later tables and
// the viewer catalogue may be missing from older files).
inline constexpr std::string_view kTables[] = {"meta", "files", "photos", "previews"};

inline constexpr UpgradeStep kUpgradeIndexes[] = {
    {"photos index capture_local",
     "CREATE INDEX IF NOT EXISTS photos_capture_local ON photos(capture_local)", "photos"},
    // An index of this name belongs to an earlier form of the file.
    {"photos index calendar drop", "DROP INDEX IF EXISTS photos_calendar", "photos"},
    {"photos index calendar",
     "CREATE INDEX IF NOT EXISTS photos_calendar_size ON photos(capture_local, status, capture_ms, "
     "person, size)",
     "photos"},
    // The photo list walks these in its own order, newest capture first
    // (undated as time 0), and stops after one page: without them every
    // page read and sorted the whole table. The expressions are written
    // exactly as the list's queries write them, or the planner passes the
    // index by.
    {"photos index newest",
     "CREATE INDEX IF NOT EXISTS photos_newest ON photos(COALESCE(capture_ms, 0), hash, status, "
     "size)",
     "photos"},
    // The status and the size it carries give a person's totals from the
    // index alone: reading each row of a person for them took a third of a
    // second at 200,000 photos.
    {"photos index person newest",
     "CREATE INDEX IF NOT EXISTS photos_person_newest ON photos(person, COALESCE(capture_ms, 0), "
     "hash, status, size)",
     "photos"},
    // The calendar counts months in the index's order, from the index alone.
    {"photos index month",
     "CREATE INDEX IF NOT EXISTS photos_month ON photos(substr(capture_local, 1, 7), status, "
     "capture_local, capture_ms, person)",
     "photos"},
    // Every apply of a scan, each batch of a first fill among them, looks for
    // the files gone long enough to count as missing: without it each look
    // read the whole file table (66 ms at 100,000 files, 200 times in a
    // first fill of that size).
    {"files index gone",
     "CREATE INDEX IF NOT EXISTS files_gone ON files(gone_since_ms) WHERE state = 2", "files"},
    // Every scan looks for videos still without previews, newest first: the
    // list's own index holds no media kind, so that look read every photo
    // row of the library (a sixth of an unchanged rescan).
    {"photos index videos",
     "CREATE INDEX IF NOT EXISTS photos_videos ON photos(COALESCE(capture_ms, 0), hash) WHERE "
     "media = 2",
     "photos"},
    // Finding an open report by its key must not read every open report of
    // its kind: a first scan of a large folder files one per new file.
    {"reports index open key",
     "CREATE INDEX IF NOT EXISTS reports_open_key ON reports(kind, hash, rel_path) WHERE "
     "answered_ms IS NULL",
     "reports"},
};

}  // namespace qor_library::index::schema
