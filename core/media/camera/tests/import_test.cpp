/*
 * Runs import_camera() and its helpers on real temporary files and checks the report, the stored
 * bytes, the seen list and that no part is left behind. An item goes from TestCard::open() through
 * a reader into a part file under Incoming, and from there to StandInLibrary::store_from(), which
 * moves it into the source's folder and notes its hash. ImportTest holds these objects for a whole
 * test, so a later run finds what an earlier one stored and remembered. Hooks on the card and the
 * library bring about failures, silence and stops at a chosen moment, and a ManualClock drives the
 * time-outs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include <ctime>

#include "card_files.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/files/own_changes.hpp"
#include "qor/media/camera/folder_card.hpp"
#include "qor/media/camera/guarded.hpp"
#include "qor/media/camera/import.hpp"
#include "qor/media/camera/memory.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::camera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::put;
using testing::set_mtime;

// Stands in for the library: a finished file is moved into the source's
// folder and known by its hash from then on.
class StandInLibrary final : public CameraLibrary {
 public:
  explicit StandInLibrary(fs::path root) : root_(std::move(root)) {}

  std::expected<std::optional<std::uint8_t>, IndexError> photo_status(const Hash32& hash) override {
    std::lock_guard lock(mu_);
    const auto it = status.find(hash);
    // A hash the library has not met gives nullopt, which is not the same as a known hash whose
    // photo is missing or deleted.
    if (it == status.end()) return std::nullopt;
    return it->second;
  }

  std::expected<StoreResult, IndexError> store_from(qor_library::incoming::Finished f,
                                                    const CameraTarget& target) override {
    // The hook runs before mu_ is taken. When it refuses, the part and its meta file are left
    // alone, and neither handed nor order counts the try.
    if (on_store && !on_store(f)) {
      return std::unexpected(
          IndexError::io("store", f.part_path, std::make_error_code(std::errc::io_error)));
    }
    std::lock_guard lock(mu_);
    ++handed;
    order.push_back(f.meta.file_name);
    taken[f.hash] = f.meta.capture ? f.meta.capture->taken_ms : std::nullopt;
    // Removed whether the photo is then kept or refused; incoming_empty() would otherwise find it
    // after the run.
    fs::remove(f.meta_path);
    const auto it = status.find(f.hash);
    // A photo that is here or was deleted here is not stored twice: its part is removed and the
    // answer tells the two cases apart. With another status, such as missing, it goes on and is
    // stored again.
    if (it != status.end() && (it->second == kPhotoDeletedHere || it->second == kPhotoHere)) {
      fs::remove(f.part_path);
      return StoreResult{
          it->second == kPhotoHere ? StoreAnswer::AlreadyHere : StoreAnswer::Declined, f.hash};
    }
    const fs::path folder = root_ / target.source.text();
    fs::create_directories(folder);
    fs::path dest = folder / f.meta.file_name;
    // A taken name gets a number in front: a second IMG_0001.JPG becomes 2-IMG_0001.JPG, a third
    // 3-IMG_0001.JPG.
    for (int n = 2; fs::exists(dest); ++n)
      dest = folder / (std::to_string(n) + "-" + f.meta.file_name);
    // Incoming and the library share one temporary directory, so a rename is enough, and it leaves
    // no part behind.
    fs::rename(f.part_path, dest);
    status[f.hash] = kPhotoHere;
    files[f.hash] = dest;
    return StoreResult{StoreAnswer::Stored, f.hash};
  }

  // The tests read and set these maps without mu_, which is sound while no import is running.
  std::map<Hash32, std::uint8_t> status;
  std::map<Hash32, fs::path> files;
  std::map<Hash32, std::optional<std::int64_t>> taken;
  std::vector<std::string> order;  // file names in the order they were stored
  int handed = 0;
  // Asked before each store, on the importing thread; false fails it.
  std::function<bool(const qor_library::incoming::Finished&)> on_store;

 private:
  std::mutex mu_;
  fs::path root_;
};

class FixedZone final : public qor_media::metadata::ZoneRules {
 public:
  std::string debug() const override { return "FixedZone"; }
  // In minutes: the raw file test takes 120 * 60'000 ms off the local time to get UTC.
  std::int32_t offset_at_utc(std::int64_t) const override { return 120; }
  std::int32_t offset_at_local(std::int64_t) const override { return 120; }
};

class FixedSpace final : public qor_library::diskguard::SpaceSource {
 public:
  std::string debug() const override { return "FixedSpace"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    // The same figures at each call, so the guard's decision rests on its settings and not on the
    // disk of the machine running the test.
    return qor_library::diskguard::Space{1ull << 40, 1ull << 39};
  }
};

// A card whose opens are counted and may be made to misbehave.
class TestCard final : public CameraStorage {
 public:
  explicit TestCard(fs::path root) : inner_(std::move(root), "usb", StorageKind::Card) {}

  std::string debug() const override { return inner_.debug(); }
  std::string connection() const override { return inner_.connection(); }
  StorageKind kind() const override { return inner_.kind(); }
  DeviceTags device_tags() const override { return {}; }
  std::expected<std::vector<CardItem>, CameraError> list() const override { return inner_.list(); }
  bool is_present() const override { return inner_.is_present(); }
  std::expected<std::unique_ptr<ItemReader>, CameraError> open(
      const CardItem& item) const override {
    // Counted before the hook, so opens that are made to fail or hang are in the number too.
    // Atomic, since items are opened on a reader's thread while the test may look.
    ++opens;
    if (on_open) {
      // A hook that returns null lets the real file be opened, so a test can spoil one item and
      // leave the rest alone.
      if (auto r = on_open(item)) return r;
    }
    return inner_.open(item);
  }

  using Hook = std::function<std::unique_ptr<ItemReader>(const CardItem&)>;
  Hook on_open;
  mutable std::atomic<int> opens{0};
  const FolderCard& inner() const { return inner_; }

 private:
  FolderCard inner_;
};

// Fails its first read, as a pulled card does.
class FailingReader final : public ItemReader {
 public:
  explicit FailingReader(std::function<void()> first) : first_(std::move(first)) {}
  std::expected<std::size_t, CameraError> read(std::span<std::uint8_t>) override {
    // The hook is cleared before it is called, so it runs at the first read and later reads just
    // fail. An empty hook is allowed.
    if (first_) std::exchange(first_, nullptr)();
    return std::unexpected(CameraError(IoKind::Other, "the card went away"));
  }

 private:
  std::function<void()> first_;
};

// Gives nothing until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool reading = false;  // a reader has opened its item and waits in read()
};
class SilentReader final : public ItemReader {
 public:
  explicit SilentReader(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
  std::expected<std::size_t, CameraError> read(std::span<std::uint8_t>) override {
    std::unique_lock lock(g_->mu);
    // Set under the lock and announced before the wait, so a test can tell a silent reader from
    // one that has not started yet.
    g_->reading = true;
    g_->cv.notify_all();
    g_->cv.wait(lock, [&] { return g_->open; });
    return 0;
  }

 private:
  std::shared_ptr<Gate> g_;
};

// Hashes with the outside b3sum tool, so the importer's own hash is checked against a separate
// program. The trailing newline is cut to match Hash32::text().
std::string b3sum(const fs::path& p) {
  auto r = qor_testkit::run_command("b3sum --no-names '" + p.string() + "'");
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::string bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  // Adding i / 7 makes the pattern repeat after 896 bytes instead of 256, so a lost or shifted
  // block is more likely to change the content. Different seeds give different first bytes and so
  // different hashes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 7);
  return s;
}

class ImportTest : public ::testing::Test {
 protected:
  ImportTest()
      : card_root(dir.path() / "card"),
        lib_root(dir.path() / "library"),
        clock(qor_clock::ManualClock::shared()),
        incoming(lib_root / ".qor" / "incoming", qor_files::OwnChanges::make(clock)),
        space(std::make_shared<FixedSpace>()),
        guard(lib_root, qor_library::qordir::DiskGuardSettings{0, 0, 0}, space, clock),
        library(lib_root / "sources") {
    // Person and source get different ids, so a mix-up would show in the folder name, which is
    // taken from the source.
    target.person.bytes[0] = 1;
    target.source.bytes[0] = 2;
  }

  void card_file(const std::string& rel, const std::string& content, long mtime = 1'700'000'000) {
    const fs::path p = card_root / "DCIM" / rel;
    put(p, content);
    set_mtime(p, mtime);
  }

  std::vector<CardItem> list() {
    auto items = storage->list();
    EXPECT_TRUE(items);
    // A directory gives its entries in no fixed order. Sorted by path, the indexes used in the
    // plans are known: 0 is IMG_0001.JPG, 1 is IMG_0002.JPG, 2 is MVI_0003.MP4.
    std::sort(items->begin(), items->end(), [](auto& a, auto& b) { return a.path < b.path; });
    return *items;
  }
  // A plan is a list of indexes into items; this one takes them all in order.
  static std::vector<std::size_t> all(const std::vector<CardItem>& items) {
    std::vector<std::size_t> plan(items.size());
    for (std::size_t i = 0; i < plan.size(); ++i) plan[i] = i;
    return plan;
  }

  // Uses the fixture's stop flag, which keeps its value between runs: a test that sets it has to
  // clear it before the next run.
  CameraReport run(const std::vector<CardItem>& items, std::vector<std::size_t> plan,
                   bool remember = true, const ProgressFn& progress = {}) {
    return import_camera(ctx(), storage, items, plan, target, remember, stop, progress);
  }
  ImportContext ctx() {
    // The cache path is where a remembering run writes its seen list. Tests that call
    // camera_seen() must pass the same path.
    return ImportContext{library, incoming, guard, clock, lib_root / ".qor" / "cache", zone};
  }
  qor_media::metadata::SharedZone zone = std::make_shared<FixedZone>();

  bool incoming_empty() {
    if (!fs::exists(incoming.root())) return true;
    for (const auto& e : fs::recursive_directory_iterator(incoming.root())) {
      // Empty directories may remain; a regular file, be it a part or its meta file, counts as
      // left over.
      if (e.is_regular_file()) return false;
    }
    return true;
  }

  // Members are built in this order and rely on it: the roots need dir, incoming needs lib_root
  // and clock, guard needs space and clock. In reverse, dir is removed after the objects that work
  // inside it.
  qor_testkit::TempDir dir{"qor-camimport"};
  fs::path card_root;
  fs::path lib_root;
  std::shared_ptr<qor_clock::ManualClock> clock;
  qor_library::incoming::Incoming incoming;
  qor_library::diskguard::SharedSpaceSource space;
  qor_library::diskguard::DiskGuard guard;
  StandInLibrary library;
  CameraTarget target;
  std::shared_ptr<TestCard> storage;
  std::atomic<bool> stop{false};

  void SetUp() override {
    card_file("100CANON/IMG_0001.JPG", bytes(200'000, 'a'));
    card_file("100CANON/IMG_0002.JPG", bytes(70'000, 'b'));
    card_file("100CANON/MVI_0003.MP4", bytes(5'000, 'c'));
    storage = std::make_shared<TestCard>(card_root);
  }
};

TEST_F(ImportTest, CopiesEveryItemCheckedAndRemembersIt) {
  const auto items = list();
  ASSERT_EQ(items.size(), 3u);
  std::vector<Progress> reports;
  const auto r = run(items, all(items), true, [&](const Progress& p) { reports.push_back(p); });

  EXPECT_EQ(r.ending, Ending::Done);
  EXPECT_EQ(r.stored, 3u);
  EXPECT_EQ(r.imported, 3u);
  EXPECT_EQ(r.photos, 2u);
  EXPECT_EQ(r.videos, 1u);
  EXPECT_EQ(r.failed, 0u);
  ASSERT_EQ(r.stored_hashes.size(), 3u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The hashes come in the order of the plan, so entry i belongs to items[i].
    const auto& stored = library.files.at(r.stored_hashes[i]);
    EXPECT_EQ(stored.parent_path().filename(), target.source.text());
    EXPECT_EQ(r.stored_hashes[i].text(), b3sum(items[i].path));
    // The matching hash shows that the card was read correctly, this one that the same bytes ended
    // up in the library.
    EXPECT_EQ(b3sum(stored), b3sum(items[i].path));
  }
  EXPECT_TRUE(incoming_empty());

  // 200'000 + 70'000 + 5'000 = 275'000 bytes, which each report must give as its total from the
  // first one on.
  std::uint64_t total = 0;
  for (const auto& i : items) total += i.size;
  int after_items = 0;
  for (const auto& p : reports) {
    EXPECT_LE(p.item_done, p.item_total);
    EXPECT_LE(p.bytes_done, p.bytes_total);
    EXPECT_EQ(p.bytes_total, total);
    EXPECT_EQ(p.items_total, 3u);
    // A report with item_total 0 stands between items and comes once after each.
    if (p.item_total == 0) {
      EXPECT_EQ(p.item_done, 0u);
      ++after_items;
    }
  }
  EXPECT_EQ(after_items, 3);
  EXPECT_EQ(reports.back(), (Progress{3, 3, total, total, total, 0, 0}));

  // Remembered: a second run copies nothing and finds every item here.
  const Seen seen = camera_seen(lib_root / ".qor" / "cache", target.source);
  EXPECT_EQ(seen.items().size(), 3u);
  const auto replan = plan_camera_import(library, items, &seen, false);
  ASSERT_TRUE(replan);
  // Nothing is left to copy, yet total_items still counts the three items on the card.
  EXPECT_TRUE(replan->items.empty());
  EXPECT_EQ(replan->total_items, 3u);
  const int opens = storage->opens;
  const auto again = run(items, all(items));
  EXPECT_EQ(again.ending, Ending::Done);
  EXPECT_EQ(again.imported, 3u);
  EXPECT_EQ(again.stored, 0u);
  // The seen list gives each item's hash and the library says it is here, so the second run counts
  // three as imported without opening a file.
  EXPECT_EQ(storage->opens, opens);
}

TEST_F(ImportTest, TheSeenHashDecidesWhetherAnItemIsCopiedAgain) {
  const auto items = list();
  // One run stores the first item and writes its hash to the seen list, which the cases below
  // start from.
  ASSERT_TRUE(run(items, {0}).stored == 1);
  const Hash32 h = *camera_seen(lib_root / ".qor" / "cache", target.source).hash_of(items[0]);

  struct Case {
    std::uint8_t status;
    bool remember;
    int opens;
    std::uint64_t imported, stored, skipped;
  };
  // The columns are status, remember, opens, imported, stored and skipped. In the last case the
  // hash is not looked up in the list, so the file has to be read in full before the library can
  // decline it.
  for (const Case c : {Case{2, true, 1, 1, 1, 0},      // missing: copied again
                       Case{3, true, 1, 1, 1, 0},      // elsewhere: copied again
                       Case{4, true, 0, 0, 0, 1},      // deleted here: not read
                       Case{4, false, 1, 0, 0, 1}}) {  // no list: read, declined
    SCOPED_TRACE(int(c.status));
    // Set anew for each case, because a store puts the status back to kPhotoHere. The copies add
    // up: the first case stores 2-IMG_0001.JPG beside the original.
    library.status[h] = c.status;
    const int before = storage->opens;
    const auto r = run(items, {0}, c.remember);
    EXPECT_EQ(storage->opens - before, c.opens);
    EXPECT_EQ(r.imported, c.imported);
    EXPECT_EQ(r.stored, c.stored);
    EXPECT_EQ(r.skipped, c.skipped);
    EXPECT_EQ(r.ending, Ending::Done);
    EXPECT_TRUE(incoming_empty());
  }
}

TEST_F(ImportTest, ARawFileTakesItsCaptureTimeFromTheJpegBesideIt) {
  // The smallest JPEG exiftool accepts, given a DateTimeOriginal by it.
  const std::string jpeg("\xff\xd8\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00\x00\xff\xd9", 15);
  card_file("101SHOTS/IMG_0009.JPG", jpeg);
  // The raw file's name differs from the JPEG's in case as well as in extension, and the two must
  // still be paired. IMG_0010.CR2 has no JPEG beside it.
  card_file("101SHOTS/img_0009.CR2", bytes(3000, 'r'));
  card_file("101SHOTS/IMG_0010.CR2", bytes(3000, 's'));
  const fs::path photo = card_root / "DCIM/101SHOTS/IMG_0009.JPG";
  const auto tool = qor_testkit::run_command(
      "exiftool -q -overwrite_original '-DateTimeOriginal=2024:05:06 07:08:09' '" + photo.string() +
      "'");
  ASSERT_EQ(tool.status, 0) << tool.err;

  const auto items = list();
  const auto r = run(items, all(items));
  ASSERT_EQ(r.stored, items.size());
  std::tm tm{};
  // tm_mon counts from 0, so 4 is May.
  tm.tm_year = 2024 - 1900, tm.tm_mon = 4, tm.tm_mday = 6, tm.tm_hour = 7, tm.tm_min = 8,
  tm.tm_sec = 9;
  // timegm reads the fields as UTC whatever zone the machine is in. The photo's 07:08:09 at 120
  // minutes ahead is 05:08:09 UTC.
  const std::int64_t expected = std::int64_t{::timegm(&tm)} * 1000 - 120 * 60'000;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].name);
    const auto taken = library.taken.at(r.stored_hashes[i]);
    if (items[i].name == "img_0009.CR2") {
      EXPECT_EQ(taken, expected);
    } else {
      // This includes the JPEG that has the date: in this run a capture time is handed over for
      // the raw file paired with it and for no other item.
      EXPECT_EQ(taken, std::nullopt);
    }
  }
}

TEST_F(ImportTest, SizesListedWrongOrAsZero) {
  card_file("100CANON/EMPTY.JPG", "");
  auto items = list();
  // E sorts before I, so the empty file takes index 0 and the others move up by one: IMG_0001.JPG
  // is now 1 and MVI_0003.MP4 is 3.
  ASSERT_EQ(items[0].name, "EMPTY.JPG");

  // Listed as 0 with content: stored at its real size, known by no key.
  auto zero = items;
  zero[1].size = 0;
  auto r = run(zero, {1});
  EXPECT_EQ(r.stored, 1u);
  ASSERT_EQ(r.stored_hashes.size(), 1u);
  EXPECT_EQ(fs::file_size(library.files.at(r.stored_hashes[0])), 200'000u);
  EXPECT_EQ(r.stored_hashes[0].text(), b3sum(items[1].path));
  // With no key it is copied again next time and found here.
  r = run(zero, {1});
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(r.stored, 0u);

  // No bytes at all: fails, tried twice, the import goes on.
  int before = storage->opens;
  r = run(items, {0, 2});
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(r.ending, Ending::Done);
  // Two opens for the empty item and one for IMG_0002.JPG.
  EXPECT_EQ(storage->opens - before, 3);

  // More bytes than listed (a file that grew): a size mismatch, tried once more.
  auto grown = items;
  // Listed as 4'999 bytes while the file has 5'000. The surplus byte must fail the item, not be
  // cut off or stored.
  grown[3].size -= 1;
  before = storage->opens;
  r = run(grown, {3}, false);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.stored, 0u);
  EXPECT_EQ(storage->opens - before, 2);
  EXPECT_TRUE(incoming_empty());

  // import_camera() just counts a failure, so the single-item call is used to see which error it
  // was.
  auto e = import_camera_item(ctx(), storage, grown, 3, target, Seen{}, {}, {});
  ASSERT_FALSE(e);
  const auto* mismatch = e.error().get_if<IndexError::SizeMismatch>();
  ASSERT_NE(mismatch, nullptr);
  // The error carries the listed size as expected, not the size found.
  EXPECT_EQ(mismatch->expected, grown[3].size);
  e = import_camera_item(ctx(), storage, items, 0, target, Seen{}, {}, {});
  ASSERT_FALSE(e);
  ASSERT_NE(e.error().get_if<IndexError::Invalid>(), nullptr);
  EXPECT_EQ(e.error().get_if<IndexError::Invalid>()->text, "an item with no bytes");
  EXPECT_TRUE(incoming_empty());
}

TEST_F(ImportTest, APulledCardEndsTheImportAndKeepsWhatCameBefore) {
  const auto items = list();
  storage->on_open = [&](const CardItem& item) -> std::unique_ptr<ItemReader> {
    if (item.name != "IMG_0002.JPG") return nullptr;
    // The first read moves DCIM away before it fails, so the card is already gone when the
    // importer looks into the error. The error_code overload keeps rename from throwing inside the
    // reader.
    return std::make_unique<FailingReader>([&] {
      std::error_code ec;
      fs::rename(card_root / "DCIM", card_root / "gone", ec);
    });
  };
  const auto r = run(items, all(items));
  // The same read error on a card that is still there would count as a failed item. Here the
  // import ends and failed stays 0, as the item is not to blame.
  EXPECT_EQ(r.ending, Ending::Disconnected);
  EXPECT_EQ(r.stored, 1u);
  EXPECT_EQ(r.failed, 0u);
  const Seen seen = camera_seen(lib_root / ".qor" / "cache", target.source);
  // The seen list holds the item finished before the loss, so the next import need not copy it
  // again.
  EXPECT_EQ(seen.items().size(), 1u);
  EXPECT_TRUE(seen.hash_of(items[0]));
  EXPECT_TRUE(incoming_empty());
}

TEST_F(ImportTest, AFullDiskEndsTheImportAtOnce) {
  const auto items = list();
  // Differs from the fixture's guard in its second setting, 1e9 instead of 0. The import must give
  // up before it opens a single item.
  const qor_library::diskguard::DiskGuard full(
      lib_root, qor_library::qordir::DiskGuardSettings{0, 1e9, 0}, space, clock);
  const ImportContext c{library, incoming, full, clock, lib_root / ".qor" / "cache", zone};
  const auto r = import_camera(c, storage, items, all(items), target, true, stop, {});
  EXPECT_EQ(r.ending, Ending::DiskFull);
  EXPECT_EQ(r.imported, 0u);
  EXPECT_EQ(storage->opens, 0);
  EXPECT_TRUE(incoming_empty());
}

TEST_F(ImportTest, ASilentCameraEndsTheImportAfterOneWait) {
  const auto items = list();
  auto gate = std::make_shared<Gate>();
  storage->on_open = [&](const CardItem&) -> std::unique_ptr<ItemReader> {
    return std::make_unique<SilentReader>(gate);
  };
  auto done = std::async(std::launch::async, [&] { return run(items, all(items)); });
  // The item is opened on the reader's own thread: the clock moves only once
  // the camera has been opened and is silent, so that a slow start of that
  // thread is not taken for the silence.
  {
    std::unique_lock lock(gate->mu);
    EXPECT_TRUE(gate->cv.wait_for(lock, 60s, [&] { return gate->reading; }))
        << "the reader never opened the item";
  }
  // The import sets its deadline on its own thread, so one advance might come too early; the clock
  // moves by a full limit until the run has ended.
  while (done.wait_for(2ms) != std::future_status::ready)
    clock->advance(std::chrono::milliseconds(stall_ms()));
  const auto r = done.get();
  {
    std::lock_guard lock(gate->mu);
    // The reader still waits in read() after run() has returned, so the import did not wait for
    // it. Opening the gate lets that reader end.
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_EQ(r.ending, Ending::Stalled);
  // One open in all: a silent camera is neither tried again nor asked for its other items, and the
  // item is not counted as failed.
  EXPECT_EQ(storage->opens, 1);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_TRUE(incoming_empty());
}

TEST_F(ImportTest, TheStopFlagLetsTheCurrentItemFinish) {
  const auto items = list();
  const auto stop_in_item = [&](const Progress& p) {
    // item_done above 0 means that bytes of an item have arrived, so the flag goes up in the
    // middle of a copy.
    if (p.item_done > 0) stop.store(true, std::memory_order_release);
  };
  auto r = run(items, all(items), true, stop_in_item);
  EXPECT_EQ(r.ending, Ending::Stopped);
  EXPECT_EQ(r.stored, 1u);

  stop = false;
  // The flag goes up during the last planned item. Nothing is left undone by the time it is
  // heeded, so the run ends as Done and not as Stopped.
  r = run(items, {2}, true, stop_in_item);
  EXPECT_EQ(r.ending, Ending::Done);
  EXPECT_EQ(r.stored, 1u);
}

TEST_F(ImportTest, WhileAnItemIsStoredTheNextOneIsCopiedYetCountedInItsTurn) {
  // The next item is already being read while one is stored: a store that
  // fails is tried again before the next is stored, and a stop asked for
  // during a store lets the item being read finish and starts no other.
  const auto items = list();
  ASSERT_EQ(items.size(), 3u);
  struct Case {
    const char* what;
    std::function<bool(const qor_library::incoming::Finished&)> on_store;
    Ending ending;
    std::uint64_t stored;
    std::vector<std::string> order;
  };
  int fails = 0;
  const Case cases[] = {
      {"a store fails once",
       [&](const qor_library::incoming::Finished& f) {
         // The first try for IMG_0002.JPG finds fails at 0 and is refused, the second finds 1 and
         // passes. Other names do not touch the counter, so MVI_0003.MP4 must wait for the second
         // try although its copy may be ready.
         return f.meta.file_name != "IMG_0002.JPG" || fails++ > 0;
       },
       Ending::Done,
       3,
       {"IMG_0001.JPG", "IMG_0002.JPG", "MVI_0003.MP4"}},
      {"a stop during a store",
       [&](const qor_library::incoming::Finished& f) {
         // By the time IMG_0001.JPG is stored, IMG_0002.JPG is already being read: it is finished
         // and stored too, which makes 2, and MVI_0003.MP4 is not begun.
         if (f.meta.file_name == "IMG_0001.JPG") stop.store(true, std::memory_order_release);
         return true;
       },
       Ending::Stopped,
       2,
       {"IMG_0001.JPG", "IMG_0002.JPG"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a library that knows no hash, and remember is false below, so an earlier case
    // cannot cause an item to be skipped.
    StandInLibrary fresh(lib_root / c.what);
    fresh.on_store = c.on_store;
    stop = false;
    std::vector<Progress> reports;
    const ImportContext cx{fresh, incoming, guard, clock, lib_root / ".qor" / "cache", zone};
    const auto r = import_camera(cx, storage, items, all(items), target, false, stop,
                                 [&](const Progress& p) { reports.push_back(p); });
    EXPECT_EQ(r.ending, c.ending);
    EXPECT_EQ(r.stored, c.stored);
    EXPECT_EQ(r.imported, c.stored);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_EQ(fresh.order, c.order);
    EXPECT_TRUE(incoming_empty());
    // The reports still go item by item, one after each item (an item tried
    // again counts its bytes from the start again, as any second try does).
    int after_items = 0;
    for (std::size_t k = 1; k < reports.size(); ++k) {
      // A store that is tried again may set the bytes back, but the count of finished items must
      // not drop.
      EXPECT_GE(reports[k].items_done, reports[k - 1].items_done);
    }
    for (const auto& p : reports) after_items += p.item_total == 0 ? 1 : 0;
    // A store that failed gets no report of its own, so the count equals the items stored: 3 in
    // the first case and 2 in the second.
    EXPECT_EQ(after_items, static_cast<int>(c.stored));
  }
}

TEST_F(ImportTest, ALeftOverPartIsDiscardedAndTheItemCopiedFromItsStart) {
  const auto items = list();
  const CardItem& item = items[0];
  qor_library::incoming::PartMeta meta;
  // These fields have to match what the import sets for this item, or the left-over part would not
  // be found as belonging to it.
  meta.transfer = camera_transfer_id(target.source, item);
  meta.purpose = "camera";
  meta.source = camera_device(target.source).text();
  meta.source_item = item.path;
  meta.source_modified_ms = item.modified_ms;
  meta.file_name = item.name;
  meta.expected_size = item.size;
  meta.kind = "original";
  auto left = incoming.begin(camera_device(target.source), meta, 1);
  ASSERT_TRUE(left);
  // The item does not begin with these bytes, so a copy that went on after them would end with
  // another hash than b3sum gives.
  ASSERT_TRUE(left->write(std::string(1000, 'z')));
  { auto close = std::move(*left); }
  // Makes sure that the part really could be resumed at 1000; without this the test would pass
  // even if no left-over were found.
  ASSERT_EQ(incoming.resume_offset(camera_device(target.source), meta), 1000u);

  const auto r = run(items, {0});
  ASSERT_EQ(r.stored, 1u);
  EXPECT_EQ(r.stored_hashes[0].text(), b3sum(item.path));
  EXPECT_TRUE(incoming_empty());
}

TEST(CameraMemory, UnreadableSeenListsReadEmpty) {
  qor_testkit::TempDir dir{"qor-camimport"};
  SourceId source;
  // The last two are well-formed JSON of the wrong shape, which must be handled like broken text.
  // camera_seen() has no error to return, so a bad list means that nothing is remembered.
  for (const std::string text : {"", "garbage", "{\"items\": 5}", "[]"}) {
    put(camera_seen_path(dir.path(), source), text);
    EXPECT_TRUE(camera_seen(dir.path(), source).empty()) << text;
  }
  EXPECT_EQ(camera_seen_path(dir.path(), source),
            dir.path() / "cameras" / (source.text() + ".json"));
}

}  // namespace
}  // namespace qor_media::camera
