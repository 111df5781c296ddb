// A Viewer's cache of opened originals: names, lookup, storing, eviction
// with its faults, and the previews made, fetched or transferred on demand.

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <sstream>
#include <thread>

#include "qor/library/core/viewer_cache.hpp"
#include "qor/library/index/viewer_catalogue.hpp"
#include "qor/media/previews/names.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "reads_fixture.hpp"

namespace viewer_cache_test {

using namespace library_test;
using library_test::reads::hash_of;
using namespace std::chrono_literals;
namespace viewer = qor_library::core::viewer;
namespace pv = qor_media::previews;

namespace {

// Gives milliseconds, cutting off the finer part. lstat reads the time of a link itself and not
// that of its target.
std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Works for paths without a single quote, which would end the quoting early.
std::string shell_quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Sets a file's time with the system's own tool, in whole seconds.
void touch_at(const fs::path& p, std::int64_t secs) {
  // With -h a link's own time is set, and "@" makes touch read the number as seconds since 1970.
  const auto r =
      qor_testkit::run_command("touch -h -d @" + std::to_string(secs) + " " + shell_quote(p));
  // A failed ASSERT returns from this helper only; the test that called it goes on, already marked
  // as failed.
  ASSERT_EQ(r.status, 0) << r.err;
}

// A JPEG made by an independent encoder.
void pil_jpeg(const fs::path& p, unsigned width, unsigned height) {
  const auto r = qor_testkit::run_command(
      "/usr/bin/python3 -c \"import sys; from PIL import Image; "
      "Image.linear_gradient('L').convert('RGB').resize((" +
      std::to_string(width) + "," + std::to_string(height) + ")).save(sys.argv[1], quality=85)\" " +
      shell_quote(p));
  ASSERT_EQ(r.status, 0) << r.err;
}

// (width, height) as an independent decoder reads the file.
std::string pil_size(const fs::path& p) {
  // The output ends with a line break, so callers compare with text such as "1600x1067\n".
  return qor_testkit::run_command(
             "/usr/bin/python3 -c \"import sys; from PIL import Image; "
             "print('%dx%d' % Image.open(sys.argv[1]).size)\" " +
             shell_quote(p))
      .out;
}

class ViewerCacheTest : public ReadsTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp runs, so the flag is already in place when the library is first
    // opened.
    viewer_ = true;
    ReadsTest::SetUp();
  }

  // Closes the library before opening the same folder again. The edit is applied last, so a test
  // can replace the settings made here, as the one with two requests does with the decode hook.
  void reopen(const std::function<void(LibraryConfig&)>& edit) {
    lib.reset();
    auto c = config();
    c.seams.warm_readers = false;
    c.seams.before_large_preview_decode = [this](const Hash32&) { ++decodes; };
    edit(c);
    auto r = open(std::move(c));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    lib.emplace(std::move(r->library));
  }

  // Writes straight to the cache path without going through store_cached_original, so a test can
  // place any content there, even broken.
  fs::path put_cached(const Hash32& h, std::string_view name, std::string_view bytes) {
    const fs::path p = lib->cache_path(h, name);
    fs::create_directories(p.parent_path());
    qor_testkit::write_file(p, bytes);
    return p;
  }

  // Builds what a finished transfer leaves behind: a .part file with its .json beside it, numbered
  // so that several can exist at once. The hash is taken as given and need not match the bytes.
  qor_library::incoming::Finished part(std::string_view bytes, const Hash32& hash) {
    qor_library::incoming::Finished f;
    const std::string stem = "t" + std::to_string(++parts_);
    fs::create_directories(paths.incoming);
    f.part_path = paths.incoming / (stem + ".part");
    f.meta_path = paths.incoming / (stem + ".json");
    qor_testkit::write_file(f.part_path, bytes);
    qor_testkit::write_file(f.meta_path, "{}");
    f.hash = hash;
    f.size = bytes.size();
    return f;
  }

  // Makes both halves of a preview, the index row and the file. The size in the row is whatever
  // the test says and does not follow from the short file, so sums can use round numbers.
  void preview_row(const Hash32& h, std::uint32_t px, std::uint8_t made_by, std::int64_t made_ms,
                   std::uint64_t bytes = 100) {
    write([&](ix::Index& tx) { return tx.upsert_preview({h, px, bytes, made_by, made_ms}); });
    const auto path = pv::preview_path(paths.previews, h, px);
    fs::create_directories(path.parent_path());
    qor_testkit::write_file(path, std::string("\xFF\xD8\xFF\xE0 jpeg \xFF\xD9"));
  }

  std::optional<ix::PreviewRow> row_of(const Hash32& h, std::uint32_t px) {
    // The made_by as an independent reader sees it.
    const auto out =
        sqlite(fmt::format("SELECT px, bytes, made_by, made_ms FROM previews WHERE hex(hash) = "
                           "upper('{}') AND px = {}",
                           h.text(), px));
    if (out.empty()) return std::nullopt;
    ix::PreviewRow row;
    row.hash = h;
    unsigned made_by = 0;
    // The tool prints the columns parted by "|". made_by is read through an unsigned, since %u
    // writes a whole unsigned int and the field has one byte.
    std::sscanf(out.c_str(), "%u|%lu|%u|%ld", &row.px, &row.bytes, &made_by, &row.made_ms);
    row.made_by = static_cast<std::uint8_t>(made_by);
    return row;
  }

  // The statement stands in double quotes on the command line, so text inside it has to use single
  // quotes.
  std::string sqlite(const std::string& sql) {
    const auto r =
        qor_testkit::run_command("sqlite3 " + shell_quote(lib->index_path()) + " \"" + sql + "\"");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Atomic because a test may make previews on a second thread.
  std::atomic<int> decodes{0};
  int parts_ = 0;
};

// --- Names

TEST(CacheNames, ExtensionsAndPaths) {
  // The extension is what follows the last dot, in lower case and at most 16 characters long. A
  // hyphen, a non-ASCII byte or a line break drops it altogether.
  struct Case {
    std::string_view name, ext;
  } cases[] = {
      {"IMG_0001.HEIC", ".heic"},
      {"a.tar.gz", ".gz"},
      {"no_dot", ""},
      {"x.a-b", ""},
      {"x.\xC3\xA9", ""},
      {"x.", ""},
      {"x.JPEG\n", ""},
      {"../../x.jpg", ".jpg"},
      {"x.abcdefghijklmnop", ".abcdefghijklmnop"},  // 16
      {"x.abcdefghijklmnopq", ""},                  // 17
      {".Mov", ".mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(viewer::cache_ext(c.name), c.ext) << c.name;

  // The first byte 0xAB gives the folder "ab" that the paths below expect.
  const Hash32 h = hash_of(0xAB, 0x01);
  const fs::path cache = "/lib/.qor/cache";
  const std::string text = h.text();
  EXPECT_EQ(viewer::cache_file(cache, h, "IMG_0001.HEIC"),
            cache / "originals" / "ab" / (text + ".heic"));
  // A name from the catalogue never leads out of the hash's folder.
  EXPECT_EQ(viewer::cache_file(cache, h, "../../x.jpg"),
            cache / "originals" / "ab" / (text + ".jpg"));
  EXPECT_EQ(viewer::cache_hash_of(text + ".heic"), h);
  EXPECT_EQ(viewer::cache_hash_of(text), h);
  // One digit short, so it no longer reads as a hash, whatever the extension says.
  EXPECT_EQ(viewer::cache_hash_of(text.substr(1) + ".jpg"), std::nullopt);
  EXPECT_EQ(viewer::cache_hash_of("notes.txt"), std::nullopt);
}

// --- Finding the original here

TEST_F(ViewerCacheTest, LocalOriginalPrefersThePersonFolderThenTheCache) {
  const Hash32 h = hash_of(1);
  EXPECT_EQ(lib->local_original(h).value(), std::nullopt);  // no row

  add_photo(photo_row(h, 1000, ix::photo_status::kElsewhere));
  EXPECT_EQ(lib->local_original(h).value(), std::nullopt);  // a row, nothing here

  // A present file elsewhere comes first in row order; the person folder's
  // copy is still the one chosen.
  add_file(h, "Other/a.jpg", ix::file_state::kPresent, ix::file_area::kElsewhere);
  add_file(h, "Anna/a.jpg");
  put_file(library / "Other/a.jpg");
  put_file(library / "Anna/a.jpg");
  // From here the photo has three possible sources: a file elsewhere, the person folder's file and
  // the cached copy.
  const fs::path cached = put_cached(h, "IMG_0001.JPG", "cached");
  touch_at(cached, 1'600'000'000);
  EXPECT_EQ(lib->local_original(h).value(), library / "Anna/a.jpg");
  // A lookup that the person folder answers leaves the time of the cached copy alone, so it does
  // not count as a use of the cache.
  EXPECT_EQ(mtime_of(cached), 1'600'000'000'000);  // untouched

  // The chosen file gone: the other present copy is not tried, the cache
  // answers, and its time is now the clock's.
  fs::remove(library / "Anna/a.jpg");
  // The odd milliseconds show that the time is set from the library's clock and to the
  // millisecond. Eviction goes by this time, so a lookup makes the file a recently used one.
  clock->set_wall_ms(1'790'000'123'456);
  EXPECT_EQ(lib->local_original(h).value(), cached);
  EXPECT_EQ(mtime_of(cached), 1'790'000'123'456);

  // Only elsewhere present: that one.
  const Hash32 h2 = hash_of(2);
  add_photo(photo_row(h2, 1000, ix::photo_status::kElsewhere));
  add_file(h2, "Other/b.jpg", ix::file_state::kPresent, ix::file_area::kElsewhere);
  // The person folder's row is marked gone, so the preference for that folder does not apply and
  // the present file elsewhere is chosen.
  add_file(h2, "Anna/b.jpg", ix::file_state::kGone);
  put_file(library / "Other/b.jpg");
  EXPECT_EQ(lib->local_original(h2).value(), library / "Other/b.jpg");

  // A link at the cache path is not an original here.
  const Hash32 h3 = hash_of(3);
  add_photo(photo_row(h3, 1000, ix::photo_status::kElsewhere));
  const fs::path link = lib->cache_path(h3, "IMG_0001.JPG");
  fs::create_directories(link.parent_path());
  // The link leads to a file that exists, so the empty answer comes from refusing the link itself
  // and not from a missing target.
  fs::create_symlink(library / "Other/b.jpg", link);
  EXPECT_EQ(lib->local_original(h3).value(), std::nullopt);
}

// --- Storing a fetched original

TEST_F(ViewerCacheTest, StoreCachedOriginalKeepsAWholeFileAndReplacesACutOne) {
  const Hash32 h = hash_of(4);
  auto first = part("0123456789", h);
  const fs::path target = lib->store_cached_original(first, "IMG_7.JPG").value();
  EXPECT_EQ(target, lib->cache_path(h, "IMG_7.JPG"));
  EXPECT_EQ(qor_testkit::read_file(target), "0123456789");
  EXPECT_FALSE(fs::exists(first.part_path));
  EXPECT_FALSE(fs::exists(first.meta_path));

  // The same size again: the file there is kept, the new one goes.
  qor_testkit::write_file(target, "abcdefghij");
  auto again = part("0123456789", h);
  EXPECT_EQ(lib->store_cached_original(again, "IMG_7.JPG").value(), target);
  EXPECT_EQ(qor_testkit::read_file(target), "abcdefghij");
  EXPECT_FALSE(fs::exists(again.part_path));
  EXPECT_FALSE(fs::exists(again.meta_path));

  // A file cut short is replaced by the checked one.
  qor_testkit::write_file(target, "01234");
  auto whole = part("0123456789", h);
  EXPECT_EQ(lib->store_cached_original(whole, "IMG_7.JPG").value(), target);
  EXPECT_EQ(qor_testkit::read_file(target), "0123456789");
  EXPECT_FALSE(fs::exists(whole.part_path));
  EXPECT_FALSE(fs::exists(whole.meta_path));
}

TEST_F(ViewerCacheTest, StoreCachedOriginalFailingRenameLeavesNothingInTheCache) {
  // The hook is asked before file steps and fails the one called "rename", while the others go
  // ahead.
  reopen([](LibraryConfig& c) {
    c.seams.files = [](std::string_view step, const fs::path&) {
      return step == "rename" ? std::make_error_code(std::errc::io_error) : std::error_code();
    };
  });
  const Hash32 h = hash_of(5);
  auto f = part("bytes", h);
  auto r = lib->store_cached_original(f, "a.jpg");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "io_error");
  std::error_code ec;
  EXPECT_FALSE(fs::exists(lib->cache_path(h, "a.jpg"), ec));
}

// --- Eviction

TEST_F(ViewerCacheTest, EvictionTakesTheLeastRecentlyUsedFirst) {
  // Three different first bytes put the files into three folders, so evicting one also empties its
  // folder.
  const fs::path a = put_cached(hash_of(0x10), "a.jpg", std::string(100, 'a'));
  const fs::path b = put_cached(hash_of(0x20), "b.jpg", std::string(100, 'b'));
  const fs::path c = put_cached(hash_of(0x30), "c.jpg", std::string(100, 'c'));
  touch_at(a, 1'700'000'300);
  touch_at(b, 1'700'000'100);  // the oldest
  touch_at(c, 1'700'000'200);
  EXPECT_EQ(lib->cache_bytes(), 300u);

  // One file over: only the oldest goes, and its emptied folder.
  auto r = lib->evict_cache(250, {}).value();
  // The report gives files, their bytes, previews and their bytes. 300 bytes are over the limit of
  // 250, and taking b away leaves 200, which fits.
  EXPECT_EQ(r, (viewer::EvictReport{1, 100, 0, 0}));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(fs::exists(b.parent_path()));
  EXPECT_TRUE(fs::exists(a) && fs::exists(c));

  // Equal times go in listing order (names within their folders).
  touch_at(a, 1'700'000'000);
  touch_at(c, 1'700'000'000);
  // 200 bytes are over 150, so one of the two has to go. The times are equal, and a is in folder
  // "10", which is listed before "30".
  r = lib->evict_cache(150, {}).value();
  EXPECT_EQ(r.files, 1u);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(c));

  // A kept photo stays even though the cache is still over.
  r = lib->evict_cache(0, {hash_of(0x30)}).value();
  EXPECT_EQ(r.files, 0u);
  EXPECT_TRUE(fs::exists(c));
  EXPECT_EQ(lib->cache_bytes(), 100u);
}

TEST_F(ViewerCacheTest, CacheListingMatchesFindAndLeavesStraysAlone) {
  const fs::path originals = paths.cache / "originals";
  put_cached(hash_of(0x11), "a.jpg", std::string(123, 'a'));
  put_cached(hash_of(0x12), "b", std::string(7, 'b'));
  // Strays: another name (listed, no photo), a deeper folder, a file
  // directly in "originals", links to a file and to a folder outside.
  qor_testkit::write_file(originals / "11" / "notes.txt", "stray");
  fs::create_directories(originals / "11" / "deeper");
  qor_testkit::write_file(originals / "11" / "deeper" / "x.jpg", "deep");
  qor_testkit::write_file(originals / "loose.jpg", "loose");
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  qor_testkit::write_file(outside / "keep.jpg", "must stay");
  fs::create_symlink(outside / "keep.jpg", originals / "12" / "link.jpg");
  fs::create_symlink(outside, originals / "zz");

  const auto listed = viewer::cache_files(paths.cache);
  // What remains are the regular files exactly one folder below "originals", ordered by folder and
  // then by name: the photo in "11", notes.txt beside it, and the photo in "12".
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].hash, hash_of(0x11));
  EXPECT_EQ(listed[1].path.filename(), "notes.txt");
  EXPECT_EQ(listed[1].hash, std::nullopt);
  EXPECT_EQ(listed[2].hash, hash_of(0x12));

  // Says the same rule in terms of find: depth 2, regular files, links not followed. The sum is
  // 123 + 7 + 5, the last being "stray".
  const auto found = qor_testkit::run_command("find " + shell_quote(originals) +
                                              " -mindepth 2 -maxdepth 2 -type f -printf '%s\\n'");
  std::uint64_t sum = 0;
  std::istringstream sizes(found.out);
  for (std::uint64_t n = 0; sizes >> n;) sum += n;
  EXPECT_EQ(lib->cache_bytes(), sum);
  EXPECT_EQ(sum, 123u + 7u + 5u);

  // Limit 0 removes what was listed, never what lies behind a link.
  EXPECT_EQ(lib->evict_cache(0, {}).value().files, 3u);
  EXPECT_EQ(qor_testkit::read_file(outside / "keep.jpg"), "must stay");
  EXPECT_TRUE(fs::exists(originals / "11" / "deeper" / "x.jpg"));
  EXPECT_TRUE(fs::exists(originals / "loose.jpg"));
  EXPECT_TRUE(viewer::cache_files(dir.path() / "nowhere").empty());
}

TEST_F(ViewerCacheTest, LimitZeroEmptiesTheCacheAndThePreviewsMadeOnDemand) {
  const fs::path a = put_cached(hash_of(0x41), "a.jpg", std::string(10, 'a'));
  const fs::path b = put_cached(hash_of(0x42), "b.jpg", std::string(20, 'b'));
  // One large preview for each made_by from 1 to 4. Photo 0x60 below has a large one with 4 and a
  // small one with 1, so the removal can be seen to pick the first of these and not the whole
  // photo.
  for (std::uint8_t by = 1; by <= 4; ++by) preview_row(hash_of(0x50 + by), 1600, by, by, 1000);
  preview_row(hash_of(0x60), 1600, 4, 9, 500);
  preview_row(hash_of(0x60), 320, 1, 9, 50);

  const auto r = lib->evict_cache(0, {}).value();
  // The two files have 10 + 20 = 30 bytes. The previews removed are the two with made_by 4, 1000 +
  // 500 = 1500 bytes by their rows.
  EXPECT_EQ(r, (viewer::EvictReport{2, 30, 2, 1500}));
  EXPECT_FALSE(fs::exists(a.parent_path()));
  EXPECT_FALSE(fs::exists(b.parent_path()));
  EXPECT_TRUE(viewer::cache_files(paths.cache).empty());
  // Large previews with made_by 1 to 3 keep both their file and their row, even at limit 0.
  for (std::uint8_t by = 1; by <= 3; ++by) {
    EXPECT_TRUE(fs::exists(pv::preview_path(paths.previews, hash_of(0x50 + by), 1600)));
    EXPECT_TRUE(row_of(hash_of(0x50 + by), 1600).has_value());
  }
  for (const Hash32& h : {hash_of(0x54), hash_of(0x60)}) {
    EXPECT_FALSE(fs::exists(pv::preview_path(paths.previews, h, 1600)));
    EXPECT_FALSE(row_of(h, 1600).has_value());
  }
  EXPECT_TRUE(row_of(hash_of(0x60), 320).has_value());
}

TEST_F(ViewerCacheTest, TrimKeepsTheNewestMadePreviewsAndKeptPhotos) {
  preview_row(hash_of(0x71), 1600, 4, 300, 400);
  preview_row(hash_of(0x72), 1600, 4, 100, 400);  // oldest, but kept
  preview_row(hash_of(0x73), 1600, 4, 200, 400);
  // 1200 over a limit of 500 (evict's tenth of 5000): the oldest not kept
  // goes, then the next, until the rest fits or only kept ones are left.
  const auto r = lib->evict_cache(5000, {hash_of(0x72)}).value();
  // Taking 0x73 leaves 800, still over 500, so 0x71 goes too and leaves 400. The kept 0x72 counts
  // towards the sum although it cannot be removed.
  EXPECT_EQ(r, (viewer::EvictReport{0, 0, 2, 800}));
  EXPECT_TRUE(row_of(hash_of(0x72), 1600).has_value());
  EXPECT_FALSE(row_of(hash_of(0x73), 1600).has_value());
  EXPECT_FALSE(row_of(hash_of(0x71), 1600).has_value());
}

TEST_F(ViewerCacheTest, AFileThatCannotBeRemovedIsSkipped) {
  const fs::path stuck = put_cached(hash_of(0x81), "a.jpg", std::string(10, 'a'));
  const fs::path next = put_cached(hash_of(0x82), "b.jpg", std::string(10, 'b'));
  // The stuck file is the older one and is tried first, so the removal of the other shows that the
  // eviction goes on after a failure.
  touch_at(stuck, 1'700'000'000);
  touch_at(next, 1'700'000'100);
  preview_row(hash_of(0x83), 1600, 4, 1, 100);
  preview_row(hash_of(0x84), 1600, 4, 2, 100);
  const fs::path stuck_preview = pv::preview_path(paths.previews, hash_of(0x83), 1600);
  // Refuses the "delete" step for one cache file and one preview, and lets all other steps pass.
  reopen([&](LibraryConfig& c) {
    c.seams.files = [&](std::string_view step, const fs::path& file) {
      return step == "delete" && (file == stuck || file == stuck_preview)
                 ? std::make_error_code(std::errc::permission_denied)
                 : std::error_code();
    };
  });
  // Cleared so that the lines counted below come from this eviction alone.
  qor_testkit::LogCapture::get().clear();
  const auto r = lib->evict_cache(0, {}).value();
  // Just what was really removed is reported: one file of 10 bytes and one preview of 100.
  EXPECT_EQ(r, (viewer::EvictReport{1, 10, 1, 100}));
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(next));
  // The row of a preview whose file could not be deleted stays, so row and file still agree.
  EXPECT_TRUE(row_of(hash_of(0x83), 1600).has_value());
  EXPECT_FALSE(row_of(hash_of(0x84), 1600).has_value());
  const auto cache_line =
      logged("a file of the cache of opened originals could not be removed now");
  ASSERT_EQ(cache_line.size(), 1u);
  EXPECT_EQ(cache_line[0].level, qor_applog::Level::Info);
  EXPECT_EQ(cache_line[0].fields.at("error"), "delete failed: Permission denied");
  EXPECT_EQ(logged("a preview made on request could not be removed now").size(), 1u);
}

// --- Previews made on demand

class OnDemandTest : public ViewerCacheTest {
 protected:
  // Opens the library a second time with no change of its own, which puts the hook that counts
  // decodes in place.
  void SetUp() override {
    ViewerCacheTest::SetUp();
    reopen([](LibraryConfig&) {});
  }
  // A catalogue photo whose original is in the cache.
  fs::path cached_original(const Hash32& h, unsigned width, unsigned height) {
    // The photo is elsewhere by status, so its original can only be found through the cache. The
    // file name has to give the same cache path that the lookup works out from this row.
    add_photo(photo_row(h, 1000, ix::photo_status::kElsewhere));
    const fs::path p = lib->cache_path(h, "IMG_0001.JPG");
    fs::create_directories(p.parent_path());
    pil_jpeg(p, width, height);
    return p;
  }
};

TEST_F(OnDemandTest, TwentyFourMegapixelsGiveBothPreviews) {
  const Hash32 h = hash_of(0x91);
  cached_original(h, 6000, 4000);
  const std::uint64_t before = lib->previews_finished();
  const auto made = lib->make_large_preview(h).value();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, pv::preview_path(paths.previews, h, 1600));
  // 6000 × 4000 scaled to a width of 1600 gives a height of 4000 * 1600 / 6000 = 1066.7, rounded
  // to 1067.
  EXPECT_EQ(pil_size(*made), "1600x1067\n");
  EXPECT_EQ(pil_size(pv::preview_path(paths.previews, h, 320)).substr(0, 4), "320x");
  EXPECT_EQ(row_of(h, 1600)->made_by, 4);
  EXPECT_EQ(row_of(h, 1600)->bytes, fs::file_size(*made));
  // The small preview gets made_by 1 and the large one 4. Eviction takes those with 4, so the
  // small one outlives it.
  EXPECT_EQ(row_of(h, 320)->made_by, 1);
  // Both previews come from one decode, and the counter of finished work goes up by one, not two.
  EXPECT_EQ(lib->previews_finished(), before + 1);
  EXPECT_EQ(decodes.load(), 1);
  // Now there: answered without a decode.
  EXPECT_EQ(lib->make_large_preview(h).value(), made);
  EXPECT_EQ(decodes.load(), 1);
}

TEST_F(OnDemandTest, AWholeSmallPreviewIsKept) {
  const Hash32 h = hash_of(0x92);
  cached_original(h, 800, 600);
  // The values 3, 5 and 17 differ from what a new small preview would get, so a rewrite would be
  // noticed in the row as well as in the file.
  preview_row(h, 320, 3, 5, 17);
  const fs::path small = pv::preview_path(paths.previews, h, 320);
  const std::string small_bytes = qor_testkit::read_file(small);
  ASSERT_TRUE(lib->make_large_preview(h).value().has_value());
  EXPECT_EQ(qor_testkit::read_file(small), small_bytes);
  EXPECT_EQ(row_of(h, 320)->made_by, 3);
  EXPECT_EQ(row_of(h, 320)->bytes, 17u);
  EXPECT_EQ(row_of(h, 1600)->made_by, 4);
}

TEST_F(OnDemandTest, TwoRequestsAtOnceDecodeOnce) {
  const Hash32 h = hash_of(0x93);
  cached_original(h, 2000, 1500);
  // Counts two arrivals: the decode hook on the thread and the main thread just before its own
  // request. The decode is held back until the main thread has reached that point.
  std::latch both_started(2);
  reopen([&](LibraryConfig& c) {
    c.seams.before_large_preview_decode = [&](const Hash32&) {
      ++decodes;
      // The other request is under way before the first one decodes.
      both_started.arrive_and_wait();
    };
  });
  std::optional<fs::path> first, second;
  std::thread t([&] { first = lib->make_large_preview(h).value(); });
  both_started.arrive_and_wait();
  second = lib->make_large_preview(h).value();
  t.join();
  // The second request either waits for the first or finds its preview. In both cases it must not
  // decode again.
  EXPECT_EQ(decodes.load(), 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, second);
}

TEST_F(OnDemandTest, FailuresAreRememberedForFiveMinutesPerOriginalTime) {
  const Hash32 h = hash_of(0x94);
  add_photo(photo_row(h, 1000, ix::photo_status::kElsewhere));
  add_file(h, "Anna/broken.jpg");
  const fs::path original = library / "Anna/broken.jpg";
  fs::create_directories(original.parent_path());
  // Starts like a JPEG, so it gets as far as a decode, which then fails. The explicit length of 25
  // fixes how much of the text is written.
  qor_testkit::write_file(original, std::string("\xFF\xD8\xFF\xE0 not a picture at all", 25));
  touch_at(original, 1'700'000'000);

  auto r = lib->make_large_preview(h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(decodes.load(), 1);
  clock->advance(299s);
  // The first attempt gives an error, while a remembered failure gives an empty answer without one
  // and without a decode. At 299 seconds it is still remembered; one second later, at 300, it is
  // tried again.
  EXPECT_EQ(lib->make_large_preview(h).value(), std::nullopt);
  EXPECT_EQ(decodes.load(), 1);
  clock->advance(1s);
  EXPECT_FALSE(lib->make_large_preview(h).has_value());  // tried again
  EXPECT_EQ(decodes.load(), 2);
  // The failure is remembered together with the original's time, so a changed file does not have
  // to wait out the five minutes.
  touch_at(original, 1'700'000'060);  // another time: tried at once
  EXPECT_FALSE(lib->make_large_preview(h).has_value());
  EXPECT_EQ(decodes.load(), 3);
  EXPECT_FALSE(fs::exists(pv::preview_path(paths.previews, h, 1600)));
  EXPECT_FALSE(row_of(h, 1600).has_value());
}

TEST_F(OnDemandTest, ACachedBrokenOriginalIsRememberedThoughEachLookupSetsItsTime) {
  const Hash32 h = hash_of(0x95);
  add_photo(photo_row(h, 1000, ix::photo_status::kElsewhere));
  put_cached(h, "IMG_0001.JPG", std::string("\xFF\xD8\xFF cut", 7));
  EXPECT_FALSE(lib->make_large_preview(h).has_value());
  // The lookup sets the cached file's time to the clock, so it changes between the two calls. If
  // that change counted as a new original, the broken file would be decoded on each request.
  clock->advance(60s);
  EXPECT_EQ(lib->make_large_preview(h).value(), std::nullopt);
  EXPECT_EQ(decodes.load(), 1);
}

TEST_F(OnDemandTest, AnOriginalTooLargeIsNeverDecoded) {
  const Hash32 h = hash_of(0x96);
  const fs::path p = cached_original(h, 64, 48);
  // The frame header claims 20000 × 10000 (height first).
  std::string bytes = qor_testkit::read_file(p);
  // FF C0 is the marker of a baseline frame header. After its 2 bytes come 2 of segment length and
  // 1 of sample precision, so height and width start at offset 5.
  const auto sof = bytes.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // High byte first: 10000 is 0x2710 and 20000 is 0x4E20, which gives the bytes 27 10 4E 20.
  const char dims[4] = {char(10000 >> 8), char(10000 & 0xFF), char(20000 >> 8), char(20000 & 0xFF)};
  bytes.replace(sof + 5, 4, dims, 4);
  qor_testkit::write_file(p, bytes);

  auto r = lib->make_large_preview(h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid: a picture too large for a preview");
  // The size is read from the header and refused before the decode hook runs, so no memory for
  // such a picture is asked for.
  EXPECT_EQ(decodes.load(), 0);
  // 65535 × 65535 the same.
  const char most[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
  bytes.replace(sof + 5, 4, most, 4);
  const Hash32 h2 = hash_of(0x97);
  add_photo(photo_row(h2, 1000, ix::photo_status::kElsewhere));
  put_cached(h2, "IMG_0001.JPG", bytes);
  EXPECT_FALSE(lib->make_large_preview(h2).has_value());
  EXPECT_EQ(decodes.load(), 0);
}

TEST_F(OnDemandTest, NothingWithoutAJpegOriginalOrRoom) {
  // No original here; an original that is no JPEG.
  EXPECT_EQ(lib->make_large_preview(hash_of(0x98)).value(), std::nullopt);
  // The content decides, not the name: a PNG stored as .JPG gives an empty answer and no error.
  const Hash32 png = hash_of(0x99);
  add_photo(photo_row(png, 1000, ix::photo_status::kElsewhere));
  put_cached(png, "IMG_0001.JPG", std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(lib->make_large_preview(png).value(), std::nullopt);

  // Free space below the reserve.
  reopen([](LibraryConfig& c) { c.space = std::make_shared<FixedSpace>(0); });
  const Hash32 h = hash_of(0x9A);
  cached_original(h, 640, 480);
  // The original is found and is a proper JPEG, so the lack of room alone makes this an error. It
  // is noticed before the decode, which the count of 0 confirms.
  auto r = lib->make_large_preview(h);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<IndexError::DiskFull>(), nullptr);
  EXPECT_EQ(decodes.load(), 0);
  EXPECT_FALSE(fs::exists(pv::preview_path(paths.previews, h, 1600)));
  // Fetched bytes are refused the same way.
  const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
  auto stored = lib->store_preview_bytes(h, 320, jpeg);
  ASSERT_FALSE(stored.has_value());
  EXPECT_NE(stored.error().get_if<IndexError::DiskFull>(), nullptr);
  EXPECT_FALSE(fs::exists(pv::preview_path(paths.previews, h, 320)));
}

// The same photo would get a preview on a viewer. Here the answer is empty although the original
// is present, and not even the hash's folder is made.
TEST_F(ReadsTest, NoPreviewsOnDemandOffAViewer) {
  const Hash32 h = hash_of(0x9B);
  add_photo(photo_row(h, 1000));
  add_file(h, "Anna/a.jpg");
  fs::create_directories(library / "Anna");
  pil_jpeg(library / "Anna/a.jpg", 640, 480);
  EXPECT_EQ(lib->make_large_preview(h).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(paths.previews / h.text().substr(0, 2)));
}

// --- Previews from another computer

TEST_F(ViewerCacheTest, StoredPreviewBytesMustBeAJpegOfAPreviewSize) {
  const Hash32 h = hash_of(0xA1);
  // Just the start and end of a JPEG with filler between them: the check looks at the markers and
  // does not decode, so this is accepted.
  const std::vector<std::uint8_t> good = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 0xFF, 0xD9};
  // In turn: too short, a size that is neither 320 nor 1600, no bytes at all, and the start of a
  // PNG. The wrong size gives the same message as the wrong content.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t px;
  } bad[] = {{{0xFF, 0xD8}, 320}, {good, 640}, {{}, 1600}, {{0x89, 'P', 'N', 'G'}, 320}};
  for (const auto& c : bad) {
    auto r = lib->store_preview_bytes(h, c.px, c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid: a preview that is no JPEG");
  }
  std::error_code ec;
  EXPECT_FALSE(fs::exists(paths.previews / h.text().substr(0, 2), ec));

  const std::uint64_t before = lib->previews_finished();
  clock->set_wall_ms(1'790'000'000'000);
  ASSERT_TRUE(lib->store_preview_bytes(h, 320, good).has_value());
  EXPECT_EQ(lib->preview_file(h, 320), pv::preview_path(paths.previews, h, 320));
  // The row holds the pixel size, the 9 bytes of the data, made_by 3 for a preview from another
  // computer, and the clock's time.
  EXPECT_EQ(sqlite(fmt::format("SELECT px, bytes, made_by, made_ms FROM previews WHERE hex(hash) "
                               "= upper('{}')",
                               h.text())),
            "320|9|3|1790000000000\n");
  EXPECT_EQ(lib->previews_finished(), before + 1);
}

TEST_F(ViewerCacheTest, TransferredPreviewsArePlacedOrRemoved) {
  const Hash32 h = hash_of(0xA2);
  auto junk = part("no jpeg", h);
  auto r = lib->store_transferred_preview(junk, h, 320);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid: a preview that is no JPEG");
  // Both files of the transfer go even when the preview is refused, so a bad one does not stay
  // behind in the incoming folder.
  EXPECT_FALSE(fs::exists(junk.part_path));
  EXPECT_FALSE(fs::exists(junk.meta_path));
  // A proper JPEG this time; the size of 800 alone is the reason for the refusal.
  auto odd_size = part(std::string("\xFF\xD8\xFF\xE0 x \xFF\xD9", 9), h);
  EXPECT_FALSE(lib->store_transferred_preview(odd_size, h, 800).has_value());
  EXPECT_FALSE(fs::exists(odd_size.part_path));

  // A good one replaces what was there.
  preview_row(h, 1600, 4, 1, 5);
  const std::string bytes("\xFF\xD8\xFF\xE0 transferred \xFF\xD9", 19);
  auto good = part(bytes, h);
  const std::uint64_t before = lib->previews_finished();
  ASSERT_TRUE(lib->store_transferred_preview(good, h, 1600).has_value());
  EXPECT_EQ(qor_testkit::read_file(pv::preview_path(paths.previews, h, 1600)), bytes);
  EXPECT_FALSE(fs::exists(good.part_path));
  EXPECT_FALSE(fs::exists(good.meta_path));
  // The row changes from made_by 4 to 3 along with the file, so the preview is no longer one that
  // eviction would take.
  EXPECT_EQ(row_of(h, 1600)->made_by, 3);
  EXPECT_EQ(row_of(h, 1600)->bytes, 19u);
  EXPECT_EQ(lib->previews_finished(), before + 1);
}

// --- Small previews still wanted

TEST_F(ViewerCacheTest, WantedSmallPreviewsNewestFirstUndatedLast) {
  // In home_previews the lowest bit stands for the small preview: 1 and 3 have it, 2 does not.
  struct Photo {
    Hash32 hash;
    std::optional<std::int64_t> capture;
    std::uint64_t home_previews;
  } photos[] = {
      {hash_of(0xB1), 1000, 1},         {hash_of(0xB2), 3000, 3},
      {hash_of(0xB3), std::nullopt, 1}, {hash_of(0xB4), 2000, 1},
      {hash_of(0xB5), 2000, 1},         {hash_of(0xB6), 5000, 2},  // the home has no small preview
      {hash_of(0xB7), 4000, 1},                                    // this computer has one
  };
  // Everything is written in one go and stops at the first failure. The catalogue's table is made
  // first, because viewer_upsert needs it.
  write([&](ix::Index& tx) -> Result<void> {
    if (auto r = tx.conn().exec(ix::schema::kCreateViewerCatalogue); !r) return r;
    for (const auto& p : photos) {
      if (auto r = tx.upsert_photo(photo_row(p.hash, p.capture, ix::photo_status::kElsewhere)); !r)
        return r;
      if (auto r = tx.viewer_upsert({p.hash, "Anna/x.jpg", 1, p.home_previews, 1}); !r) return r;
    }
    // Just a row, with no file behind it: whether this computer has the small preview is decided
    // from the index.
    return tx.upsert_preview({hash_of(0xB7), 320, 10, 3, 1});
  });
  // A photo here is no catalogue photo.
  add_photo(photo_row(hash_of(0xB8), 9000));
  write([&](ix::Index& tx) { return tx.viewer_upsert({hash_of(0xB8), "Anna/y.jpg", 1, 1, 1}); });

  // Newest first: 3000, then the two of 2000 with the higher hash ahead, then 1000, and the
  // undated one last. 0xB6, 0xB7 and 0xB8 are newer than all of these but are left out for the
  // reasons noted above.
  EXPECT_EQ(lib->viewer_wants_small_previews(10).value(),
            (std::vector<Hash32>{hash_of(0xB2), hash_of(0xB5), hash_of(0xB4), hash_of(0xB1),
                                 hash_of(0xB3)}));
  // The limit cuts the list after it is ordered, so the two newest remain.
  EXPECT_EQ(lib->viewer_wants_small_previews(2).value(),
            (std::vector<Hash32>{hash_of(0xB2), hash_of(0xB5)}));
}

// Unlike the test above, this one does not create the catalogue's table first. The call must cope
// with that and give an empty list, not an error.
TEST_F(ReadsTest, WantedSmallPreviewsMakeTheCatalogueTable) {
  EXPECT_TRUE(lib->viewer_wants_small_previews(5).value().empty());
}

}  // namespace

}  // namespace viewer_cache_test
