// Carried photos in a real library folder: placing checked part files,
// listing them back, the answers to a phone's offers, freeing what the
// Photo home holds, and tidying what an interruption left.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "qor/library/core/carry.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/log_capture.hpp"
#include "store_fixture.hpp"

using namespace library_test;

namespace {

namespace carry = qor_library::core::carry;
using qor_record::ids::DeviceId;

// These two texts are matched against the log, so they must be the same as the library's messages
// letter for letter.
constexpr std::string_view kReplaced =
    "a carried file was not the photo its name says; the checked copy replaces it";
constexpr std::string_view kNotHeld =
    "a carried file is not the photo the Photo home holds; it stays";

// A volume with this much room, whatever the test machine's disk holds.
class CarrySpace final : public qor_library::diskguard::SpaceSource {
 public:
  explicit CarrySpace(std::uint64_t free) : free_(free) {}
  std::string debug() const override { return "CarrySpace"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    // The volume is 4 TiB in size and its free space never shrinks, however much a test writes.
    return qor_library::diskguard::Space{1ull << 42, free_};
  }

 private:
  std::uint64_t free_;
};

// Adds to the store fixture a second phone, parts marked as carried, and the paths where they
// land: one folder per phone below paths.carry, with photo and sidecar both named by the photo's
// hash.
class CarryTest : public StoreTest {
 protected:
  DeviceId phone2 = device(8);

  // The open library is closed first, then one with the given config takes its place. Seams have
  // to be set in the config before this call.
  void reopen_with(LibraryConfig c) {
    lib.reset();
    auto opened = open(std::move(c));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
  }
  void reopen_with_room(std::uint64_t free) {
    auto c = config();
    c.space = std::make_shared<CarrySpace>(free);
    reopen_with(std::move(c));
  }

  // A checked part of these bytes from `from`, as a carrying backup leaves it.
  qor_library::incoming::Finished carry_part(std::string_view bytes, std::string name,
                                             std::optional<DeviceId> from = std::nullopt) {
    // The transfer id and source item are made from the hash, so the same bytes give the same ids
    // each time. Size and hash in the meta agree with the part, as they would after a checked
    // transfer.
    qor_library::incoming::Finished f = part(bytes, std::move(name));
    f.device = from.value_or(phone);
    f.meta.transfer = qor_library::incoming::item_transfer_id(qor_library::incoming::kKindOriginal,
                                                              "item-" + f.hash.text());
    f.meta.purpose = "carry";
    f.meta.source = f.device.text();
    f.meta.source_item = "item-" + f.hash.text();
    f.meta.expected_size = f.size;
    f.meta.expected_hash = f.hash.text();
    f.meta.kind = "original";
    return f;
  }
  carry::CarryPlaced place(qor_library::incoming::Finished f) {
    // The part is taken by value, so a caller can still use its own copy's paths to see whether
    // the files are gone. A failure is recorded and an empty result returned, and the test goes
    // on.
    auto r = lib->carry_place(std::move(f));
    EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().debug());
    return r ? *r : carry::CarryPlaced{};
  }
  fs::path folder(const DeviceId& d) const { return paths.carry / d.text(); }
  fs::path sidecar(const DeviceId& d, const Hash32& h) const {
    return folder(d) / (h.text() + ".json");
  }
  static std::size_t warnings(std::string_view message) {
    // Counts what was captured since the last clear(), which is why tests clear the log just
    // before the step they watch.
    return qor_testkit::LogCapture::get().with_message(message).size();
  }
  Offer offer(std::optional<std::uint64_t> size, std::optional<Hash32> hash,
              std::optional<DeviceId> from = std::nullopt) const {
    Offer o;
    o.size = size;
    // The item id and the time 123 are fixed. A test that wants an offer to resume an earlier part
    // must write the same two into that part's meta.
    o.item_id = "item-9";
    o.device = from.value_or(phone);
    o.modified_ms = 123;
    o.hash = hash;
    return o;
  }
};

// Scanning, freeing and tidying must all work before the first photo has created the folder, and
// report zeros instead of an error.
TEST_F(CarryTest, AMissingCarryFolderHoldsNothing) {
  ASSERT_FALSE(fs::exists(paths.carry));
  const auto scan = lib->carry_scan();
  EXPECT_TRUE(scan.photos.empty());
  EXPECT_EQ(scan.unexplained_files, 0u);
  EXPECT_EQ(scan.wrong_size_files, 0u);
  EXPECT_TRUE(lib->carry_items().empty());
  const Hash32 h = qor_record::crypto::blake3_256("x");
  EXPECT_EQ(lib->carry_file(h), std::nullopt);
  EXPECT_EQ(lib->carry_free(h), carry::CarryFreed{});
  EXPECT_EQ(lib->carry_tidy().value(), 0u);
}

TEST_F(CarryTest, APlacedPhotoIsListedUnderItsHashBesideItsSidecar) {
  const std::string bytes = jpeg_bytes(1);
  auto f = carry_part(bytes, "IMG_1.JPG");
  f.meta.person = person(3).text();
  qor_library::incoming::PartCapture capture;
  capture.taken_ms = 1'700'000'000'000;
  capture.offset_min = 120;
  f.meta.capture = capture;
  const fs::path part_path = f.part_path;
  const Hash32 h = f.hash;
  // The clock is set before placing because this moment becomes carried_ms, which later decides
  // between several copies of a photo.
  clock->set_wall_ms(1'800'000'000'000);
  EXPECT_EQ(place(f), (carry::CarryPlaced{h, bytes.size(), false}));
  // The part and its meta are used up by a successful place; their content lives on as the photo
  // and its sidecar.
  EXPECT_FALSE(fs::exists(part_path));
  EXPECT_FALSE(fs::exists(f.meta_path));

  const fs::path file = folder(phone) / (h.text() + ".jpg");
  ASSERT_TRUE(fs::exists(file));
  auto scan = lib->carry_scan();
  ASSERT_EQ(scan.photos.size(), 1u);
  const carry::CarriedPhoto& p = scan.photos[0];
  EXPECT_EQ(p.device, phone);
  EXPECT_EQ(p.hash, h);
  EXPECT_EQ(p.path, file);
  EXPECT_EQ(p.file_name, "IMG_1.JPG");
  EXPECT_EQ(p.size, bytes.size());
  EXPECT_EQ(p.carried_ms, 1'800'000'000'000u);
  EXPECT_EQ(p.person, person(3));
  EXPECT_EQ(p.capture, capture);
  EXPECT_EQ(lib->carry_file(h), file);
  // carry_file() looks for the hash under whichever phone it lies, while carry_find() asks about
  // one phone and finds nothing for the second.
  EXPECT_EQ(lib->carry_find(h, phone2), std::nullopt);
  EXPECT_EQ(lib->carried().size(), 1u);

  // Independent readers: b3sum names the same hash, jq the keys in order.
  auto sum = qor_testkit::run_command("b3sum --no-names '" + file.string() + "'");
  EXPECT_EQ(sum.out.substr(0, 64), h.text());
  // keys_unsorted keeps the order of the file, where jq's plain keys would sort. The sidecar is
  // the part's meta with hash and carried_ms added at the end.
  auto keys = qor_testkit::run_command("jq -r 'keys_unsorted | join(\",\")' '" +
                                       sidecar(phone, h).string() + "'");
  EXPECT_EQ(keys.out,
            "v,transfer,purpose,source,source_item,file_name,expected_size,expected_hash,kind,"
            "person,capture,created_ms,updated_ms,hash,carried_ms\n");
}

TEST(CarryNames, TheExtensionComesFromTheFileName) {
  const Hash32 h = qor_record::crypto::blake3_256("n");
  const std::string bare = h.text();
  struct Case {
    std::string_view file_name;
    std::string name;
  };
  // An extension is the text after the last dot, in lower case. It is kept up to 16 characters and
  // dropped at 17, and also when it holds a dash or a slash. Folders in the name never reach the
  // result: "../../x/y.png" gives just the hash and ".png".
  const Case cases[] = {
      {"IMG_1.JPG", bare + ".jpg"},
      {"a.tar.gz", bare + ".gz"},
      {"HEIC", bare},
      {"clip.abcdefghijklmnop", bare + ".abcdefghijklmnop"},
      {"clip.abcdefghijklmnopq", bare},
      {"x.jp-g", bare},
      {"../../x/y.png", bare + ".png"},
      {"x.p/g", bare},
      {"", bare},
  };
  for (const Case& c : cases)
    EXPECT_EQ(carry::carry_file_name(h, c.file_name), c.name) << c.file_name;
}

TEST(CarryJson, ReadsOnlyWhatItWrites) {
  const std::string hash = std::string(64, 'a');
  // Supplies the keys of a part's meta and appends the tail before the closing brace, so a tail
  // starts with its own comma.
  auto with = [&](std::string tail) {
    return R"({"v":1,"transfer":"t1","purpose":"carry","source":"d","file_name":"a.jpg",)"
           R"("expected_size":3,"kind":"original","created_ms":0,"updated_ms":0)" +
           tail + "}";
  };
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // Hash is required and must be exactly 64 hex digits in either case; carried_ms may be absent
  // but not negative, fractional or text. In the "version 2" case, position 5 is the digit after
  // {"v": and is overwritten.
  const Case cases[] = {
      {"whole", with(R"(,"hash":")" + hash + R"(","carried_ms":5)"), true},
      {"no carried_ms", with(R"(,"hash":")" + hash + R"(")"), true},
      {"upper-case digits", with(R"(,"hash":")" + std::string(64, 'A') + R"(")"), true},
      {"no hash", with(R"(,"carried_ms":5)"), false},
      {"63 digits", with(R"(,"hash":")" + std::string(63, 'a') + R"(")"), false},
      {"65 digits", with(R"(,"hash":")" + std::string(65, 'a') + R"(")"), false},
      {"not hex", with(R"(,"hash":")" + std::string(63, 'a') + R"(g")"), false},
      {"negative carried_ms", with(R"(,"hash":")" + hash + R"(","carried_ms":-1)"), false},
      {"fractional carried_ms", with(R"(,"hash":")" + hash + R"(","carried_ms":1.5)"), false},
      {"text carried_ms", with(R"(,"hash":")" + hash + R"(","carried_ms":"5")"), false},
      {"hash twice", with(R"(,"hash":")" + hash + R"(","hash":")" + hash + R"(")"), false},
      {"truncated", with(R"(,"hash":")" + hash + R"(")").substr(0, 120), false},
      {"version 2", with(R"(,"hash":")" + hash + R"(")").replace(5, 1, "2"), false},
      {"not an object", "[1,2,3]", false},
      {"part keys missing", R"({"hash":")" + hash + R"("})", false},
  };
  for (const Case& c : cases) {
    auto r = carry::CarryJson::read(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.what;
    if (!r) continue;
    // What was read is written out and read again, and must come back equal, so a sidecar loses
    // nothing by being rewritten.
    EXPECT_EQ(carry::CarryJson::read(r->to_json().dump()), r) << c.what;
  }
  // A missing carried_ms reads as 0, the earliest time there is.
  EXPECT_EQ(carry::CarryJson::read(with(R"(,"hash":")" + hash + R"(")"))->carried_ms, 0u);
}

TEST_F(CarryTest, ScansCountWhatTheyCannotList) {
  const auto a = carry_part(jpeg_bytes(1), "a.jpg");
  const auto b = carry_part(jpeg_bytes(2), "b.jpg");
  const auto c = carry_part(jpeg_bytes(3), "c.jpg");
  for (const auto& f : {a, b, c}) place(f);
  // a's photo grew; b's photo is gone; a person's own file; a folder that
  // names no device.
  { std::ofstream(folder(phone) / (a.hash.text() + ".jpg"), std::ios::app) << "x"; }
  // With the photo gone, b's sidecar describes nothing. The scan neither lists it nor counts it;
  // removing it is left to the tidy.
  fs::remove(folder(phone) / (b.hash.text() + ".jpg"));
  qor_testkit::write_file(folder(phone) / "notes.txt", "mine");
  fs::create_directories(paths.carry / "notes");
  qor_testkit::write_file(paths.carry / "notes" / "x.json", "{}");
  qor_testkit::write_file(paths.carry / "notes" / "y.tmp", "half");
  // This makes four files for the tidy below: b's sidecar, x.json, y.tmp and z.json.tmp. Removing
  // the emptied notes folder adds nothing to the count.
  qor_testkit::write_file(folder(phone) / "z.json.tmp", "half");

  auto scan = lib->carry_scan();
  ASSERT_EQ(scan.photos.size(), 1u);
  EXPECT_EQ(scan.photos[0].hash, c.hash);
  // a's photo is one byte longer than its sidecar says and counts as wrong in size. The one
  // unexplained file is notes.txt; temporary files and the notes folder are in neither count.
  EXPECT_EQ(scan.wrong_size_files, 1u);
  EXPECT_EQ(scan.unexplained_files, 1u);
  EXPECT_EQ(lib->carry_file(b.hash), std::nullopt);
  EXPECT_EQ(lib->carry_file(a.hash), std::nullopt);

  // The orphan sidecar of b, the leftovers and the notes folder go; a's
  // sidecar stays beside its photo, and so does the person's file.
  EXPECT_EQ(lib->carry_tidy().value(), 4u);
  EXPECT_FALSE(fs::exists(sidecar(phone, b.hash)));
  EXPECT_TRUE(fs::exists(sidecar(phone, a.hash)));
  EXPECT_TRUE(fs::exists(folder(phone) / "notes.txt"));
  EXPECT_FALSE(fs::exists(paths.carry / "notes"));
  EXPECT_EQ(lib->carry_tidy().value(), 0u);
}

// The link leads to the right bytes at the right size, so only its being a link keeps it off the
// list. Freeing must not follow it either: the result is all zeros and the file it points to
// stays.
TEST_F(CarryTest, ALinkInPlaceOfAPhotoIsNotListed) {
  const std::string bytes = jpeg_bytes(18);
  const auto f = carry_part(bytes, "a.jpg");
  place(f);
  const fs::path file = folder(phone) / (f.hash.text() + ".jpg");
  const fs::path elsewhere = dir.path() / "elsewhere.jpg";
  fs::rename(file, elsewhere);
  fs::create_symlink(elsewhere, file);
  EXPECT_TRUE(lib->carried().empty());
  EXPECT_EQ(lib->carry_file(f.hash), std::nullopt);
  EXPECT_EQ(lib->carry_free(f.hash), carry::CarryFreed{});
  EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(CarryTest, PlacingTheSamePhotoAgainKeepsTheFirstCopy) {
  const std::string bytes = jpeg_bytes(4);
  clock->set_wall_ms(1'800'000'000'000);
  place(carry_part(bytes, "a.jpg"));
  // A later time on the second place would show up in carried_ms if the first sidecar were
  // overwritten.
  clock->set_wall_ms(1'800'000'100'000);
  auto again = carry_part(bytes, "a.jpg");
  EXPECT_TRUE(place(again).already_carried);
  EXPECT_FALSE(fs::exists(again.part_path));
  EXPECT_FALSE(fs::exists(again.meta_path));
  EXPECT_EQ(lib->carried().at(0).carried_ms, 1'800'000'000'000u);

  // For another phone the same photo is carried once more.
  EXPECT_FALSE(place(carry_part(bytes, "a.jpg", phone2)).already_carried);
  EXPECT_EQ(lib->carried().size(), 2u);
}

TEST_F(CarryTest, ADamagedCopyIsReplacedByTheCheckedOne) {
  const std::string bytes = jpeg_bytes(5);
  const auto first = carry_part(bytes, "a.jpg");
  place(first);
  const fs::path file = folder(phone) / (first.hash.text() + ".jpg");
  std::string damaged = bytes;
  // One byte changes and the length stays, so a comparison of sizes would miss it; the old copy
  // must be hashed to be told from the photo.
  damaged[damaged.size() / 2] ^= 0x55;
  qor_testkit::write_file(file, damaged);

  qor_testkit::LogCapture::get().clear();
  EXPECT_FALSE(place(carry_part(bytes, "a.jpg")).already_carried);
  EXPECT_EQ(warnings(kReplaced), 1u);
  EXPECT_EQ(qor_testkit::read_file(file), bytes);
  EXPECT_EQ(lib->carried().size(), 1u);
}

// Without a readable sidecar the photo is not listed, though its bytes are right. Placing it again
// keeps those bytes, hence already_carried, and writes the sidecar anew, which brings it back into
// the list.
TEST_F(CarryTest, AGoodPhotoBesideABrokenSidecarIsListedAgain) {
  const std::string bytes = jpeg_bytes(6);
  const auto first = carry_part(bytes, "a.jpg");
  place(first);
  qor_testkit::write_file(sidecar(phone, first.hash), "{\"truncated\":");
  ASSERT_TRUE(lib->carried().empty());
  EXPECT_TRUE(place(carry_part(bytes, "a.jpg")).already_carried);
  EXPECT_EQ(lib->carried().size(), 1u);
}

TEST_F(CarryTest, AClosedIntakeRefusesAndLeavesThePart) {
  lib->carry_close_intake();
  EXPECT_TRUE(lib->carry_intake_closed());
  auto f = carry_part(jpeg_bytes(7), "a.jpg");
  // A refusal must not use up the part: the same f is placed once the intake is open again.
  auto r = lib->carry_place(f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<IndexError::CarryClosed>(r.error().value()));
  EXPECT_EQ(r.error().code(), "carry_closed");
  EXPECT_TRUE(fs::exists(f.part_path));
  EXPECT_TRUE(fs::exists(f.meta_path));
  lib->carry_open_intake();
  EXPECT_FALSE(lib->carry_intake_closed());
  EXPECT_FALSE(place(f).already_carried);
}

// Closing may return only when no place is still running, so that whoever closed the intake can
// count on no more photos arriving. The seam holds a place halfway while a second thread closes.
TEST_F(CarryTest, ClosingTheIntakeWaitsForARunningPlace) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_place = false;
  bool closer_started = false;
  // Starts as true, so the test also fails if the seam never runs and sets it.
  bool closed_inside = true;
  auto c = config();
  // Runs inside carry_place, once the sidecar is written. It announces itself, waits for the
  // closer to start and then notes whether the intake already counts as closed while this place is
  // unfinished.
  c.seams.carry_sidecar_written = [&] {
    std::unique_lock lock(mu);
    in_place = true;
    cv.notify_all();
    cv.wait(lock, [&] { return closer_started; });
    closed_inside = lib->carry_intake_closed();
  };
  reopen_with(c);

  std::optional<Result<carry::CarryPlaced>> placed;
  std::thread placer([&] { placed = lib->carry_place(carry_part(jpeg_bytes(8), "a.jpg")); });
  {
    std::unique_lock lock(mu);
    // Holds back the closer until the place is inside the seam; an earlier close would make the
    // place be refused instead of waited for.
    cv.wait(lock, [&] { return in_place; });
  }
  std::thread closer([&] {
    {
      std::lock_guard lock(mu);
      // Set before the call and not after it: the close waits for the place, and the place waits
      // for this flag, so the other order would hang both threads.
      closer_started = true;
      cv.notify_all();
    }
    lib->carry_close_intake();
  });
  placer.join();
  closer.join();
  EXPECT_FALSE(closed_inside);
  ASSERT_TRUE(placed && placed->has_value());
  EXPECT_TRUE(lib->carry_intake_closed());
  EXPECT_FALSE(lib->carry_place(carry_part(jpeg_bytes(9), "b.jpg")).has_value());
}

TEST_F(CarryTest, FreeingRemovesEveryCopyOfThePhoto) {
  const std::string bytes = jpeg_bytes(10);
  const auto mine = carry_part(bytes, "a.jpg");
  place(mine);
  place(carry_part(bytes, "a.jpg", phone2));
  place(carry_part(jpeg_bytes(11), "b.jpg", phone2));

  // The three numbers are copies removed, bytes freed and copies kept. One copy from each phone
  // gives 2 copies and twice the size.
  EXPECT_EQ(lib->carry_free(mine.hash), (carry::CarryFreed{2, 2 * bytes.size(), 0}));
  // The first phone's folder held nothing else and goes with its photo; the second phone's stays
  // because b.jpg is still in it.
  EXPECT_FALSE(fs::exists(folder(phone)));
  EXPECT_TRUE(fs::exists(folder(phone2)));
  EXPECT_EQ(lib->carried().size(), 1u);
  EXPECT_EQ(lib->carry_free(mine.hash), carry::CarryFreed{});
}

TEST_F(CarryTest, ACopyThatIsNotThePhotoStays) {
  const std::string bytes = jpeg_bytes(12);
  const auto f = carry_part(bytes, "a.jpg");
  place(f);
  std::string other = bytes;
  // One flipped bit leaves the size as it was. The copy is hashed before it is removed, and since
  // it no longer matches its name it is kept and counted in the third number.
  other[10] ^= 1;
  qor_testkit::write_file(folder(phone) / (f.hash.text() + ".jpg"), other);
  qor_testkit::LogCapture::get().clear();
  EXPECT_EQ(lib->carry_free(f.hash), (carry::CarryFreed{0, 0, 1}));
  EXPECT_EQ(warnings(kNotHeld), 1u);
  EXPECT_TRUE(fs::exists(folder(phone) / (f.hash.text() + ".jpg")));
}

TEST_F(CarryTest, ACopyChangedWhileItWasHashedStays) {
  const std::string bytes = jpeg_bytes(13);
  auto c = config();
  // Declared before the seam, which refers to it, and filled in after the reopening, when the hash
  // and so the path are known.
  fs::path file;
  // Runs between the hashing of a copy and its removal, the gap in which a file could change after
  // it had been found good.
  c.seams.carry_free_hashed = [&] {
    // Same size, new bytes and a new time: the mark taken before differs.
    std::string other = bytes;
    other[20] ^= 1;
    qor_testkit::write_file(file, other);
    // UTIME_OMIT leaves the access time alone, and the modification time is set to a fixed moment
    // in 2001. It therefore differs from the earlier one even if the file system's clock is too
    // coarse to tell two quick writes apart.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  };
  reopen_with(c);
  const auto f = carry_part(bytes, "a.jpg");
  file = folder(phone) / (f.hash.text() + ".jpg");
  place(f);
  EXPECT_EQ(lib->carry_free(f.hash), (carry::CarryFreed{0, 0, 1}));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(sidecar(phone, f.hash)));
}

TEST_F(CarryTest, ItemsComeOnePerPhotoFromTheEarliestCopy) {
  const std::string bytes = jpeg_bytes(14);
  // The copy with the later time is placed first, so the outcome shows that carried_ms decides and
  // not the order of placing.
  clock->set_wall_ms(1'800'000'500'000);
  auto late = carry_part(bytes, "late.jpg");
  place(late);
  clock->set_wall_ms(1'800'000'000'000);
  auto early = carry_part(bytes, "early.jpg", phone2);
  early.meta.person = person(4).text();
  qor_library::incoming::PartCapture capture;
  capture.taken_ms = 0;
  capture.offset_min = 60;
  capture.file_mtime_ms = 77;
  early.meta.capture = capture;
  place(early);

  auto items = lib->carry_items();
  ASSERT_EQ(items.size(), 1u);
  const auto& item = items[0];
  EXPECT_EQ(item.hash, late.hash);
  EXPECT_EQ(item.size, bytes.size());
  EXPECT_EQ(item.rel_path, "early.jpg");
  EXPECT_EQ(item.source_device, phone2);
  EXPECT_EQ(item.person, person(4));
  // A taken time of 0 is a real time, the start of 1970, and not a missing one; with the 60-minute
  // offset it gives 01:00 as local time.
  EXPECT_EQ(item.capture_ms, 0);
  EXPECT_EQ(item.capture_offset_min, 60);
  EXPECT_EQ(item.capture_local, "1970-01-01T01:00:00.000");
  EXPECT_EQ(item.mtime_ms, 77);
  EXPECT_EQ(item.previews, 0u);
  EXPECT_EQ(item.width, std::nullopt);
}

TEST(CarryCaptureLocal, ShiftsByTheOffsetAndFloorsDays) {
  struct Case {
    std::optional<std::int64_t> taken;
    std::optional<std::int32_t> offset;
    std::optional<std::string> local;
  };
  // A missing offset counts as zero, and a missing taken time gives no result. -1 ms must fall on
  // the day before 1970 with 23:59:59.999, which division rounding toward zero would miss. In the
  // third case 22:13:20.123 UTC less 300 minutes is 17:13:20.123.
  const Case cases[] = {
      {0, 60, "1970-01-01T01:00:00.000"},
      {-1, std::nullopt, "1969-12-31T23:59:59.999"},
      {1'700'000'000'123, -300, "2023-11-14T17:13:20.123"},
      {std::nullopt, 60, std::nullopt},
  };
  for (const Case& c : cases) {
    qor_library::incoming::PartCapture capture;
    capture.taken_ms = c.taken;
    capture.offset_min = c.offset;
    EXPECT_EQ(carry::capture_local(capture), c.local);
  }
}

TEST_F(CarryTest, AnOfferWithoutTakenTimeHasNoLocalTime) {
  auto f = carry_part(jpeg_bytes(15), "a.jpg");
  f.meta.capture = qor_library::incoming::PartCapture{};
  place(f);
  auto items = lib->carry_items();
  ASSERT_EQ(items.size(), 1u);
  // capture_ms is 0 here just as for a photo taken at that moment. The missing capture_local is
  // what tells the two apart.
  EXPECT_EQ(items[0].capture_ms, 0);
  EXPECT_EQ(items[0].capture_local, std::nullopt);
}

TEST_F(CarryTest, OffersAreAnsweredFromTheCarryFolder) {
  reopen_with_room(1ull << 40);
  const std::string bytes = jpeg_bytes(16);
  const auto f = carry_part(bytes, "a.jpg");
  place(f);
  // The hash and the phone both have to match for this answer. The same offer from the second
  // phone is taken, as is one that brings neither size nor hash.
  EXPECT_EQ(lib->decide_carry(offer(bytes.size(), f.hash)).value(),
            Decision{Decision::AlreadyHere{f.hash}});
  // Carried for one phone is not carried for another.
  EXPECT_EQ(lib->decide_carry(offer(bytes.size(), f.hash, phone2)).value(),
            Decision{Decision::Take{}});
  EXPECT_EQ(lib->decide_carry(offer(std::nullopt, std::nullopt)).value(),
            Decision{Decision::Take{}});
  // 2^32 bytes is no obstacle by itself: with room enough the offer is taken, unlike on the FAT32
  // library in the next test.
  EXPECT_EQ(lib->decide_carry(offer(4'294'967'296ULL, std::nullopt)).value(),
            Decision{Decision::Take{}});

  // A part an earlier session left resumes.
  qor_library::incoming::PartMeta meta;
  meta.transfer =
      qor_library::incoming::item_transfer_id(qor_library::incoming::kKindOriginal, "item-9");
  meta.purpose = "carry";
  meta.source = phone.text();
  meta.source_item = "item-9";
  // Item id, source and this time repeat what offer() sends, so the two are recognised as the same
  // transfer.
  meta.source_modified_ms = 123;
  meta.expected_size = 1000;
  meta.kind = "original";
  auto opened = lib->incoming().begin(phone, meta, clock->wall_ms());
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->write(std::string(300, 'x')).has_value());
  // 300 of the 1000 bytes are there, and the phone is told to go on from byte 300.
  EXPECT_EQ(lib->decide_carry(offer(1000, std::nullopt)).value(), Decision{Decision::Resume{300}});

  // Without room, and only then, no room.
  reopen_with_room(1000);
  EXPECT_EQ(lib->decide_carry(offer(4'294'967'296ULL, std::nullopt)).value(),
            Decision{Decision::NoRoom{}});
}

TEST_F(CarryTest, AFat32LibraryRefusesFilesOfFourGibibytes) {
  auto family = read_family();
  family.fs = "fat32";
  // The library is closed before its family file is rewritten, and the change is read when it
  // opens again.
  lib.reset();
  write_family(family);
  reopen_with_room(1ull << 40);
  // A FAT32 file can hold at most 2^32 - 1 bytes. The first offer is one byte over that limit and
  // is refused despite 1 TiB of room; the second is exactly at it and is taken.
  EXPECT_EQ(lib->decide_carry(offer(4'294'967'296ULL, std::nullopt)).value(),
            Decision{Decision::TooLargeForDrive{}});
  EXPECT_EQ(lib->decide_carry(offer(4'294'967'295ULL, std::nullopt)).value(),
            Decision{Decision::Take{}});
}

// A child process is killed between writing the sidecar and moving the photo, as a crash or power
// cut might do. The parent then checks what is left and that no byte of the transfer is lost.
TEST_F(CarryTest, AKilledPlaceLeavesASidecarThatTheTidyRemoves) {
  const std::string bytes = jpeg_bytes(17);
  qor_library::incoming::PartMeta meta;
  meta.transfer =
      qor_library::incoming::item_transfer_id(qor_library::incoming::kKindOriginal, "item-9");
  meta.purpose = "carry";
  meta.source = phone.text();
  meta.source_item = "item-9";
  meta.source_modified_ms = 123;
  meta.file_name = "a.jpg";
  meta.expected_size = bytes.size();
  meta.kind = "original";
  qor_library::incoming::Finished finished;
  {
    // The part goes through the real incoming store, not the fixture's helper, because the last
    // step asks that store to resume it.
    auto transfer = lib->incoming().begin(phone, meta, clock->wall_ms());
    ASSERT_TRUE(transfer.has_value());
    ASSERT_TRUE(transfer->write(bytes).has_value());
    auto done = std::move(*transfer).finish(sfs, qor_record::crypto::blake3_256(bytes));
    ASSERT_TRUE(done.has_value()) << done.error().debug();
    finished = std::move(*done);
  }

  auto c = config();
  // SIGKILL cannot be caught, so no destructor or cleanup runs in the child and the disk stays
  // just as it was at that point.
  c.seams.carry_sidecar_written = [] { ::kill(::getpid(), SIGKILL); };
  // Closed before the fork, so the child does not inherit an open library and can open the folder
  // itself.
  lib.reset();
  const pid_t child = ::fork();
  if (child == 0) {
    auto opened = open(c);
    // Reached only in the child. If the place should return after all, _exit ends the process
    // normally, without running the test program's exit handlers, and the parent's WIFSIGNALED
    // check fails.
    if (opened) (void)opened->library.carry_place(finished);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  reopen();
  // The sidecar comes first and the photo second, so an interruption leaves a description without
  // a photo, which the tidy can drop, and the bytes are still in the part file.
  EXPECT_TRUE(fs::exists(sidecar(phone, finished.hash)));
  EXPECT_TRUE(lib->carry_scan().photos.empty());
  EXPECT_TRUE(fs::exists(finished.part_path));
  EXPECT_EQ(lib->carry_tidy().value(), 1u);
  EXPECT_FALSE(fs::exists(sidecar(phone, finished.hash)));
  // The resume point equals the full size: the whole part survived both the kill and the tidy, and
  // no bytes need to be sent again.
  EXPECT_EQ(lib->decide_carry(offer(bytes.size(), std::nullopt)).value(),
            Decision{Decision::Resume{bytes.size()}});
}

}  // namespace
