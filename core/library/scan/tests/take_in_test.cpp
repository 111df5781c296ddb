// Files a person chose to take in, from rows an ordinary scan left without
// a photo, on a real photo folder and a real index file.

#include "qor/library/scan/take_in.hpp"

#include <mutex>

#include "apply_support.hpp"
#include "qor/files/own_changes.hpp"
#include "qor/library/incoming/received_log.hpp"

namespace qor_library::scan::testing {
namespace take_in_test {
namespace {

const std::string kPdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer\n%%EOF\n";

class TakeInTest : public ApplyTest {
 protected:
  ScanContext take_in_context() {
    ScanContext ctx = context();
    ctx.now_ms = now();
    ctx.threads = 8;
    ctx.received = &log;
    return ctx;
  }

  std::vector<qor_library::index::FileRow> rows(std::initializer_list<std::string> rel_paths) {
    std::vector<qor_library::index::FileRow> out;
    for (const auto& rel : rel_paths) out.push_back(row(rel).value());
    return out;
  }

  // Prepares and reads; the progress calls are kept in `progress`.
  std::pair<TakeInFiles, std::vector<Read>> prepare_and_read(
      std::vector<qor_library::index::FileRow> chosen, const ScanContext& ctx) {
    TakeInFiles files = take_in_prepare(std::move(chosen), ctx);
    std::vector<Read> reads =
        take_in_read_with(files, ctx, [&](std::uint64_t done, std::uint64_t total) {
          std::lock_guard lock(progress_mu);
          progress.emplace_back(done, total);
        });
    return {std::move(files), std::move(reads)};
  }

  std::expected<TakenIn, qor_files::error::IndexError> take_in(
      std::vector<qor_library::index::FileRow> chosen) {
    const ScanContext ctx = take_in_context();
    auto [files, reads] = prepare_and_read(std::move(chosen), ctx);
    return take_in_apply(ix(), ctx, std::move(files.pairs), std::move(reads), deleted);
  }

  // A photo of these bytes, brought in by another person's phone.
  void photo_of(const std::string& bytes, const std::string& name, std::uint8_t status) {
    qor_library::index::PhotoRow p;
    p.hash = hash_of(bytes);
    p.size = bytes.size();
    p.media = 1;
    p.original_name = name;
    p.source = 1;
    p.person = other_person();
    p.source_device = other_phone();
    p.status = status;
    ASSERT_TRUE(ix().upsert_photo(p).has_value());
  }

  std::optional<qor_library::incoming::Record> record_at(const std::string& rel) {
    auto snap = log.snapshot();
    EXPECT_TRUE(snap.has_value());
    const qor_library::incoming::Record* r = snap->on_path(rel);
    return r ? std::optional(*r) : std::nullopt;
  }

  std::mutex progress_mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  qor_testkit::TempDir log_dir{"qor-take-in-received"};
  qor_library::incoming::ReceivedLog log{log_dir.path() / "received.jsonl", "ffamily",
                                         qor_files::OwnChanges::make(clock)};
};

TEST_F(TakeInTest, OnlyFilesInAPersonFolderAreReadAndEachIsJudged) {
  const std::string a = jpeg("a");
  const std::string dup = jpeg("dup");
  put("top.jpg", jpeg("top"), kFileTime);
  put("Nobody/n.jpg", jpeg("n"), kFileTime);
  put("Grandma/Phone/a.jpg", a, kFileTime);
  put("Grandma/x.pdf", kPdf, kFileTime);
  put("Grandma/copy.jpg", dup, kFileTime);
  scan_ok();
  // Already a photo, brought in by another person's phone.
  photo_of(dup, "dup.jpg", qor_library::index::photo_status::kHere);
  // Recorded when its folder was nobody's.
  qor_library::index::FileRow earlier = row("Grandma/Phone/a.jpg").value();
  earlier.area = qor_library::index::file_area::kElsewhere;
  ASSERT_TRUE(ix().update_file(earlier).has_value());
  const qor_library::index::FileRow pdf = row("Grandma/x.pdf").value();
  advance_min(5);

  const ScanContext ctx = take_in_context();
  auto [files, reads] = prepare_and_read(
      rows({"top.jpg", "Nobody/n.jpg", "Grandma/Phone/a.jpg", "Grandma/x.pdf", "Grandma/copy.jpg"}),
      ctx);
  EXPECT_EQ(files.not_in_a_person_folder, 2u);
  ASSERT_EQ(files.pairs.size(), 3u);
  EXPECT_EQ(files.pairs[0].second.path, root() / "Grandma/Phone/a.jpg");
  EXPECT_EQ(files.pairs[0].second.area, qor_library::index::file_area::kElsewhere);
  ASSERT_EQ(reads.size(), 3u);
  const auto result = take_in_apply(ix(), ctx, std::move(files.pairs), std::move(reads), deleted);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const TakenIn& t = *result;

  EXPECT_EQ(t.taken_in, 1u);
  EXPECT_EQ(t.already_photos, 1u);
  EXPECT_EQ(t.not_photos_or_videos, 1u);
  EXPECT_EQ(t.changed_or_gone, 0u);
  EXPECT_TRUE(t.taken_back.empty());
  EXPECT_EQ(t.not_media, (std::vector{NotMediaFile{pdf.id, kPdf.size(), kFileTime}}));
  EXPECT_FALSE(ix().photo(hash_of(kPdf)).value());
  EXPECT_FALSE(ix().photo(hash_of(jpeg("top"))).value());

  const auto taken = ix().photo(hash_of(a)).value().value();
  EXPECT_EQ(taken.source, qor_library::index::photo_source::kPhone);
  EXPECT_EQ(taken.person, grandma());
  EXPECT_EQ(taken.source_device, phone());
  EXPECT_EQ(taken.received_ms, now());
  EXPECT_EQ(taken.status, qor_library::index::photo_status::kHere);
  // The file's time is only a fallback for the capture, never taken as it.
  EXPECT_NE(taken.capture_source, qor_media::metadata::source::supplied_taken);
  EXPECT_EQ(row("Grandma/Phone/a.jpg")->area, qor_library::index::file_area::kPersonFolder);
  ASSERT_EQ(t.jpeg_previews.size(), 1u);
  EXPECT_EQ(t.jpeg_previews[0].hash, hash_of(a));

  // Both photos are on the received list as taken in; the duplicate with
  // its photo's person and phone.
  const qor_library::incoming::Record want_a{.path = "Grandma/Phone/a.jpg",
                                             .hash = hash_of(a),
                                             .size = a.size(),
                                             .stored_ms = now(),
                                             .phone = phone(),
                                             .person = grandma(),
                                             .k = qor_library::incoming::kTakenIn};
  const qor_library::incoming::Record want_dup{.path = "Grandma/copy.jpg",
                                               .hash = hash_of(dup),
                                               .size = dup.size(),
                                               .stored_ms = now(),
                                               .phone = other_phone(),
                                               .person = other_person(),
                                               .k = qor_library::incoming::kTakenIn};
  EXPECT_EQ(t.records, (std::vector{want_a, want_dup}));
  EXPECT_EQ(record_at("Grandma/Phone/a.jpg"), want_a);
  EXPECT_EQ(record_at("Grandma/copy.jpg"), want_dup);
  EXPECT_FALSE(record_at("Grandma/x.pdf"));
}

TEST_F(TakeInTest, ProgressComesOncePerFileFromOneToTheTotal) {
  std::vector<qor_library::index::FileRow> chosen;
  for (int i = 0; i < 40; ++i) {
    const std::string rel = "Grandma/f" + std::to_string(i) + ".jpg";
    put(rel, jpeg("f" + std::to_string(i)), kFileTime);
  }
  scan_ok();
  for (int i = 0; i < 40; ++i)
    chosen.push_back(row("Grandma/f" + std::to_string(i) + ".jpg").value());
  const ScanContext ctx = take_in_context();
  auto [files, reads] = prepare_and_read(std::move(chosen), ctx);
  ASSERT_EQ(reads.size(), 40u);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].hash, hash_of(jpeg("f" + std::to_string(i)))) << i;
  }
  std::sort(progress.begin(), progress.end());
  ASSERT_EQ(progress.size(), 40u);
  for (std::uint64_t i = 0; i < 40; ++i)
    EXPECT_EQ(progress[i], std::pair(i + 1, std::uint64_t{40}));
}

// Whatever changed between the listing, the read and the apply is left as
// it is.
TEST_F(TakeInTest, FilesThatChangedOrWentAreLeftAlone) {
  for (const char* name :
       {"edited-before-read", "edited-after-read", "removed", "row-moved", "row-gone"}) {
    put(std::string("Grandma/") + name + ".jpg", jpeg(name), kFileTime);
  }
  scan_ok();
  const auto chosen =
      rows({"Grandma/edited-before-read.jpg", "Grandma/edited-after-read.jpg",
            "Grandma/removed.jpg", "Grandma/row-moved.jpg", "Grandma/row-gone.jpg"});
  // Same size and time as listed, other content: only the hash tells.
  put("Grandma/edited-before-read.jpg", jpeg("edited-before-reae"), kFileTime);
  const ScanContext ctx = take_in_context();
  auto [files, reads] = prepare_and_read(chosen, ctx);
  ASSERT_EQ(reads.size(), 5u);
  put("Grandma/edited-after-read.jpg", jpeg("edited-after-read, longer"), kFileTime + 1000);
  fs::remove(root() / "Grandma/removed.jpg");
  qor_library::index::FileRow moved = chosen[3];
  moved.rel_path = "Grandma/elsewhere.jpg";
  ASSERT_TRUE(ix().update_file(moved).has_value());
  qor_library::index::FileRow gone = chosen[4];
  gone.state = qor_library::index::file_state::kGone;
  gone.gone_since_ms = now();
  ASSERT_TRUE(ix().update_file(gone).has_value());

  const auto t = take_in_apply(ix(), ctx, std::move(files.pairs), std::move(reads), deleted);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->changed_or_gone, 5u);
  EXPECT_EQ(t->taken_in, 0u);
  EXPECT_TRUE(t->records.empty());
  EXPECT_EQ(sql("select count(*) as n from photos"), "[{\"n\":0}]\n");
}

TEST_F(TakeInTest, ContentDeletedHereIsTakenBackOnlyAfterTheCallerCommits) {
  const std::string a = jpeg("in albums");
  delete_here(a);
  put("Albums/Trip/a.jpg", a, kFileTime);
  // In Albums a scan leaves deleted content unknown, and Albums is nobody's
  // folder to take it in from.
  scan_ok();
  ASSERT_EQ(ix().photo(hash_of(a)).value(), std::nullopt);
  const auto list_before = deleted.records();
  const auto t = take_in(rows({"Albums/Trip/a.jpg"}));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->taken_in, 0u);
  EXPECT_TRUE(progress.empty());

  // Moved into a person's folder, its row following as a scan would.
  qor_library::index::FileRow r = row("Albums/Trip/a.jpg").value();
  r.rel_path = "Grandma/from-trip.jpg";
  r.area = qor_library::index::file_area::kPersonFolder;
  ASSERT_TRUE(ix().update_file(r).has_value());
  folder("Grandma");
  fs::rename(root() / "Albums/Trip/a.jpg", root() / "Grandma/from-trip.jpg");
  const auto back = take_in(rows({"Grandma/from-trip.jpg"}));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->taken_in, 1u);
  EXPECT_EQ(back->taken_back, std::vector{hash_of(a)});
  EXPECT_EQ(ix().photo(hash_of(a)).value()->status, qor_library::index::photo_status::kHere);
  // The list is the caller's to change once the take-in has committed.
  EXPECT_EQ(deleted.records(), list_before);
}

// A trigger put into the file by the sqlite3 tool refuses one photo: the
// whole take-in is rolled back and nothing reaches the received list.
TEST_F(TakeInTest, ARefusedPhotoRollsTheWholeTakeInBack) {
  const std::string a = jpeg("a");
  const std::string b = jpeg("b");
  put("Grandma/Phone/a.jpg", a, kFileTime);
  put("Grandma/b.jpg", b, kFileTime);
  put("Grandma/Phone/c.jpg", jpeg("c"), kFileTime);
  scan_ok();
  delete_here(a);
  qor_library::index::FileRow c = row("Grandma/Phone/c.jpg").value();
  c.area = qor_library::index::file_area::kElsewhere;
  ASSERT_TRUE(ix().update_file(c).has_value());
  const auto list_before = deleted.records();
  sql("CREATE TRIGGER refuse BEFORE INSERT ON photos WHEN NEW.original_name = 'b.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string q =
      "select * from files order by id; select * from photos order by hash; "
      "select * from reports order by id; select * from meta order by key";
  const std::string before = sql(q);

  const auto t = take_in(rows({"Grandma/Phone/c.jpg", "Grandma/Phone/a.jpg", "Grandma/b.jpg"}));
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().message().find("refused"), std::string::npos) << t.error().message();
  EXPECT_EQ(sql(q), before);
  EXPECT_EQ(deleted.records(), list_before);
  EXPECT_FALSE(fs::exists(log.path()));
}

// A file taken in whose photo was deleted here (or went missing) brings the
// photo back: it is here again, off the deleted-here list once the caller
// commits, and counted as taken in and restored, never as merely known.
TEST_F(TakeInTest, TheFileOfAPhotoDeletedHereOrMissingRestoresIt) {
  const std::string gone = jpeg("deleted here");
  const std::string lost = jpeg("missing");
  put("Grandma/kept.jpg", gone, kFileTime);
  put("Grandma/found.jpg", lost, kFileTime);
  scan_ok();
  photo_of(gone, "x.jpg", qor_library::index::photo_status::kDeletedHere);
  photo_of(lost, "x.jpg", qor_library::index::photo_status::kMissing);
  delete_here(gone);

  const auto t = take_in(rows({"Grandma/kept.jpg", "Grandma/found.jpg"}));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->taken_in, 2u);
  EXPECT_EQ(t->restored, 2u);
  EXPECT_EQ(t->already_photos, 0u);
  EXPECT_EQ(t->taken_back, std::vector{hash_of(gone)});
  EXPECT_EQ(ix().photo(hash_of(gone)).value()->status, qor_library::index::photo_status::kHere);
  EXPECT_EQ(ix().photo(hash_of(lost)).value()->status, qor_library::index::photo_status::kHere);
}

}  // namespace
}  // namespace take_in_test
}  // namespace qor_library::scan::testing
