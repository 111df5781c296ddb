// What a scan makes of content it has not seen: a report for a person to
// take in, a photo found again from the received list, a photo taken back
// from the deleted-here list, and the preview work of a new photo.

#include "apply_support.hpp"
#include "qor/files/own_changes.hpp"
#include "qor/library/incoming/received_log.hpp"
#include "qor/media/previews/names.hpp"

namespace qor_library::scan::testing {
namespace {

// Takes the records by value and moves them in, so a test can pass a list written in place. The
// state is Found, which makes the scan see a received list that exists, even when it holds a
// single record.
qor_library::incoming::Snapshot snapshot_of(std::vector<qor_library::incoming::Record> records) {
  return qor_library::incoming::Snapshot(qor_library::incoming::State::Found, std::move(records),
                                         0);
}

// The scan runs with its default options and no received list, so nothing vouches for the file.
// The outer value() in the photo lookup shows that the lookup itself worked; the empty result
// inside it shows that no row was written for the hash.
TEST_F(ApplyTest, AnOrdinaryScanOfANewPhotoFilesAReportAndAddsNothing) {
  const std::string a = jpeg("a");
  put("Grandma/Phone/2026/01/a.jpg", a, kFileTime);
  const ScanReport r = scan_ok();
  EXPECT_EQ(r.not_from_a_phone, 1u);
  EXPECT_EQ(r.photos_added, 0u);
  EXPECT_FALSE(ix().photo(hash_of(a)).value());
  const auto open = reports(report_kind::kNotFromAPhone);
  ASSERT_EQ(open.size(), 1u);
  // The report carries a path and no hash, so code that handles this kind must find the file by
  // rel_path and must not count on the hash being set.
  EXPECT_FALSE(open[0].hash);
  EXPECT_EQ(open[0].rel_path, "Grandma/Phone/2026/01/a.jpg");
}

// With rebuild set, a record whose path and hash both fit the file is enough to add the photo, and
// the row is filled from the record where the two sources differ.
TEST_F(ApplyTest, ARebuildAddsByTheRecordAtTheFilesPath) {
  const std::string a = jpeg("a");
  const std::string rel = "Grandma/Phone/2026/01/a.jpg";
  put(rel, a, kFileTime);
  // The stored time is 777 ms later than the file's own time, so the checks below can tell which
  // value went where: received_ms must be kFileTime + 777 and capture_ms plain kFileTime. The
  // phone and person are the other ones, so that a row filled in from the Grandma/Phone folder
  // names would not pass.
  const qor_library::incoming::Record rec{.path = rel,
                                          .hash = hash_of(a),
                                          .size = a.size(),
                                          .stored_ms = kFileTime + 777,
                                          .phone = other_phone(),
                                          .person = other_person(),
                                          .k = qor_library::incoming::kFromPhone};
  ScanOptions o;
  o.rebuild = true;
  o.snapshot = snapshot_of({rec});
  const ScanReport r = scan_ok(std::move(o));
  EXPECT_EQ(r.added_by_record, 1u);
  EXPECT_EQ(r.photos_added, 1u);
  const auto p = ix().photo(hash_of(a)).value().value();
  EXPECT_EQ(p.source, qor_library::index::photo_source::kPhone);
  EXPECT_EQ(p.source_device, other_phone());
  EXPECT_EQ(p.person, other_person());
  EXPECT_EQ(p.received_ms, kFileTime + 777);
  EXPECT_EQ(p.capture_ms, kFileTime);
  EXPECT_EQ(p.capture_source, qor_media::metadata::source::supplied_taken);
  EXPECT_EQ(p.original_name, "a.jpg");
  EXPECT_EQ(p.mime, "image/jpeg");
  EXPECT_EQ(p.status, qor_library::index::photo_status::kHere);
  ASSERT_TRUE(p.capture_local);
  EXPECT_EQ(p.capture_local->size(), 23u);
  // A photo added during a rebuild still leaves its preview work in the report, here one JPEG.
  EXPECT_EQ(r.jpeg_previews.size(), 1u);
}

// The record names Grandma/Phone/2026/01/a.jpg, but the only file is Grandma/sorted/a.jpg, so the
// two can meet only through the hash. The photo is then added, and a record for the path where the
// file really lies is appended to the log.
TEST_F(ApplyTest, ARebuildAddsByARecordOfTheSameContentElsewhereAndWritesAFoundAgainRecord) {
  const std::string a = jpeg("a");
  put("Grandma/sorted/a.jpg", a, kFileTime);
  const qor_library::incoming::Record rec{.path = "Grandma/Phone/2026/01/a.jpg",
                                          .hash = hash_of(a),
                                          .size = a.size(),
                                          .stored_ms = kFileTime,
                                          .phone = phone(),
                                          .person = grandma(),
                                          .k = qor_library::incoming::kFromPhone};
  qor_testkit::TempDir dir{"qor-apply-received"};
  // The log starts in a fresh folder of its own, and the record given to the scan comes from the
  // hand-made snapshot instead. Whatever the log holds afterwards was therefore appended by the
  // scan.
  qor_library::incoming::ReceivedLog log(dir.path() / "received.jsonl", "ffamily",
                                         qor_files::OwnChanges::make(clock));
  ScanOptions o;
  o.rebuild = true;
  o.snapshot = snapshot_of({rec});
  // The options keep only a pointer, so the log has to outlive the scan.
  o.received = &log;
  const ScanReport r = scan_ok(std::move(o));
  EXPECT_EQ(r.added_by_record_elsewhere, 1u);
  EXPECT_EQ(r.records_appended, 1u);
  auto after = log.snapshot();
  ASSERT_TRUE(after.has_value());
  // Looked up by the new path, not the one in the old record. The lookup gives a null pointer when
  // no record has that path, hence the check before it is used.
  const qor_library::incoming::Record* written = after->on_path("Grandma/sorted/a.jpg");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->k, qor_library::incoming::kFoundAgain);
  EXPECT_EQ(written->hash, hash_of(a));
}

// Two files hold content a in a person's folder, and one holds content b under Albums. Both
// contents are on the deleted-here list, so only the place of the files can make the difference.
TEST_F(ApplyTest, DeletedHereContentInAPersonFolderIsTakenBackButNotInAlbums) {
  const std::string a = jpeg("a");
  const std::string b = jpeg("b");
  delete_here(a);
  delete_here(b);
  // A copy taken before the scan, to compare with the list at the end.
  const auto list_before = deleted.records();
  put("Grandma/a.jpg", a, kFileTime);
  put("Grandma/a-again.jpg", a, kFileTime);
  put("Albums/Trip/b.jpg", b, kFileTime);
  const ScanReport r = scan_ok();
  // Counted by content and not by file: a.jpg and a-again.jpg share one hash, so the hash is
  // listed once and restored is 1, not 2.
  EXPECT_EQ(r.taken_back, std::vector{hash_of(a)});
  EXPECT_EQ(r.restored, 1u);
  EXPECT_EQ(ix().photo(hash_of(a)).value().value().status, qor_library::index::photo_status::kHere);
  EXPECT_FALSE(ix().photo(hash_of(b)).value());
  const auto open = reports(report_kind::kNotFromAPhone);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].rel_path, "Albums/Trip/b.jpg");
  // The caller takes the hashes off after the commit.
  EXPECT_EQ(deleted.records(), list_before);
}

// Calls add_photo directly, without a scan around it, to see which preview work each mix of type,
// kind, source and phone leaves in the report.
TEST_F(ApplyTest, PreviewWorkFollowsTheKindTheTypeAndTheSource) {
  DiskFile file;
  file.rel_path = "Grandma/f";
  file.path = root() / "Grandma/f";
  file.mtime_ms = kFileTime;
  // Area 1 is what area_of gives a file in a person's folder.
  file.area = 1;
  ScanContext ctx = context();
  ctx.now_ms = now();
  // Each call hashes its own tag, so every one is a new photo although all share the same
  // DiskFile. The report is new each time as well, so the list sizes below belong to one photo and
  // do not add up.
  const auto add = [&](std::string_view tag, std::optional<std::string_view> mime,
                       qor_media::metadata::MediaKind kind, std::uint8_t source,
                       std::optional<qor_record::ids::DeviceId> from) {
    qor_media::metadata::FileFacts facts;
    facts.mime = mime;
    facts.media = kind;
    // Set for every photo, but checked only on the JPEG, where it has to reach the preview work
    // unchanged.
    facts.orientation = 6;
    AddPhoto params;
    params.source = source;
    params.phone = from;
    ScanReport r;
    EXPECT_TRUE(
        add_photo(ix(), ctx, PhotoInput{file, facts, params, hash_of(tag), 1}, r).has_value());
    EXPECT_EQ(r.photos_added, 1u);
    return r;
  };
  using qor_media::metadata::MediaKind;
  namespace src = qor_library::index::photo_source;
  const ScanReport heic = add("heic", "image/heic", MediaKind::Photo, src::kPhone, std::nullopt);
  EXPECT_TRUE(heic.jpeg_previews.empty());
  EXPECT_TRUE(heic.video_previews.empty());
  const ScanReport j = add("jpg", "image/jpeg", MediaKind::Photo, src::kPhone, phone());
  ASSERT_EQ(j.jpeg_previews.size(), 1u);
  EXPECT_EQ(j.jpeg_previews[0].orientation, 6);
  EXPECT_EQ(j.jpeg_previews[0].path, file.path);
  // For videos the source and the phone decide together. Work is queued for a camera video, even
  // with a phone given, and for a phone video with no device known. A phone video with its device,
  // or one from a computer, gets none.
  EXPECT_EQ(
      add("camera", "video/mp4", MediaKind::Video, src::kCamera, phone()).video_previews.size(),
      1u);
  EXPECT_TRUE(
      add("phone", "video/mp4", MediaKind::Video, src::kPhone, phone()).video_previews.empty());
  EXPECT_TRUE(add("computer", "video/mp4", MediaKind::Video, src::kComputer, std::nullopt)
                  .video_previews.empty());
  EXPECT_EQ(
      add("found", "video/mp4", MediaKind::Video, src::kPhone, std::nullopt).video_previews.size(),
      1u);
  // A photo without a type gets no work and is still added.
  const ScanReport none = add("none", std::nullopt, MediaKind::Photo, src::kPhone, std::nullopt);
  EXPECT_TRUE(none.jpeg_previews.empty());
  EXPECT_FALSE(ix().photo(hash_of("none")).value().value().mime);
}

// Seven files are made and three count: two sizes for the HEIC photo and one for the JPEG. Left
// out are a well-named preview whose hash has no photo, a text file in a subfolder and a stray
// file at the top.
TEST_F(ApplyTest, PreviewFilesAreRecordedForKnownPhotosOnly) {
  const std::string heic = "heic bytes";
  const std::string jpg = "jpeg bytes";
  photo(heic, "image/heic");
  photo(jpg);
  ScanContext ctx = context();
  const fs::path folder = ctx.paths.previews;
  const auto make = [&](const qor_record::ids::Hash32& h, std::uint32_t px) {
    const fs::path p = qor_media::previews::preview_path(folder, h, px);
    fs::create_directories(p.parent_path());
    qor_testkit::write_file(p, "preview");
  };
  make(hash_of(heic), 1600);
  make(hash_of(heic), 320);
  make(hash_of(jpg), 1600);
  make(hash_of("no photo"), 1600);
  fs::create_directories(folder / "zz");
  qor_testkit::write_file(folder / "zz" / "notes.txt", "x");
  qor_testkit::write_file(folder / "stray.jpg", "x");
  auto n = record_previews(ix(), folder);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  // SQLite's hex() gives capital letters, so the hash text is raised to capitals before comparing.
  // Without that the query could find no row.
  const auto made_by = [&](const std::string& text, std::uint32_t px) {
    return sql("select made_by from previews where hex(hash) = upper('" + text +
               "') and px = " + std::to_string(px));
  };
  // Only the 1600 preview of the HEIC photo is marked 2. Its 320 preview and the JPEG's 1600 one
  // are marked 1, so both the photo's type and the size matter.
  EXPECT_EQ(made_by(hash_of(heic).text(), 1600), "[{\"made_by\":2}]\n");
  EXPECT_EQ(made_by(hash_of(heic).text(), 320), "[{\"made_by\":1}]\n");
  EXPECT_EQ(made_by(hash_of(jpg).text(), 1600), "[{\"made_by\":1}]\n");
  // A preview folder that does not exist counts as zero previews and is not an error.
  EXPECT_EQ(record_previews(ix(), folder / "absent").value(), 0u);
}

}  // namespace
}  // namespace qor_library::scan::testing
