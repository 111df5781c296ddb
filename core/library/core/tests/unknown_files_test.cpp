/*
 * Checks how a library tells photos and videos from other files among those a scan finds but does
 * not know. The tests put real JPEGs and PDFs named .jpg into the folder, scan, and then ask for
 * the marks or run a take-in. "Sam" serves as a person folder and "Other" as one that is not.
 * Files are deleted between steps to show that a mark, once found, is remembered.
 */
#include <algorithm>
#include <mutex>

#include "qor/media/metadata/listed.hpp"
#include "qor/testkit/command.hpp"
#include "scan_fixture.hpp"
#include "store_fixture.hpp"

using namespace library_test;

namespace {

// Starts as a PDF does, so its content contradicts the .jpg names it is given below.
const std::string kPdf =
    "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
using Marks = std::vector<std::pair<std::string, bool>>;

class UnknownFiles : public ScanTest {
 protected:
  // EXPECT does not stop the test, so a failed call yields an empty answer here, and the
  // comparisons that follow fail without reading a missing value.
  UnknownFilesChecked check() {
    auto r = lib->unknown_files_checked(0, 100, qor_media::metadata::listed_extensions());
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    return r.value_or(UnknownFilesChecked{});
  }
  static Marks marks(const UnknownFilesChecked& c) {
    Marks out;
    for (const auto& [file, may_be_media] : c.items) out.emplace_back(file.rel_path, may_be_media);
    return out;
  }
  static std::string mime(const fs::path& p) {
    return qor_testkit::run_command("file --brief --mime-type '" + p.string() + "'").out;
  }
};

TEST_F(UnknownFiles, ADocumentWithAPhotosNameIsNoMediaUntilItIsReplaced) {
  open_settled();
  const fs::path doc = put("Sam/doc.jpg", kPdf);
  put("Sam/photo.jpg", jpeg_bytes(1));
  put("Other/doc.jpg", kPdf);
  scan_all();
  ASSERT_EQ(mime(doc), "application/pdf\n");

  // Both folder counts cover Sam alone: photo.jpg may be media and doc.jpg is not. Other/doc.jpg
  // is marked as well but adds only to the total of 3.
  auto first = check();
  EXPECT_EQ(marks(first),
            (Marks{{"Other/doc.jpg", false}, {"Sam/doc.jpg", false}, {"Sam/photo.jpg", true}}));
  EXPECT_EQ(first.total, 3u);
  EXPECT_EQ(first.in_person_folders, 1u);
  EXPECT_EQ(first.not_media_in_person_folders, 1u);

  // A real photo of another size in its place.
  qor_testkit::write_file(doc, jpeg_bytes(2, 96));
  ASSERT_EQ(mime(doc), "image/jpeg\n");
  clock->advance(std::chrono::seconds(1));
  scan_all();
  auto second = check();
  EXPECT_EQ(marks(second),
            (Marks{{"Other/doc.jpg", false}, {"Sam/doc.jpg", true}, {"Sam/photo.jpg", true}}));
  EXPECT_EQ(second.in_person_folders, 2u);
  EXPECT_EQ(second.not_media_in_person_folders, 0u);
}

TEST_F(UnknownFiles, AFileThatCannotBeReadKeepsTheMarkItHad) {
  open_settled();
  const fs::path known = put("Sam/known.jpg", kPdf);
  const fs::path never = put("Sam/never.jpg", kPdf);
  scan_all();
  // Removed before its first check, so its content is never seen and it keeps the mark true, the
  // one a file has until it is found to be no media.
  fs::remove(never);
  auto first = check();
  EXPECT_EQ(marks(first), (Marks{{"Sam/known.jpg", false}, {"Sam/never.jpg", true}}));

  // This one was read by the first check. With the file gone, the mark false can only come from
  // what was stored.
  fs::remove(known);
  auto second = check();
  EXPECT_EQ(marks(second), (Marks{{"Sam/known.jpg", false}, {"Sam/never.jpg", true}}));
  EXPECT_EQ(second.not_media_in_person_folders, 1u);
  EXPECT_EQ(second.in_person_folders, 1u);
}

TEST_F(UnknownFiles, ATakeInOfALibraryWithoutThemAnswersFiveZeros) {
  open_settled();
  auto taken = lib->take_in_unknown_files_with(qor_media::metadata::listed_extensions(),
                                               [](std::uint64_t, std::uint64_t) {});
  ASSERT_TRUE(taken.has_value()) << taken.error().debug();
  EXPECT_EQ(*taken, TakeInCounts{});
}

TEST_F(UnknownFiles, ATakeInTakesPhotosInPersonFoldersAndRemembersWhatIsNoMedia) {
  open_settled();
  put("Sam/photo.jpg", jpeg_bytes(1));
  const fs::path doc = put("Sam/doc.jpg", kPdf);
  put("Other/photo.jpg", jpeg_bytes(2));
  scan_all();
  // The callback locks and the pairs are sorted later, so the test holds even if progress arrives
  // from several threads or out of order.
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto taken = lib->take_in_unknown_files_with(qor_media::metadata::listed_extensions(),
                                               [&](std::uint64_t done, std::uint64_t total) {
                                                 std::lock_guard lock(mu);
                                                 progress.emplace_back(done, total);
                                               });
  ASSERT_TRUE(taken.has_value()) << taken.error().debug();
  EXPECT_EQ(*taken,
            (TakeInCounts{.taken_in = 1, .not_photos_or_videos = 1, .not_in_a_person_folder = 1}));
  std::sort(progress.begin(), progress.end());
  // The total is 2 because the files in Sam alone are worked on. Other/photo.jpg is counted as not
  // in a person folder without a progress step.
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {2, 2}}));
  EXPECT_EQ(sql("SELECT original_name FROM photos"), "photo.jpg\n");

  // Known as no media from the take-in alone: its head is never read again.
  fs::remove(doc);
  auto after = check();
  EXPECT_EQ(marks(after), (Marks{{"Other/photo.jpg", true}, {"Sam/doc.jpg", false}}));
  // The photo taken in is no longer unknown, so Sam has no possible media left, just the one
  // document.
  EXPECT_EQ(after.not_media_in_person_folders, 1u);
  EXPECT_EQ(after.in_person_folders, 0u);
}

}  // namespace
