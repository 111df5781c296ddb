/*
 * Checks that the previews folder and the previews table are kept in step: rows without a whole
 * file are forgotten, whole files without a row are adopted, lacking previews are queued, and
 * files of photos deleted here or unknown are removed. The fixtures put rows and files in place
 * separately, so a test can make them disagree, run a pass and then read the index with the
 * sqlite3 tool and the folder with plain file calls. SetUp leaves no library open, so a test calls
 * reopen() before it uses lib.
 */
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>

#include "library_fixture.hpp"
#include "qor/media/previews/names.hpp"
#include "qor/testkit/threads.hpp"
#include "rows.hpp"

using namespace library_test;
namespace ix = qor_library::index;
namespace pv = qor_media::previews;
using qor_record::ids::Hash32;
using qor_testkit::eventually;

namespace {

// The thread's name as the system shows it.
const std::string kCleanUpThread = "qor-index-clean";

// Only the first two bytes vary, low byte first, so hashes differ for n up to 65535: hash_n(449)
// starts c1 01 and goes on with ab. The first byte names the sub-folder of a preview, so values
// below 256 each get a folder of their own.
Hash32 hash_n(std::uint32_t n) {
  Hash32 h;
  h.bytes.fill(0xab);
  h.bytes[0] = static_cast<std::uint8_t>(n);
  h.bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return h;
}

// Start marker, filler, end marker. The two ends make a file count as whole here, so the result is
// filler + 4 bytes long and need not decode as a picture.
std::string whole_jpeg(std::size_t filler) {
  return "\xFF\xD8" + std::string(filler, 'x') + "\xFF\xD9";
}

class PreviewUpkeepTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // An index that exists and is not being rebuilt.
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    // The library ends with SetUp, but this setting stays in the index file, where later opens
    // find it.
    write_rows(opened->library, [](ix::Index& i) { return i.set_meta("rebuild_unfinished", "0"); });
  }

  // The hook captures this, so the library must not outlive the fixture. It looks at
  // between_batches when it is called, so a test may set that after the open.
  Result<Opened> open_as(bool background = false) {
    LibraryConfig c = config();
    c.seams.before_forget_batch = [this] {
      ++batches;
      if (between_batches) between_batches();
    };
    return Library::open_with(std::move(c), {}, background);
  }

  Library reopen() {
    // Closes the old library before the next one opens on the same paths; emplace alone would
    // leave both alive while open_as runs.
    lib.reset();
    auto opened = open_as();
    // A failed open is recorded here, and value() then throws, which ends the test before an empty
    // lib is used.
    EXPECT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened.value().library));
    return *lib;
  }

  fs::path preview(const Hash32& h, std::uint32_t px) {
    return pv::preview_path(paths.previews, h, px);
  }

  void write_preview(const Hash32& h, std::uint32_t px, std::string_view bytes) {
    fs::create_directories(preview(h, px).parent_path());
    qor_testkit::write_file(preview(h, px), bytes);
  }

  // The photo row and the file row are tied by the hash. The path takes its first 12 hex digits,
  // and hash_n differs within the first 4, so paths do not collide.
  void add_photo(const Hash32& h, std::string mime = "image/jpeg", std::uint8_t status = 1,
                 bool on_disk = false) {
    const std::string rel = "Alice/" + h.text().substr(0, 12) + ".jpg";
    write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
      auto photo = photo_row(1, status);
      photo.hash = h;
      photo.mime = mime;
      if (auto r = i.upsert_photo(photo); !r) return r;
      auto file = file_row(rel, std::nullopt);
      file.hash = h;
      insert(i, file);
      return {};
    });
    if (on_disk) {
      fs::create_directories(library / "Alice");
      qor_testkit::write_file(library / rel, "photo");
    }
  }

  // The default of 10 bytes does not match the files the tests write: whole_jpeg(20) makes 24.
  // Such rows are expected to stay, so the size in a row does not decide whether its file is
  // whole.
  void add_row(const Hash32& h, std::uint32_t px, std::uint64_t bytes = 10) {
    write_rows(*lib, [&](ix::Index& i) { return i.upsert_preview({h, px, bytes, 1, 1}); });
  }

  // Reads the index file from outside the library, so it sees what was committed. A line holds
  // five cells parted by '|', the hash first, then for example 320|10|1|1.
  std::vector<ix::PreviewRow> rows() {
    std::vector<ix::PreviewRow> out;
    auto text = sqlite3_lines(
        paths.index, "SELECT hex(hash), px, bytes, made_by, made_ms FROM previews ORDER BY 1, 2");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream cells(line);
      for (std::string cell; std::getline(cells, cell, '|');) f.push_back(cell);
      // SQLite's hex() writes capitals, while the preview file names carry the hash in small
      // letters.
      std::string lower = f[0];
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.push_back({Hash32::from_str(lower).value(), static_cast<std::uint32_t>(std::stoul(f[1])),
                     std::stoull(f[2]), static_cast<std::uint8_t>(std::stoul(f[3])),
                     std::stoll(f[4])});
    }
    return out;
  }

  std::vector<std::pair<Hash32, std::uint32_t>> row_keys() {
    std::vector<std::pair<Hash32, std::uint32_t>> out;
    for (const auto& r : rows()) out.emplace_back(r.hash, r.px);
    return out;
  }

  std::optional<Library> lib;
  // Runs on over all opens of a test; reopen() does not set it back.
  int batches = 0;
  std::function<void()> between_batches;
};

// The previews folder and the rows, checked by Python and the sqlite3 tool.
std::string independent_check(const fs::path& previews, const fs::path& index) {
  // Looks for two faults: a row whose file is not whole, and a whole file of a known photo without
  // a row. Other sizes, foreign names and files in the wrong sub-folder are passed over, so a 640
  // file is no fault. It prints one line for each fault, or ok.
  const char* script = R"PY(
import os, re, subprocess, sys
previews, index = sys.argv[1], sys.argv[2]
def q(sql):
    out = subprocess.run(['sqlite3', '-readonly', index, sql], check=True, capture_output=True, text=True).stdout
    return [l.split('|') for l in out.splitlines() if l]
rows = {(h.lower(), int(px)) for h, px in q('SELECT hex(hash), px FROM previews')}
photos = {r[0].lower() for r in q('SELECT hex(hash) FROM photos')}
def whole(p):
    if not os.path.isfile(p): return False
    with open(p, 'rb') as f: b = f.read()
    return len(b) >= 4 and b[:2] == b'\xff\xd8' and b[-2:] == b'\xff\xd9'
bad = []
for h, px in sorted(rows):
    p = os.path.join(previews, h[:2], '%s_%d.jpg' % (h, px))
    if not whole(p): bad.append('row without whole file %s_%d' % (h, px))
for sub in sorted(os.listdir(previews)):
    d = os.path.join(previews, sub)
    if not os.path.isdir(d): continue
    for name in sorted(os.listdir(d)):
        m = re.fullmatch(r'([0-9a-f]{64})_(320|1600)\.jpg', name)
        if not m or m.group(1)[:2] != sub: continue
        if whole(os.path.join(d, name)) and m.group(1) in photos and (m.group(1), int(m.group(2))) not in rows:
            bad.append('file without row ' + name)
print('\n'.join(bad) if bad else 'ok')
)PY";
  const fs::path file = previews.parent_path() / "check.py";
  qor_testkit::write_file(file, script);
  auto r = qor_testkit::run_command("python3 '" + file.string() + "' '" + previews.string() +
                                    "' '" + index.string() + "'");
  fs::remove(file);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST_F(PreviewUpkeepTest, RowsAndFilesAreBroughtInLine) {
  reopen();
  const Hash32 gone = hash_n(1), cut = hash_n(2), fine = hash_n(3), adopt = hash_n(4),
               odd_size = hash_n(5), unknown = hash_n(6), folder_named = hash_n(7),
               empty = hash_n(8);
  // Rows without files.
  add_photo(gone);
  add_row(gone, 320);
  add_row(gone, 1600);
  // A 1600 file cut short.
  add_photo(cut);
  write_preview(cut, 320, whole_jpeg(20));
  write_preview(cut, 1600, whole_jpeg(40));
  add_row(cut, 320);
  add_row(cut, 1600);
  // Dropping the last two bytes takes the end marker away: 44 bytes become 42. Redirecting
  // straight onto the input would empty it before head read it, hence the .part file and the mv.
  ASSERT_EQ(qor_testkit::run_command("head -c -2 '" + preview(cut, 1600).string() + "' > '" +
                                     preview(cut, 1600).string() + ".part' && mv '" +
                                     preview(cut, 1600).string() + ".part' '" +
                                     preview(cut, 1600).string() + "'")
                .status,
            0);
  // All in step.
  add_photo(fine);
  write_preview(fine, 320, whole_jpeg(20));
  write_preview(fine, 1600, whole_jpeg(40));
  add_row(fine, 320);
  add_row(fine, 1600);
  // A whole 1600 file without a row.
  add_photo(adopt);
  write_preview(adopt, 1600, whole_jpeg(123));
  // Not adopted: another size, an unknown photo, a folder and an empty file
  // under preview names; foreign names beside them.
  add_photo(odd_size, "image/heic");
  write_preview(odd_size, 640, whole_jpeg(10));
  write_preview(unknown, 1600, whole_jpeg(10));
  // The heic photos lack previews too, yet they are not among the three queued below; as
  // image/jpeg they would raise that count.
  add_photo(folder_named, "image/heic");
  fs::create_directories(preview(folder_named, 1600));
  add_photo(empty, "image/heic");
  write_preview(empty, 320, "");
  qor_testkit::write_file(paths.previews / "stray.jpg", whole_jpeg(3));
  fs::create_directories(paths.previews / "zz");
  qor_testkit::write_file(paths.previews / "zz" / "notes.txt", "hello");
  // This name is not valid UTF-8, and the pass has to get past it without failing.
  qor_testkit::write_file(paths.previews / "zz" / "\xff\xfe_1600.jpg", whole_jpeg(3));

  // Set before the pass, because the adopted row must carry this time as its made_ms.
  clock->set_wall_ms(1'790'000'000'000);
  // The photos without both previews: the one whose rows went, the cut
  // one, and the adopted one still without its 320.
  EXPECT_EQ(lib->requeue_missing_previews(), 3u);
  EXPECT_FALSE(fs::exists(preview(cut, 1600)));
  EXPECT_THAT(row_keys(),
              ::testing::UnorderedElementsAre(std::pair{cut, 320u}, std::pair{fine, 320u},
                                              std::pair{fine, 1600u}, std::pair{adopt, 1600u}));
  // The adopted row is the one whose values the pass wrote itself: 2 + 123 + 2 gives 127 bytes.
  // The other rows still hold what add_row put in.
  for (const auto& r : rows()) {
    if (r.hash != adopt) continue;
    EXPECT_EQ(r.bytes, 127u);
    EXPECT_EQ(r.made_by, ix::preview_maker::kHere);
    EXPECT_EQ(r.made_ms, 1'790'000'000'000);
  }
  // Both rows of gone and the 1600 row of cut make three.
  EXPECT_EQ(logged("preview rows forgotten: their files are gone").at(0).fields.at("previews"),
            "3");
  EXPECT_EQ(logged("preview rows added: their files were whole but had no row")
                .at(0)
                .fields.at("previews"),
            "1");
  EXPECT_EQ(logged("previews queued again for photos that have none").at(0).fields.at("photos"),
            "3");
  EXPECT_EQ(independent_check(paths.previews, paths.index), "ok\n");

  // Queued once since the open: not again, though still without previews.
  EXPECT_EQ(lib->requeue_missing_previews(), 0u);
  EXPECT_EQ(logged("previews queued again for photos that have none").size(), 1u);
  EXPECT_TRUE(fs::exists(paths.previews / "zz" / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(preview(folder_named, 1600)));
}

// A pass that found the files whole keeps no file from the next pass's
// check once it is written again: one overwritten in place with as many
// bytes and one cut in place are found, their files removed and their rows
// forgotten, while the files left alone stay with their rows.
TEST_F(PreviewUpkeepTest, AFileWrittenAfterAPassIsCheckedAgain) {
  reopen();
  const Hash32 kept = hash_n(11), overwritten = hash_n(12), cut = hash_n(13);
  // The order matters: the 1600 file of cut is written last, so its change time is the one to wait
  // for below.
  for (const Hash32& h : {kept, overwritten, cut}) {
    add_photo(h);
    write_preview(h, 320, whole_jpeg(20));
    write_preview(h, 1600, whole_jpeg(40));
    add_row(h, 320);
    add_row(h, 1600);
  }
  // The kernel dates changes by a coarse clock; the pass remembers only
  // files changed before it began, so it begins a tick after the writes.
  struct stat st {};
  ASSERT_EQ(::stat(preview(cut, 1600).c_str(), &st), 0);
  // Spins until the coarse clock is strictly past the last file's change time; at an equal time
  // the file would not count as changed before the pass. A failing clock_gettime ends the loop.
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                       (now.tv_sec < st.st_ctim.tv_sec ||
                        (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));)
    std::this_thread::yield();
  lib->forget_previews_without_files();
  ASSERT_EQ(row_keys().size(), 6u);

  {
    // in | out opens the file without emptying it. Of its 44 bytes, numbers 42 and 43 are the end
    // marker, so this write spoils the file and keeps its length. The block closes the stream, so
    // the bytes are written out before the next pass.
    std::fstream f(preview(overwritten, 1600), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(42);
    f.write("xx", 2);
  }
  // From 24 bytes to 10: the start marker stays and the end marker goes.
  fs::resize_file(preview(cut, 320), 10);
  lib->forget_previews_without_files();
  EXPECT_THAT(row_keys(),
              ::testing::UnorderedElementsAre(std::pair{kept, 320u}, std::pair{kept, 1600u},
                                              std::pair{overwritten, 320u}, std::pair{cut, 1600u}));
  EXPECT_FALSE(fs::exists(preview(overwritten, 1600)));
  EXPECT_FALSE(fs::exists(preview(cut, 320)));
  EXPECT_TRUE(fs::exists(preview(kept, 1600)));
}

// The file is missing when the pass looks for rows to forget, and the hook writes it just before
// the batch deletes. The batch has to look at the disk again, or a preview made in between would
// lose its row.
TEST_F(PreviewUpkeepTest, ARowWhoseFileIsWrittenAgainBeforeItsBatchStays) {
  reopen();
  const Hash32 h = hash_n(9);
  add_row(h, 1600);
  between_batches = [&] { write_preview(h, 1600, whole_jpeg(5)); };
  lib->forget_previews_without_files();
  // One batch ran, so the row had been picked and was spared by the second look.
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(row_keys().size(), 1u);
  EXPECT_TRUE(logged("preview rows forgotten: their files are gone").empty());
}

// A batch takes 200 rows. The first brings 450 down to 250; its last delete still sees 251 rows,
// so the trigger lets it through. The next delete sees 250 and is refused. 450 rows would need
// three batches, so a count of 2 shows that none was tried after the failure.
TEST_F(PreviewUpkeepTest, AFailedForgetBatchRollsBackAndEndsTheForgetting) {
  reopen();
  write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
    for (std::uint32_t n = 0; n < 450; ++n) {
      if (auto r = i.upsert_preview({hash_n(n), 320, 10, 1, 1}); !r) return r;
    }
    return {};
  });
  // The second batch fails on its first row.
  refuse(*lib, "refuse_second_batch",
         "BEFORE DELETE ON previews WHEN (SELECT count(*) FROM previews) <= 250");
  lib->forget_previews_without_files();
  EXPECT_EQ(batches, 2);
  EXPECT_EQ(rows().size(), 250u);
  EXPECT_EQ(logged("preview rows without files could not be forgotten").size(), 1u);
  // The first batch was committed on its own: its 200 rows stay forgotten and are still reported.
  EXPECT_EQ(logged("preview rows forgotten: their files are gone").at(0).fields.at("previews"),
            "200");
}

// A phone's video is held back for a while after it was received, a camera's is not. At the first
// call the phone videos are 5 and 11 minutes old, so the older one and the camera's make 2. Six
// minutes later the younger one is 11 minutes old as well and gives the 1. The limit therefore
// lies above 5 minutes and no higher than 11.
TEST_F(PreviewUpkeepTest, VideosAreAskedForAfterThePhoneHadItsTime) {
  reopen();
  const std::int64_t now = 1'790'000'000'000;
  clock->set_wall_ms(now);
  struct Video {
    Hash32 hash;
    std::uint8_t source;
    std::int64_t received_ms;
  };
  const std::vector<Video> videos = {
      {hash_n(20), ix::photo_source::kPhone, now - 5 * 60'000},
      {hash_n(21), ix::photo_source::kPhone, now - 11 * 60'000},
      {hash_n(22), ix::photo_source::kCamera, now},
  };
  for (const Video& v : videos) {
    const std::string rel = "Alice/" + v.hash.text().substr(0, 8) + ".mp4";
    write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
      auto photo = photo_row(1);
      photo.hash = v.hash;
      photo.media = ix::photo_media::kVideo;
      photo.mime = "video/mp4";
      photo.source = v.source;
      photo.source_device = device(9);
      photo.received_ms = v.received_ms;
      if (auto r = i.upsert_photo(photo); !r) return r;
      auto file = file_row(rel, std::nullopt);
      file.hash = v.hash;
      insert(i, file);
      return {};
    });
    fs::create_directories(library / "Alice");
    qor_testkit::write_file(library / rel, "not really a video");
  }
  EXPECT_EQ(lib->queue_video_previews().value(), 2u);
  // Asked for once.
  EXPECT_EQ(lib->queue_video_previews().value(), 0u);
  clock->set_wall_ms(now + 6 * 60'000);
  EXPECT_EQ(lib->queue_video_previews().value(), 1u);
}

TEST_F(PreviewUpkeepTest, AViewerAsksForNoVideos) {
  // The role is changed before reopen(), so the open already finds it.
  auto family = read_family();
  family.role = "viewer";
  write_family(family);
  reopen();
  EXPECT_EQ(lib->queue_video_previews().value(), 0u);
}

// One photo for each status from 1 to 4, plus a file whose hash no photo has. The files of deleted
// and unknown are the ones to go, which is the 2 the tests expect.
class RemovalTest : public PreviewUpkeepTest {
 protected:
  // Writes through lib, so it has to come after reopen(). The hashes start with 31 to 35, which
  // puts each preview in its own sub-folder. unknown gets a file but neither a photo nor a row.
  void fill() {
    for (auto [h, status] : {std::pair{here, 1}, {elsewhere, 2}, {missing, 3}, {deleted, 4}}) {
      add_photo(h, "image/jpeg", static_cast<std::uint8_t>(status));
      write_preview(h, 320, whole_jpeg(5));
      add_row(h, 320);
    }
    write_preview(unknown, 1600, whole_jpeg(5));
    qor_testkit::write_file(paths.previews / "zz.txt", "x");
  }

  // The answer follows this fixed order and not the order on disk, so it can be compared as a
  // vector.
  std::vector<Hash32> files_left() {
    std::vector<Hash32> out;
    for (const auto& h : {here, elsewhere, missing, deleted}) {
      if (fs::exists(preview(h, 320))) out.push_back(h);
    }
    if (fs::exists(preview(unknown, 1600))) out.push_back(unknown);
    return out;
  }

  const Hash32 here = hash_n(0x31), elsewhere = hash_n(0x32), missing = hash_n(0x33),
               deleted = hash_n(0x34), unknown = hash_n(0x35);
};

TEST_F(RemovalTest, PreviewsOfPhotosDeletedHereOrUnknownGo) {
  reopen();
  fill();
  // false says that the index is not a fresh one; the function is asked whether to go on.
  EXPECT_EQ(lib->remove_previews_of_gone_photos(false, [] { return true; }).value(), 2u);
  EXPECT_EQ(files_left(), (std::vector<Hash32>{here, elsewhere, missing}));
  // The row of deleted goes together with its file, so no row is left without one.
  EXPECT_THAT(row_keys(),
              ::testing::UnorderedElementsAre(std::pair{here, 320u}, std::pair{elsewhere, 320u},
                                              std::pair{missing, 320u}));
  EXPECT_TRUE(fs::exists(paths.previews / "zz.txt"));
}

TEST_F(RemovalTest, TheOpenRemovesThemAndTellsHowMany) {
  reopen();
  fill();
  // fill() ran after the first open, so the second is the one that finds something to remove.
  // Without the background flag the work is done before the open returns, and its result can carry
  // the count.
  lib.reset();
  auto opened = open_as();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->previews_removed, 2u);
  EXPECT_EQ(logged("preview clean-up: preview files of photos deleted here or unknown removed")
                .back()
                .fields.at("removed"),
            "2");
}

// The order of steps matters, because a plain open cleans up too. The index is marked as
// rebuilding before the first reopen() after fill(), and the role is changed before each later
// one. A reopen() as Photo home with the mark at "0" would remove two files by itself and fail the
// last checks.
TEST_F(RemovalTest, NothingIsTouchedWhereTheRowsMayNotTellTheWholeStory) {
  reopen();
  fill();
  const auto all = files_left();
  // A fresh index.
  EXPECT_EQ(lib->remove_previews_of_gone_photos(true, [] { return true; }).value(), 0u);
  // During a rebuild.
  write_rows(*lib, [](ix::Index& i) { return i.set_meta("rebuild_unfinished", "1"); });
  reopen();
  EXPECT_TRUE(lib->rebuilding());
  EXPECT_EQ(lib->remove_previews_of_gone_photos(false, [] { return true; }).value(), 0u);
  // Cleared again so that in the loop the role alone is the reason for the 0.
  write_rows(*lib, [](ix::Index& i) { return i.set_meta("rebuild_unfinished", "0"); });
  // Not the Photo home.
  for (std::string role : {"viewer", "mirror"}) {
    auto family = read_family();
    family.role = role;
    write_family(family);
    reopen();
    EXPECT_EQ(lib->remove_previews_of_gone_photos(false, [] { return true; }).value(), 0u) << role;
  }
  EXPECT_EQ(files_left(), all);
  EXPECT_EQ(rows().size(), 4u);
}

// With no photo rows, every preview file would look unknown, and a clean-up that went by the rows
// would empty the folder.
TEST_F(RemovalTest, ALibraryWithoutPhotosKeepsItsPreviewFiles) {
  reopen();
  write_preview(unknown, 1600, whole_jpeg(5));
  EXPECT_EQ(lib->remove_previews_of_gone_photos(false, [] { return true; }).value(), 0u);
  EXPECT_TRUE(fs::exists(preview(unknown, 1600)));
}

TEST_F(RemovalTest, TheKeepGoingTestIsAskedBeforeEachSubFolder) {
  reopen();
  // One photo row gets past the rule for a library without photos; without it the result would be
  // 0.
  add_photo(here);
  // Three sub-folders of previews of unknown photos.
  for (std::uint32_t n : {0x41, 0x42, 0x43}) write_preview(hash_n(n), 320, whole_jpeg(5));
  int asked = 0;
  // The first call makes asked 1 and answers true, the second makes it 2 and answers false. Each
  // folder holds one file, so 1 is removed in whichever order they are walked.
  auto removed = lib->remove_previews_of_gone_photos(false, [&] { return ++asked < 2; });
  // The photo's own sub-folder does not exist: three folders, stopped
  // before the second.
  EXPECT_EQ(removed.value(), 1u);
  EXPECT_EQ(asked, 2);
}

TEST_F(RemovalTest, TheBackgroundCleanUpRunsAfterTheFirstPage) {
  reopen();
  fill();
  lib.reset();
  auto opened = open_as(true);
  ASSERT_TRUE(opened.has_value());
  // Kept in lib so that the library stays open while the thread works.
  lib.emplace(std::move(opened->library));
  ASSERT_TRUE(lib->photos({}).has_value());
  const std::string_view done =
      "preview clean-up (after the start): preview files of photos deleted here or unknown removed";
  ASSERT_TRUE(eventually([&] { return !logged(done).empty(); }));
  EXPECT_EQ(logged(done).at(0).fields.at("removed"), "2");
  EXPECT_EQ(files_left(), (std::vector<Hash32>{here, elsewhere, missing}));
}

TEST_F(RemovalTest, TheBackgroundCleanUpEndsWhenTheLibraryClosesFirst) {
  reopen();
  fill();
  const auto all = files_left();
  // No other handle may be left, or dropping opened below would not close the library.
  lib.reset();
  auto opened = open_as(true);
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(eventually([] { return qor_testkit::threads_named(kCleanUpThread) == 1; }));
  WeakLibrary weak = opened->library.downgrade();
  // Putting an error in place of the value destroys the Opened and its library; the weak handle
  // does not keep it open.
  opened = std::unexpected(IndexError(IndexError::Invalid{"closed by the test"}));
  EXPECT_TRUE(weak.is_closed());
  // A wait timed by the test clock needs the clock moved on before it can run out.
  clock->advance(std::chrono::seconds(2));
  EXPECT_TRUE(eventually([] { return qor_testkit::threads_named(kCleanUpThread) == 0; }));
  EXPECT_EQ(files_left(), all);
}

}  // namespace
