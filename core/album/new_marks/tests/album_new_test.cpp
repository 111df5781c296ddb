// New-album times: the take-in rules, the file's bytes (checked against
// Python's cbor2 where it is installed), and the file on a real disk with
// failing and interrupted writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "qor/album/new_marks/album_new.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/hex.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_album::new_marks {
namespace {

using qor_record::ids::Hash32;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'765'000'000'000;

// Writes n into the first four bytes, highest byte first, so different numbers give different
// hashes: photo(258) begins 0, 0, 1, 2 and the rest stays zero.
Hash32 photo(std::uint32_t n) {
  Hash32 h;
  h.bytes.fill(0);
  for (int i = 0; i < 4; ++i) h.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return h;
}

// The photos run from `first` to first + n - 1, so overlapping ranges share photos: part("x", 0,
// 10) and part("y", 1, 9) have 1 to 9 in common.
Part part(std::string id, std::uint32_t first, std::uint32_t n) {
  Part p{std::move(id), {}};
  for (std::uint32_t i = 0; i < n; ++i) p.photos.push_back(photo(first + i));
  return p;
}

std::string hex(const std::vector<std::uint8_t>& b) {
  // The buffer holds two digits and the terminating zero that snprintf adds.
  std::string s;
  char buf[3];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

// Pins the default state on disk: version 1, an empty list and generation 2, in the key order that
// to_cbor uses.
TEST(AlbumTimes, EmptyTimesAreSevenBytes) {
  EXPECT_EQ(hex(AlbumTimes{}.to_cbor()),
            "a301010280"
            "0302");
}

TEST(AlbumTimes, AFirstTakeInMakesNothingNew) {
  AlbumTimes t;
  const std::vector<Part> parts{part("alb:a", 0, 3), part("alb:b", 10, 3)};
  // With `fresh` set, both albums are recorded at 0 instead of kNow, so a first start does not
  // mark the whole library as new.
  EXPECT_TRUE(t.take_in_parts(kNow, true, parts, {}, {}));
  ASSERT_EQ(t.entries.size(), 2u);
  for (const auto& [id, e] : t.entries) {
    EXPECT_EQ(e, (Entry{0, false})) << id;
    EXPECT_FALSE(t.is_new(id, kNow));
  }
  // Nothing unrecorded in generation 2: nothing to save.
  EXPECT_FALSE(t.take_in_parts(kNow, false, parts, parts, {}));
}

TEST(AlbumTimes, ALaterAlbumIsNewForFourteenDays) {
  AlbumTimes t;
  std::vector<Part> parts{part("alb:a", 0, 3)};
  t.take_in_parts(kNow, true, parts, {}, {});
  auto later = parts;
  later.push_back(part("alb:c", 50, 4));
  // alb:a is in both lists, so no album is gone and alb:c has nothing to inherit; it gets the time
  // of this call.
  EXPECT_TRUE(t.take_in_parts(kNow + 5, false, later, parts, {}));
  EXPECT_EQ(t.entries.at("alb:c").made_ms, kNow + 5);
  EXPECT_TRUE(t.is_new("alb:c", kNow + 5));
  // The limit is exclusive: a difference of kNewForMs - 1 is still new, and kNewForMs itself is
  // not.
  EXPECT_TRUE(t.is_new("alb:c", kNow + 5 + kNewForMs - 1));
  EXPECT_FALSE(t.is_new("alb:c", kNow + 5 + kNewForMs));
  // A made time in the future counts as new; far ends saturate.
  EXPECT_TRUE(t.is_new("alb:c", INT64_MIN));
  // Two different reasons for false: alb:a is known with the time 0, and the other id has no entry
  // at all.
  EXPECT_FALSE(t.is_new("alb:a", kNow));
  EXPECT_FALSE(t.is_new("alb:unknown", kNow));
  t.entries.at("alb:c").opened = true;
  EXPECT_FALSE(t.is_new("alb:c", kNow + 5));
  EXPECT_FALSE(AlbumTimes{}.is_new("alb:c", kNow));
}

TEST(AlbumTimes, MarksFollowTheSameTripToItsNewId) {
  AlbumTimes t;
  t.entries["alb:old"] = Entry{kNow - 1000, true};
  t.entries["alb:kept"] = Entry{kNow - 5, false};
  const std::vector<Part> before{part("alb:old", 0, 10), part("alb:kept", 100, 2)};
  // The trip's id changed and it lost one photo.
  const std::vector<Part> after{part("alb:new", 1, 9), part("alb:kept", 100, 2)};
  // alb:kept stays in the list, so alb:old is the only donor.
  EXPECT_TRUE(t.take_in_parts(kNow, false, after, before, {}));
  // Both the time and the opened flag come along, so an album already opened does not turn new
  // under its new id. The photo count alone would lead here too, as all 9 photos of alb:new are in
  // the old album.
  EXPECT_EQ(t.entries.at("alb:new"), (Entry{kNow - 1000, true}));
  EXPECT_EQ(t.entries.at("alb:old"), (Entry{kNow - 1000, true}));  // copied, not moved
}

TEST(AlbumTimes, MostPhotosTakeOverWhenTheTripIsTaken) {
  // With 5 photos of its own the second album has 11, and 2 * 6 = 12 > 11 takes over the entry.
  // With 6 it has 12, and 12 > 12 fails, so it gets kNow.
  for (const auto& [own, takes] : {std::pair{5u, true}, std::pair{6u, false}}) {
    AlbumTimes t;
    t.entries["alb:gone"] = Entry{kNow - 77, false};
    const std::vector<Part> before{part("alb:gone", 0, 10)};
    // The whole gone album is the same trip as the first new part; the
    // second holds 6 of its 10 photos beside `own` of its own.
    Part second = part("alb:second", 500, own);
    for (std::uint32_t i = 0; i < 6; ++i) second.photos.push_back(photo(i));
    const std::vector<Part> after{part("alb:first", 0, 10), second};
    t.take_in_parts(kNow, false, after, before, {});
    // The first album takes the gone one's entry in both rounds. In the round with 5 own photos
    // the second takes it as well, because an entry is copied and may be used more than once.
    EXPECT_EQ(t.entries.at("alb:first").made_ms, kNow - 77);
    EXPECT_EQ(t.entries.at("alb:second").made_ms, takes ? kNow - 77 : kNow)
        << second.photos.size() << " photos";
  }
}

TEST(AlbumTimes, AFirstGenerationFileGivesCutPartsNoTime) {
  auto file = AlbumTimes::from_cbor(AlbumTimes{{{"alb:a", Entry{5, false}}}, 2}.to_cbor());
  ASSERT_TRUE(file);
  // The bytes above were written with generation 2, so the field is set back by hand to stand for
  // an older file.
  file->generation = 1;
  AlbumTimes t = *file;
  const std::vector<Part> parts{part("alb:a", 0, 2), part("alb:p1", 10, 2), part("alb:p2", 20, 2),
                                part("alb:whole", 30, 2)};
  // The flags go by position in `parts`. alb:a already has an entry, so its flag has no effect,
  // but it must be there to keep the others aligned.
  const bool cut[] = {false, true, true, false};
  EXPECT_TRUE(t.take_in_parts(kNow, false, parts, {}, cut));
  EXPECT_EQ(t.generation, 2u);
  EXPECT_EQ(t.entries.at("alb:p1").made_ms, 0);
  EXPECT_EQ(t.entries.at("alb:p2").made_ms, 0);
  EXPECT_EQ(t.entries.at("alb:whole").made_ms, kNow);
  // In generation 2 cut parts are new like any other.
  const std::vector<Part> more{part("alb:p3", 40, 2)};
  // The first call raised t.generation to 2, so this flag no longer leads to the time 0.
  const bool cut3[] = {true};
  t.take_in_parts(kNow, false, more, {}, cut3);
  EXPECT_EQ(t.entries.at("alb:p3").made_ms, kNow);
  // A first-generation file with nothing new is written once.
  AlbumTimes g1 = *file;
  g1.generation = 1;
  EXPECT_TRUE(g1.take_in_parts(kNow, false, std::vector{part("alb:a", 0, 2)}, {}, {}));
  EXPECT_FALSE(g1.take_in_parts(kNow, false, std::vector{part("alb:a", 0, 2)}, {}, {}));
}

TEST(AlbumTimes, TheFileFormat) {
  AlbumTimes t;
  // Inserted before alb:a, yet it comes second in the bytes, because the map orders by id. Its
  // negative time is written as 0, so it does not come back as -5.
  t.entries["alb:b"] = Entry{-5, true};
  t.entries["alb:a"] = Entry{1'765'000'000'000, false};
  const auto bytes = t.to_cbor();
  EXPECT_EQ(bytes, t.to_cbor());
  // {1: 1, 2: [{1: "alb:a", 2: 1765000000000, 3: false}, {1: "alb:b", 2: 0, 3: true}], 3: 2}
  EXPECT_EQ(hex(bytes),
            "a301010282a30165616c623a61021b0000019af232b20003f4a30165616c623a62020003f50302");
  auto back = AlbumTimes::from_cbor(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries.at("alb:b"), (Entry{0, true}));
  EXPECT_EQ(back->entries.at("alb:a"), t.entries.at("alb:a"));

  auto raw = [](std::string_view h) { return qor_testkit::from_hex(h); };
  EXPECT_FALSE(AlbumTimes::from_cbor(raw("a3010202800302")));  // version 2
  EXPECT_FALSE(AlbumTimes::from_cbor(raw("820101")));          // an array
  EXPECT_FALSE(AlbumTimes::from_cbor(raw("ff00")));            // not CBOR
  EXPECT_FALSE(AlbumTimes::from_cbor(raw("a2010102a0")));      // key 2 no array
  // [{1: "a", 2: "x"}, {1: "b", 2: 7}]: the first is skipped; no key 3 is
  // generation 1.
  auto skipped =
      AlbumTimes::from_cbor(raw("a2010102"
                                "82"
                                "a2016161026178"
                                "a201616202"
                                "07"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->entries.size(), 1u);
  EXPECT_EQ(skipped->entries.at("b"), (Entry{7, false}));
  EXPECT_EQ(skipped->generation, 1u);
  // A later element with the same id replaces an earlier one; huge times
  // are held at the largest signed number.
  auto later =
      AlbumTimes::from_cbor(raw("a3010102"
                                "82"
                                "a20161610201"
                                "a3016161021bffffffffffffffff03f5"
                                "0302"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->entries.at("a"), (Entry{INT64_MAX, true}));
}

// cbor2 with canonical=True writes the file's own bytes again.
TEST(AlbumTimes, PythonCbor2ReEncodesTheFileUnchanged) {
  // A nonzero status means that the interpreter or the module is missing; the test is then
  // skipped, not failed.
  if (std::system("/usr/bin/python3 -c 'import cbor2' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-cbor2 is not installed";
  qor_testkit::TempDir dir("album_new");
  AlbumTimes t;
  // The running number at the end keeps all 30 ids distinct, though the month digit repeats after
  // nine. The times start at 0 and cross the 32-bit limit: 4 * 1,000,000,007 still fits, while 5 *
  // 1,000,000,007 needs CBOR's 64-bit form.
  for (int i = 0; i < 30; ++i)
    t.entries["alb:rule-trips:2026-0" + std::to_string(i % 9 + 1) + ":home-" + std::to_string(i)] =
        Entry{i * 1'000'000'007LL, i % 3 == 0};
  // Each accented letter is two bytes in UTF-8, and CBOR counts a text's length in bytes, so this
  // id tests that count.
  t.entries["alb:hand:\xc3\xa9t\xc3\xa9"] = Entry{kNow, false};
  const auto bytes = t.to_cbor();
  const fs::path file = dir.path() / "albums-made.cbor";
  qor_testkit::write_file(file, std::string(bytes.begin(), bytes.end()));
  const std::string cmd =
      "/usr/bin/python3 -c 'import cbor2,sys; b=open(sys.argv[1],\"rb\").read(); "
      "sys.exit(0 if cbor2.dumps(cbor2.loads(b), canonical=True) == b else 1)' " +
      file.string();
  // The script exits with 0 only when the encoded bytes equal the file's bytes.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Gives each test its own directory and a clock set by hand. Members are initialised in the order
// they are declared, so `dir` has to stand before `file`, which is built from its path.
class Kept : public ::testing::Test {
 protected:
  // This member does not get in the way of the namespace alias of the same name: before `::` the
  // compiler considers only namespaces and types, so fs::path still works inside the tests.
  qor_files::SafeFs fs() const { return qor_files::SafeFs::make(clock); }
  qor_testkit::TempDir dir{"album_new"};
  std::shared_ptr<qor_clock::ManualClock> clock = std::make_shared<qor_clock::ManualClock>();
  // The fixture does not create the two folders above the file; save does that.
  fs::path file = dir.path() / ".qor" / "cache" / "albums-made.cbor";
};

TEST_F(Kept, MissingDamagedForeignOrHugeFilesStartFresh) {
  TimesFile kept(file, fs());
  auto none = kept.load();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->fresh);
  EXPECT_EQ(none->times, AlbumTimes{});

  AlbumTimes t;
  t.entries["alb:a"] = Entry{9, true};
  ASSERT_TRUE(kept.save(t));
  auto back = kept.load();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->fresh);
  EXPECT_EQ(back->times, t);

  // A cut-off encoding and a JSON text can both be read from disk, but from_cbor turns them down,
  // so load succeeds with `fresh` set instead of returning an error.
  for (std::string_view bad :
       {std::string_view("\xa3\x01\x01"), std::string_view("{\"json\":1}")}) {
    qor_testkit::write_file(file, bad);
    auto r = kept.load();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->fresh);
  }
  // Larger than any file of ours: not read at all.
  fs::resize_file(file, kMaxFileBytes + 1);
  // The size from fstat is checked before the buffer is made, so no memory of that size is taken.
  EXPECT_TRUE(kept.load()->fresh);

  // A read that fails for another reason is an error, not a fresh start.
  qor_testkit::write_file(dir.path() / "plain", "x");
  // A regular file stands where a folder is needed. Open then fails with ENOTDIR, not ENOENT, and
  // only ENOENT counts as a fresh start.
  auto broken = TimesFile(dir.path() / "plain" / "albums-made.cbor", fs()).load();
  EXPECT_FALSE(broken);
}

TEST_F(Kept, AFailedWriteIsLoggedAndLeavesTheOldFile) {
  TimesFile kept(file, fs());
  AlbumTimes old;
  old.entries["alb:a"] = Entry{1, false};
  ASSERT_TRUE(kept.save(old));
  auto& log = qor_testkit::LogCapture::get();
  log.clear();
  // The hook fails the rename step alone; an empty error code lets the other steps go on. The new
  // bytes therefore never take the place of the old file.
  TimesFile failing(file, fs().with_step_hook([](std::string_view step, const fs::path&) {
    return step == "rename" ? std::make_error_code(std::errc::io_error) : std::error_code{};
  }));
  AlbumTimes newer = old;
  newer.entries["alb:b"] = Entry{2, false};
  EXPECT_FALSE(failing.save(newer));
  EXPECT_EQ(log.with_message("albums-made.cbor could not be written").size(), 1u);
  // Reading through the other object looks at what is really on disk after the failed save.
  EXPECT_EQ(kept.load()->times, old);
}

// The process killed at each step of a save: the file is the old or the
// new one, never a mix.
TEST_F(Kept, KilledMidSaveLeavesTheOldOrTheNewFile) {
  AlbumTimes old;
  old.entries["alb:a"] = Entry{1, false};
  AlbumTimes newer = old;
  // The extra 200 entries make the two files differ greatly in length, so a partly written one
  // would match neither.
  for (int i = 0; i < 200; ++i) newer.entries["alb:n" + std::to_string(i)] = Entry{i, true};
  bool saw_old = false, saw_new = false;
  for (int kill_at = 0; kill_at < 12; ++kill_at) {
    // An earlier round may have left the newer file, so each round puts the old one back first.
    ASSERT_TRUE(TimesFile(file, fs()).save(old));
    // The kill has to hit a separate process, or it would end the test itself. The child leaves by
    // the signal or by _exit, so it never runs on into the parent's checks.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int steps = 0;
      TimesFile(file, fs().with_step_hook([&](std::string_view, const fs::path&) {
        // The count starts at 0, so kill_at 0 dies at the first hook call. When kill_at is beyond
        // the last call, the save completes and the child exits normally; the parent accepts both
        // endings.
        if (steps++ == kill_at) ::kill(::getpid(), SIGKILL);
        return std::error_code{};
      })).save(newer);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto loaded = TimesFile(file, fs()).load();
    ASSERT_TRUE(loaded);
    // `fresh` would mean that the file is gone or cannot be decoded, which no kill may cause.
    ASSERT_FALSE(loaded->fresh) << "step " << kill_at;
    const bool is_old = loaded->times == old, is_new = loaded->times == newer;
    EXPECT_TRUE(is_old || is_new) << "step " << kill_at;
    saw_old |= is_old;
    saw_new |= is_new;
  }
  // Both outcomes must occur over the twelve rounds; otherwise the kills would all have fallen on
  // one side of the replacement and shown little.
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

}  // namespace
}  // namespace qor_album::new_marks
