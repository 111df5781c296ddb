// A card folder imported into a real library: the files land in the camera's
// folder, the index says so (read back with the sqlite3 tool), and the next
// import neither reads what was taken nor brings back what was deleted here.

#include <sys/time.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <sstream>

#include "library_fixture.hpp"
#include "qor/library/core/camera_import.hpp"
#include "qor/library/core/delete_plan.hpp"
#include "qor/library/index/file_rows.hpp"
#include "qor/library/index/photo_rows.hpp"
#include "qor/media/camera/folder_card.hpp"
#include "qor/media/jpegenc/jpegenc.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/picture.hpp"

namespace camera_import_test {

using namespace library_test;

namespace {

namespace cam = qor_media::camera;
namespace ix = qor_library::index;
namespace folders = qor_library::owners;
using qor_record::ids::Hash32;

// 2024-05-06 12:53:20 UTC.
constexpr long kShot = 1'715'000'000;

// Both offsets are 120 minutes, two hours east of UTC, so dates come out the same whatever zone
// the test machine is in. kShot, 12:53:20 UTC, becomes 14:53:20 local on the same day, which keeps
// its folder at 2024/05.
class FixedZone final : public qor_media::metadata::ZoneRules {
 public:
  std::string debug() const override { return "FixedZone"; }
  std::int32_t offset_at_utc(std::int64_t) const override { return 120; }
  std::int32_t offset_at_local(std::int64_t) const override { return 120; }
};

// No Trash on the volume: photos deleted here are removed for good, and
// nothing reaches the user's own Trash.
class NoTrash final : public qor_files::trash::Trash {
 public:
  std::string describe() const override { return "NoTrash"; }
  bool available(const fs::path&) const override { return false; }
  std::expected<qor_files::trash::Moved, qor_files::trash::SystemError> move_to_trash(
      const fs::path&) const override {
    // available() already says no; a call that comes anyway gets an error, so no file can be
    // reported as moved.
    return std::unexpected(qor_files::trash::SystemError::from_errno(ENOTSUP));
  }
};

// A folder card whose opens are counted, to show what an import left unread.
class CountingCard final : public cam::CameraStorage {
 public:
  explicit CountingCard(fs::path root) : card_(std::move(root), "usb", cam::StorageKind::Card) {}
  std::string debug() const override { return card_.debug(); }
  std::string connection() const override { return card_.connection(); }
  cam::StorageKind kind() const override { return card_.kind(); }
  // The card names no device. The imports here get their camera from the target passed in, not
  // from tags.
  cam::DeviceTags device_tags() const override { return {}; }
  std::expected<std::vector<cam::CardItem>, cam::CameraError> list() const override {
    return card_.list();
  }
  bool is_present() const override { return card_.is_present(); }
  std::expected<std::unique_ptr<cam::ItemReader>, cam::CameraError> open(
      const cam::CardItem& item) const override {
    // Counted before the call is passed on, so an open that fails counts as well.
    ++opens;
    return card_.open(item);
  }
  // Mutable because open() is const, and atomic so the count holds even when opens come from
  // another thread.
  mutable std::atomic<int> opens{0};

 private:
  cam::FolderCard card_;
};

// The tool is a second opinion on the library's own hashes. The first 64 characters are the hex of
// a 32-byte hash, and cutting there drops the newline. If the tool prints nothing the result is
// empty, so a comparison with a real hash fails instead of throwing.
std::string b3sum(const fs::path& p) {
  return qor_testkit::run_command("b3sum --no-names '" + p.string() + "'").out.substr(0, 64);
}

// Holds a card folder with three JPEGs and a library that can be closed and opened again within a
// test. The card object outlives such a reopening, so its count of opens runs on across it.
class CameraImportTest : public LibraryTest {
 protected:
  // The tools are checked before anything is built. A skip here leaves lib empty, and TearDown
  // still runs after a skip, which is why it tests lib first.
  void SetUp() override {
    LibraryTest::SetUp();
    if (!qor_testkit::have_tool("/usr/bin/b3sum") || !qor_testkit::have_tool("/usr/bin/sqlite3")) {
      GTEST_SKIP() << "b3sum or sqlite3 missing";
    }
    ann.bytes.fill(4);
    target.person = ann;
    target.source.bytes.fill(9);
    // Each seed gives a different picture, so the three files have three different hashes and
    // cannot be taken for copies of one photo.
    for (std::uint32_t i = 0; i < 3; ++i) shoot("100CANON/IMG_000" + std::to_string(i) + ".JPG", i);
    card = std::make_shared<CountingCard>(card_root);
    reopen();
  }

  void TearDown() override {
    if (lib) {
      EXPECT_TRUE(no_files_below(paths.incoming));
    }
  }

  // The old library is closed before the new one opens on the same folder. Free space is a fixed
  // figure, 512 GiB unless a test passes less, so the real disk has no say in the result.
  void reopen(std::uint64_t free = 1ull << 39) {
    lib.reset();
    auto c = config();
    c.space = std::make_shared<FixedSpace>(free);
    c.zone = std::make_shared<FixedZone>();
    c.trash = std::make_shared<NoTrash>();
    // The names given here become the path: person "Ann" and device "Canon" lead to
    // Ann/Canon/2024/05. The device is tied to target.source, the source the imports name.
    folders::FolderInputs inputs;
    inputs.persons.push_back({ann, "Ann", {}});
    inputs.devices.push_back({ann, folders::FolderOwner(target.source), "Canon", {}});
    auto opened = Library::open_with(std::move(c), inputs, false);
    // A failed assertion leaves only this helper, not the test that called it, and lib then stays
    // empty.
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
  }

  // A JPEG made from a test picture, dated by its file time.
  void shoot(const std::string& rel, std::uint32_t seed) {
    const auto picture = qor_testkit::test_photo(96, 64, seed + 1);
    const auto jpeg = qor_media::jpegenc::encode_rgb(96, 64, picture.rgb, 90).value();
    put(rel, std::string(jpeg.begin(), jpeg.end()));
  }
  void put(const std::string& rel, const std::string& bytes) {
    const fs::path p = card_root / "DCIM" / rel;
    fs::create_directories(p.parent_path());
    qor_testkit::write_file(p, bytes);
    // Set after the write, which would otherwise leave the current time on the file. The two
    // entries are access and modification time.
    const timeval times[2] = {{kShot, 0}, {kShot, 0}};
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
  }

  // A folder is listed in no promised order, and the tests pick items by index. Sorted by path, 0,
  // 1 and 2 are IMG_0000 to IMG_0002, and anything in 101SHOTS comes after them.
  std::vector<cam::CardItem> items() {
    auto listed = card->list();
    EXPECT_TRUE(listed.has_value());
    if (!listed) return {};
    std::ranges::sort(*listed, {}, &cam::CardItem::path);
    return *listed;
  }
  // A plan is a list of indexes into the listed items; this one names them all, so three items
  // give {0, 1, 2}.
  static std::vector<std::size_t> all(const std::vector<cam::CardItem>& items) {
    std::vector<std::size_t> plan(items.size());
    for (std::size_t i = 0; i < plan.size(); ++i) plan[i] = i;
    return plan;
  }

  // Every progress report stays within its item, and the one after an item
  // carries no item numbers.
  cam::CameraReport import(const std::vector<cam::CardItem>& items,
                           const std::vector<std::size_t>& plan, bool remember = true) {
    const auto check = [](const cam::Progress& p) {
      EXPECT_LE(p.item_done, p.item_total);
      EXPECT_LE(p.bytes_done, p.bytes_total);
    };
    // With remember false the import goes without the seen list, so an item taken earlier has to
    // be read again before it can be recognised.
    auto report = lib->import_camera(card, items, plan, target, remember, stop, check);
    EXPECT_TRUE(no_files_below(paths.incoming));
    return report;
  }

  // The index as the sqlite3 tool reads it, with the library closed.
  std::string sql(const std::string& query) {
    // Closing and reopening replaces the Library object, so nothing obtained by reference from lib
    // may be kept across this call. The reopening uses the default free space: a test that set a
    // small figure loses it here. The query sits in double quotes for the shell and must contain
    // none itself.
    lib.reset();
    const auto out = qor_testkit::run_command("sqlite3 -readonly '" + paths.index.string() +
                                              "' \"" + query + "\"");
    EXPECT_EQ(out.status, 0) << out.err;
    reopen();
    return out.out;
  }

  // The tool's lines by their first column.
  static std::map<std::string, std::vector<std::string>> rows(const std::string& text) {
    // "h|a|b" becomes key h with cells {a, b}. Blank lines are passed over, a key seen twice keeps
    // its last line, and an empty last column yields no cell.
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> cells;
      std::istringstream cols(line);
      for (std::string cell; std::getline(cols, cell, '|');) cells.push_back(cell);
      if (cells.empty()) continue;
      const std::string key = cells.front();
      cells.erase(cells.begin());
      out[key] = std::move(cells);
    }
    return out;
  }

  fs::path card_root = dir.path() / "card";
  std::shared_ptr<CountingCard> card;
  qor_record::ids::PersonId ann;
  CameraTarget target;
  std::atomic<bool> stop{false};
  // Optional so that the library can be closed in the middle of a test, which the sqlite3 reads
  // and the reopening rely on.
  std::optional<Library> lib;
};

TEST_F(CameraImportTest, ACardComesIntoTheCamerasFolderOnceAndIsThenSkippedUnread) {
  const auto listed = items();
  ASSERT_EQ(listed.size(), 3u);
  // With no seen list there is nothing to leave out, so all three items are planned.
  auto plan = lib->plan_camera_import(listed, nullptr, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  EXPECT_EQ(plan->items.size(), 3u);

  const auto r = import(listed, plan->items);
  EXPECT_EQ(r.ending, cam::Ending::Done);
  EXPECT_EQ(r.stored, 3u);
  EXPECT_EQ(r.photos, 3u);
  ASSERT_EQ(r.stored_hashes.size(), 3u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // Hashes come back in the order of the plan, so entry i belongs to listed[i].
    EXPECT_EQ(r.stored_hashes[i].text(), b3sum(listed[i].path)) << listed[i].name;
  }

  // Each stored file holds the card file's bytes, in the camera's folder of
  // the month it was taken, recorded as a camera's photo of its person.
  const auto files = rows(sql("SELECT lower(hex(hash)), rel_path, state FROM files"));
  // SQLite's hex() writes upper-case digits while the ids here are compared as lower-case text,
  // hence lower().
  const auto photos =
      rows(sql("SELECT lower(hex(hash)), lower(hex(person)), source, status, size FROM photos"));
  ASSERT_EQ(files.size(), 3u);
  ASSERT_EQ(photos.size(), 3u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::string h = r.stored_hashes[i].text();
    ASSERT_TRUE(files.contains(h)) << h;
    const std::string& rel = files.at(h)[0];
    EXPECT_TRUE(rel.starts_with("Ann/Canon/2024/05/")) << rel;
    EXPECT_EQ(b3sum(library / rel), h);
    EXPECT_EQ(files.at(h)[1], std::to_string(ix::file_state::kPresent));
    EXPECT_EQ(photos.at(h),
              (std::vector<std::string>{
                  qor_record::ids::hex(ann.bytes), std::to_string(ix::photo_source::kCamera),
                  std::to_string(ix::photo_status::kHere), std::to_string(listed[i].size)}));
  }

  // Remembered: nothing is planned, and an import of every item finds each
  // here without opening one.
  const cam::Seen seen = lib->camera_seen(target.source);
  EXPECT_EQ(seen.items().size(), 3u);
  EXPECT_TRUE(fs::exists(lib->camera_seen_path(target.source)));
  plan = lib->plan_camera_import(listed, &seen, false);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->items.empty());
  EXPECT_EQ(plan->total_items, 3u);
  // Taken as a plain number before the second import, to compare with the live counter afterwards.
  const int opens = card->opens;
  const auto again = import(listed, all(listed));
  // An item found here counts as imported though nothing is written for it: imported is 3 and
  // stored is 0.
  EXPECT_EQ(again.imported, 3u);
  EXPECT_EQ(again.stored, 0u);
  EXPECT_EQ(card->opens, opens);
  EXPECT_EQ(sql("SELECT count(*) FROM files; SELECT count(*) FROM photos;"), "3\n3\n");
}

// The deletion must hold on two paths: by the seen list, without opening the item, and by the hash
// of the bytes once the item has been read.
TEST_F(CameraImportTest, APhotoDeletedHereIsNotBroughtBack) {
  const auto listed = items();
  const auto first = import(listed, all(listed));
  ASSERT_EQ(first.stored, 3u);
  const Hash32 gone = first.stored_hashes[0];
  const std::vector<Hash32> hashes{gone};
  const auto deleted = lib->delete_here(hashes, true);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
  // NoTrash offers no Trash, so the one photo is counted as removed for good.
  ASSERT_EQ(deleted->deleted_for_good, 1u);

  // Its row stays, deleted here: the remembered item is not planned, and
  // not read when asked for.
  const cam::Seen seen = lib->camera_seen(target.source);
  const auto plan = lib->plan_camera_import(listed, &seen, false);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->items.empty());
  int opens = card->opens;
  auto r = import(listed, {0});
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(card->opens, opens);

  // Without the seen list it is read, and the library declines it.
  opens = card->opens;
  r = import(listed, {0}, false);
  // One open is the price of importing without the seen list: the hash is known only after
  // reading, and the row marked deleted then turns the photo away.
  EXPECT_EQ(card->opens - opens, 1);
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(r.imported, 0u);
  EXPECT_EQ(r.ending, cam::Ending::Done);
  // x'...' is SQLite's blob literal; the hash column holds raw bytes, which hex text in plain
  // quotes would not match.
  const std::string where = "x'" + gone.text() + "'";
  EXPECT_EQ(sql("SELECT count(*) FROM files WHERE hash = " + where +
                "; SELECT status FROM photos WHERE hash = " + where + ";"),
            "0\n" + std::to_string(ix::photo_status::kDeletedHere) + "\n");
}

TEST_F(CameraImportTest, AMissingPhotoIsCopiedAgainToWhereItWas) {
  const auto listed = items();
  const auto first = import(listed, {1});
  ASSERT_EQ(first.stored, 1u);
  const Hash32 h = first.stored_hashes[0];
  const auto rows = lib->with_index([&](ix::Index& i) { return i.files_by_hash(h); }).value();
  ASSERT_EQ(rows.size(), 1u);
  // The loss is staged by hand in three places: the file on disk, the state of its file row and
  // the status of its photo row. The row keeps its rel_path, which is where the new copy is
  // expected.
  fs::remove(library / rows[0].rel_path);
  auto row = rows[0];
  row.state = ix::file_state::kMissing;
  ASSERT_TRUE(lib->with_index([&](ix::Index& i) { return i.update_file(row); }).has_value());
  ASSERT_TRUE(lib->with_index(
      [&](ix::Index& i) { return i.set_photo_status(h, ix::photo_status::kMissing); }));

  // The seen hash names a photo no longer here: read and stored again.
  const int opens = card->opens;
  const auto r = import(listed, {1});
  EXPECT_EQ(card->opens - opens, 1);
  EXPECT_EQ(r.stored, 1u);
  // The same path as before holds the same bytes, so the photo went back into its old place and
  // not under a new name.
  EXPECT_EQ(b3sum(library / rows[0].rel_path), h.text());
  EXPECT_EQ(lib->photo_state(h).value(), ix::photo_status::kHere);
}

TEST_F(CameraImportTest, AnItemListedWithoutSizeIsStoredWholeAndFoundHereNextTime) {
  auto listed = items();
  const std::uint64_t real = listed[2].size;
  // Zero stands for a card that gives no size. The import has to read to the end of the file, and
  // the row must show the real length instead of this 0.
  listed[2].size = 0;
  auto r = import(listed, {2});
  ASSERT_EQ(r.stored, 1u);
  EXPECT_EQ(r.stored_hashes[0].text(), b3sum(listed[2].path));
  EXPECT_EQ(sql("SELECT size FROM photos;"), std::to_string(real) + "\n");

  // Without a key it is planned and read again, and found here.
  const cam::Seen seen = lib->camera_seen(target.source);
  const auto plan = lib->plan_camera_import(listed, &seen, false);
  ASSERT_TRUE(plan.has_value());
  // Items 0 and 1 were never imported, so a plan of 3 shows that item 2 is in it as well despite
  // having been stored.
  EXPECT_EQ(plan->items.size(), 3u);
  r = import(listed, {2});
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(r.stored, 0u);
}

TEST_F(CameraImportTest, ARawFileIsDatedByTheJpegOfTheSameShot) {
  if (!qor_testkit::have_tool("/usr/bin/exiftool")) {
    GTEST_SKIP() << "exiftool missing";
  }
  shoot("101SHOTS/IMG_0100.JPG", 7);
  const fs::path jpeg = card_root / "DCIM/101SHOTS/IMG_0100.JPG";
  const auto tool = qor_testkit::run_command(
      "exiftool -q -overwrite_original '-DateTimeOriginal=2021:03:04 05:06:07' '" + jpeg.string() +
      "'");
  ASSERT_EQ(tool.status, 0) << tool.err;
  // 5000 equal letters hold no date of their own. The file time would put the photo in 2024/05, so
  // a result in 2021/03 can come only from the JPEG.
  put("101SHOTS/IMG_0100.CR2", std::string(5000, 'r'));
  const auto listed = items();
  const auto raw = std::ranges::find(listed, std::string("IMG_0100.CR2"), &cam::CardItem::name);
  ASSERT_NE(raw, listed.end());

  // The plan names the raw file alone. The JPEG lends its date from the full listing without being
  // imported, and each query below returns a single row.
  const auto r = import(listed, {static_cast<std::size_t>(raw - listed.begin())});
  ASSERT_EQ(r.stored, 1u);
  std::tm tm{};
  tm.tm_year = 2021 - 1900, tm.tm_mon = 2, tm.tm_mday = 4, tm.tm_hour = 5, tm.tm_min = 6,
  tm.tm_sec = 7;
  // timegm reads the fields as UTC, so the zone's 120 minutes are taken off: 05:06:07 local is
  // 03:06:07 UTC, or 1'614'827'167'000 ms.
  const std::int64_t taken = std::int64_t{::timegm(&tm)} * 1000 - 120 * 60'000;
  EXPECT_EQ(sql("SELECT capture_ms FROM photos; SELECT rel_path FROM files;"),
            std::to_string(taken) + "\nAnn/Canon/2021/03/IMG_0100.CR2\n");
}

TEST_F(CameraImportTest, AFullDiskEndsTheImportBeforeAnythingIsRead) {
  // 1 MiB free is too little for this import. It is set before the import starts, and no sql()
  // call may come between, since that would bring the default room back.
  reopen(1u << 20);
  const auto listed = items();
  const auto r = import(listed, all(listed));
  EXPECT_EQ(r.ending, cam::Ending::DiskFull);
  EXPECT_EQ(r.imported, 0u);
  EXPECT_EQ(card->opens, 0);
  // The seen list is still written, with nothing in it.
  EXPECT_TRUE(lib->camera_seen(target.source).empty());
  EXPECT_EQ(sql("SELECT count(*) FROM photos;"), "0\n");
}

// An alias belongs to one source at a time and the latest learning wins: "canon|123" moves to the
// second source. Three were learned in all, but two distinct ones remain.
TEST_F(CameraImportTest, AliasesAreKeptInTheLibrarysCache) {
  qor_record::ids::SourceId other;
  other.bytes.fill(3);
  lib->learn_camera_alias(target.source, {"canon eos|123", "canon|123"});
  lib->learn_camera_alias(other, {"canon|123"});
  EXPECT_EQ(lib->camera_alias({"canon eos|123"}), target.source);
  EXPECT_EQ(lib->camera_alias({"canon|123"}), other);
  EXPECT_EQ(lib->camera_aliases().size(), 2u);
  EXPECT_TRUE(fs::exists(paths.cache / "cameras" / "aliases.json"));
}

}  // namespace

}  // namespace camera_import_test
