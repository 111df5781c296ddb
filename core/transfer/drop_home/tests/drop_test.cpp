// Drops end to end: a phone's sealed photo over "qor/drop/1" to a Photo
// home node on 127.0.0.1, stored in a real library; every length at its
// limit and one beyond, the upload's age, who signed it, and the ways a
// stream ends.

#include <gtest/gtest.h>

#include "drop_fixture.hpp"
#include "qor/crypto/drop/format.hpp"
#include "qor/library/diskguard/guard.hpp"
#include "qor/library/diskguard/reserve.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testing/paths.hpp"

namespace drop_test {
namespace {

constexpr auto kStored = DropAnswer::stored;
constexpr auto kHeld = DropAnswer::already_held;
constexpr auto kRefused = DropAnswer::refused;
constexpr auto kLater = DropAnswer::try_later;

// Bytes of the stream before the sealed data.
std::size_t head_bytes(const ph::SealedDrop& d) { return 2 + d.upload.size() + 8 + d.data_at; }

// Each chunk carries a 16-byte tag: 1,048,577 bytes make two chunks, so 1,048,577 + 32 =
// 1,048,609. An empty photo still has one tag.
TEST(DropLengths, SealedDataAddsATagPerMebibyteChunkAndOneForAnEmptyPhoto) {
  EXPECT_EQ(sealed_data_length(0), 16u);
  EXPECT_EQ(sealed_data_length(1), 17u);
  EXPECT_EQ(sealed_data_length(1'048'576), 1'048'592u);
  EXPECT_EQ(sealed_data_length(1'048'577), 1'048'609u);
}

// The sizes are no data, exactly one full chunk, and one byte into a second chunk. The b3sum tool
// hashes the stored file on its own, so the check does not rest on the hash code the program uses.
TEST_F(DropTest, PhotosAtTheChunkBoundariesAreStoredAsTheyWereSealed) {
  start_home();
  for (std::size_t size : {std::size_t{0}, std::size_t{1'048'576}, std::size_t{1'048'577}}) {
    SCOPED_TRACE(size);
    const auto plain = random_bytes(size, static_cast<std::uint32_t>(size) + 1);
    EXPECT_EQ(drop(sealed(plain)), answer(kStored));
    const auto h = qor_record::crypto::blake3_256(plain);
    const auto file = stored_file(h);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(b3sum(*file), h.text());
    EXPECT_EQ(events_now().back(),
              (DropEvent{DropEvent::Stored{TestFamily::id(fam.phone), size, h}}));
  }
  EXPECT_TRUE(no_part_files());
}

TEST_F(DropTest, AnUploadLengthOutsideOneTo1024IsRefusedWithoutReadingOn) {
  start_home();
  const auto d = sealed(random_bytes(100, 1));
  for (std::uint16_t n : {std::uint16_t{0}, std::uint16_t{1025}}) {
    SCOPED_TRACE(n);
    ph::DropFaults f;
    f.upload_length = n;
    // The phone stops after the length: only an answer at once ends it.
    f.stall_after = 2;
    EXPECT_EQ(drop(d, f), answer(kRefused));
  }
  // Both ends of the allowed range get past the length check, so here the stalled phone must see
  // no answer, where 0 and 1025 were answered at once.
  for (std::uint16_t n : {std::uint16_t{1}, std::uint16_t{1024}}) {
    SCOPED_TRACE(n);
    ph::DropFaults f;
    f.upload_length = n;
    f.stall_after = 2;
    run([&]() -> qa::asio::awaitable<void> {
      auto h = send(d, f);
      // The receiver waits for the envelope: nothing comes until its 30 s.
      co_await pause(200ms);
      EXPECT_FALSE(h.is_finished());
      // The receiver's wait runs on the manual clock, so real pauses alone never end it. Steps of
      // 1 s let it run out, up to 300 s.
      EXPECT_TRUE(co_await advance_until([&] { return h.is_finished(); }, 1s, 300s));
      auto r = co_await h.join();
      // No value means that the stream ended without an answer, which differs from a refusal.
      EXPECT_EQ(r.value(), std::nullopt);
    });
  }
}

// Both lengths end in a refusal, since the ten-byte photo has far less data than either claims.
// Only the log tells them apart: the limit itself passes the envelope check and fails later, one
// more fails at the envelope.
TEST_F(DropTest, TheSealedLengthMayReachItsLimitButNotPassIt) {
  start_home();
  const auto plain = random_bytes(10, 2);
  for (std::uint64_t l : {kMaxSealedLength, kMaxSealedLength + 1}) {
    SCOPED_TRACE(l);
    // Cleared on each pass so that the count below belongs to this length alone.
    qor_testkit::LogCapture::get().clear();
    ph::DropSealer sealer(fam.phone, fam.genesis->family(), {home_recipient()});
    // The same length goes into the signed body here and into the stream fault below, so the two
    // agree and the limit is what gets tested.
    auto d = ph::seal_drop(sealer, home_id, plain, ph::drop_item(plain), clock->wall_ms(),
                           [&](qor_cbor::Map& body) { body.insert(5, l); });
    ph::DropFaults f;
    f.sealed_length = l;
    EXPECT_EQ(drop(d, f), answer(kRefused));
    EXPECT_EQ(logged("a drop was refused: the envelope does not fit this Photo home").size(),
              l > kMaxSealedLength ? 1u : 0u);
  }
}

TEST_F(DropTest, AnUploadMayBeAWeekOldOrTenMinutesAhead) {
  start_home();
  // Read once: the manual clock stands still unless a test moves it, so edges one millisecond
  // apart stay exact.
  const std::uint64_t now = clock->wall_ms();
  struct Case {
    std::uint64_t created;
    DropAnswer want;
  };
  // A week is 7 * 86,400,000 = 604,800,000 ms and ten minutes are 600,000 ms. Each limit is
  // accepted and one millisecond beyond it is refused.
  const Case cases[] = {{now - 604'800'000, kStored},
                        {now - 604'800'001, kRefused},
                        {now + 600'000, kStored},
                        {now + 600'001, kRefused}};
  // Every case needs a photo of its own: bytes stored by an earlier case would be answered as
  // already held.
  std::uint32_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created);
    EXPECT_EQ(drop(sealed(random_bytes(500, ++seed), nullptr, std::nullopt, c.created)),
              answer(c.want));
  }
  EXPECT_EQ(logged("a drop was refused: the envelope does not fit this Photo home").size(), 2u);
}

TEST_F(DropTest, OnlyAPhoneOfTheFamilySendsAndOnlyToThisComputer) {
  // The phone of seed 0x06 was added, then removed.
  const auto gone = qor_net::testfamily::key(0x06);
  // The record must be complete before start_home, which takes the home's copy of it for the node.
  fam.write(fam.home, std::vector<qor_net::testfamily::Item>{
                          fam.device_added(fam.home, gone, qor_net::testfamily::kPhone)});
  fam.write(fam.home,
            std::vector<qor_net::testfamily::Item>{TestFamily::removal(TestFamily::id(gone))});
  start_home();
  const auto plain = random_bytes(300, 3);
  // The Mirror belongs to the family but is not a phone, and the other key was a phone but is no
  // longer in the family. Both must fail at the same check, which the log line confirms.
  for (const auto* signer : std::vector<const qor_net::testfamily::Key*>{&fam.mirror, &gone}) {
    qor_testkit::LogCapture::get().clear();
    auto d = sealed(plain, signer);
    ph::DropFaults f;
    // Held after the upload: refused without a drain, at once.
    f.stall_after = 2 + d.upload.size() + 8;
    EXPECT_EQ(drop(d, f), answer(kRefused));
    EXPECT_EQ(logged("a drop was refused: the sender is not a phone of the family").size(), 1u);
  }
  // For the Mirror: refused only once the phone has sent everything.
  auto d = sealed(plain, nullptr, TestFamily::id(fam.mirror));
  // The phone sends everything but keeps the stream open until it is notified. If the refusal came
  // early, the task would already be finished after the 300 ms pause.
  ph::DropFaults f;
  f.hold_open = true;
  f.resume.emplace();
  run([&]() -> qa::asio::awaitable<void> {
    auto h = send(d, f);
    co_await pause(300ms);
    EXPECT_FALSE(h.is_finished());
    f.resume->notify_one();
    auto r = co_await h.join();
    EXPECT_EQ(r.value(), answer(kRefused));
  });
  // None of the three refusals may reach the observer or leave anything on disk.
  EXPECT_TRUE(events_now().empty());
  EXPECT_TRUE(no_part_files());
}

// The first drop stalls 100,000 bytes into its data, which keeps its claim on the photo while the
// second one arrives.
TEST_F(DropTest, TwoDropsOfOnePhotoAtOnceLetTheSecondTryLater) {
  start_home();
  const auto plain = random_bytes(2'000'000, 4);
  auto first = sealed(plain);
  ph::DropFaults slow;
  slow.stall_after = head_bytes(first) + 100'000;
  slow.resume.emplace();
  run([&]() -> qa::asio::awaitable<void> {
    auto h = send(first, slow);
    // A part file on disk shows that the first drop already holds the photo. Without this wait the
    // second could get there first and the answers would swap.
    EXPECT_TRUE(co_await eventually([&] { return !no_part_files(); }));
    // Sealed anew from the same plaintext, so the clash comes from the photo and not from
    // identical sealed bytes.
    auto second = send(sealed(plain));
    auto r2 = co_await second.join();
    EXPECT_EQ(r2.value(), answer(kLater));
    slow.resume->notify_one();
    auto r1 = co_await h.join();
    EXPECT_EQ(r1.value(), answer(kStored));
  });
  // The photo is free again: a third drop finds it held.
  EXPECT_EQ(drop(sealed(plain)), answer(kHeld));
  EXPECT_EQ(events_now().back(), (DropEvent{DropEvent::AlreadyHeld{TestFamily::id(fam.phone)}}));
}

// The sealed data itself is intact here; the one byte too many is enough to refuse the drop, and
// the photo must not show up in the library.
TEST_F(DropTest, AByteAfterTheDataIsRefusedAndLeavesNoPartFile) {
  start_home();
  const auto plain = random_bytes(70'000, 5);
  ph::DropFaults f;
  f.extra_bytes = 1;
  EXPECT_EQ(drop(sealed(plain), f), answer(kRefused));
  EXPECT_TRUE(no_part_files());
  EXPECT_FALSE(stored_file(qor_record::crypto::blake3_256(plain)).has_value());
}

TEST_F(DropTest, AFlippedChunkByteIsRefused) {
  start_home();
  const auto plain = random_bytes(70'000, 6);
  auto d = sealed(plain);
  ph::DropFaults f;
  // 70,000 bytes fit in a single chunk, so offset 10 lies inside the only one there is.
  f.flip_at = d.data_at + 10;
  EXPECT_EQ(drop(d, f), answer(kRefused));
  EXPECT_TRUE(no_part_files());
}

// Two ways to stall: everything sent but the stream never ended, and silence 1000 bytes into the
// data. In both the phone gets no answer, no event is reported and the part files go.
TEST_F(DropTest, AStreamHeldOpenOrSilentIsClosedUnansweredWithoutPartFiles) {
  start_home();
  const auto plain = random_bytes(200'000, 7);
  {
    SCOPED_TRACE("held open after the data");
    ph::DropFaults f;
    f.hold_open = true;
    run([&]() -> qa::asio::awaitable<void> {
      auto h = send(sealed(plain), f);
      // The part file must exist first, or the later check that none is left would prove nothing.
      EXPECT_TRUE(co_await eventually([&] { return !no_part_files(); }));
      co_await pause(300ms);
      EXPECT_FALSE(h.is_finished());
      EXPECT_TRUE(co_await advance_until([&] { return h.is_finished(); }, 500ms, 50s));
      auto r = co_await h.join();
      EXPECT_EQ(r.value(), std::nullopt);
      // The phone can see the close before the receiver has removed its files, so this waits for
      // the removal and does not check just once.
      EXPECT_TRUE(co_await eventually([&] { return no_part_files(); }));
    });
  }
  {
    SCOPED_TRACE("silent in the data");
    auto d = sealed(plain);
    ph::DropFaults f;
    f.stall_after = head_bytes(d) + 1000;
    run([&]() -> qa::asio::awaitable<void> {
      auto h = send(d, f);
      co_await pause(300ms);
      EXPECT_TRUE(co_await advance_until([&] { return h.is_finished(); }, 2s, 300s));
      auto r = co_await h.join();
      EXPECT_EQ(r.value(), std::nullopt);
      EXPECT_TRUE(co_await eventually([&] { return no_part_files(); }));
    });
  }
  EXPECT_GE(logged("a drop stream broke or was too slow: closed without an answer").size(), 2u);
  EXPECT_TRUE(events_now().empty());
}

TEST_F(DropTest, APhotoDeletedHereIsAlreadyHeldAndNothingIsAdded) {
  const auto plain = random_bytes(3000, 8);
  const auto h = qor_record::crypto::blake3_256(plain);
  // Done before the home starts, so the receiver meets a library that already knows the photo as
  // deleted. The answer is the same as for a photo still present, and the file must not come back.
  delete_here(h, plain.size());
  start_home();
  EXPECT_EQ(drop(sealed(plain)), answer(kHeld));
  EXPECT_FALSE(stored_file(h).has_value());
  EXPECT_EQ(events_now(),
            (std::vector<DropEvent>{DropEvent{DropEvent::AlreadyHeld{TestFamily::id(fam.phone)}}}));
  EXPECT_TRUE(no_part_files());
}

TEST_F(DropTest, AStoppedDiskGuardMeansTryLaterWithoutAWarning) {
  // Room above the reserve, but not yet enough for a stopped guard to go on.
  namespace guard = qor_library::diskguard;
  // The reserve is worked out for a disk of 2^40 bytes (1 TiB), and 2 GiB are put on top of it.
  const std::uint64_t free =
      guard::reserve_for(1ull << 40, guard::DiskGuardSettings{}) + 2 * guard::gib;
  // The marker must be on disk before the library is opened again, so that the guard starts out
  // stopped.
  qor_testkit::write_file(paths.cache / std::string(guard::stop_marker_name), "");
  lib.reset();
  auto c = config();
  // A fixed figure for free space keeps the result independent of the disk the test runs on.
  c.space = std::make_shared<FixedSpace>(free);
  auto opened = open(std::move(c));
  ASSERT_TRUE(opened.has_value());
  lib.emplace(std::move(opened->library));
  start_home();
  EXPECT_EQ(drop(sealed(random_bytes(5000, 9))), answer(kLater));
  EXPECT_TRUE(logged("a drop could not start its part file").empty());
  EXPECT_TRUE(no_part_files());
}

// The trigger aborts each insert into the photos table, so the upload arrives whole and the
// failure comes only when the library stores it. That drives the path in store_part that discards
// the part files after a failed store.
TEST_F(DropTest, APhotoTheIndexRefusesIsTriedLaterAndItsPartFilesGo) {
  const auto r = qor_testkit::run_command("sqlite3 '" + paths.index.string() +
                                          "' \"CREATE TRIGGER no_photos BEFORE INSERT ON photos "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;\"");
  ASSERT_EQ(r.status, 0) << r.err;
  start_home();
  EXPECT_EQ(drop(sealed(random_bytes(5000, 10))), answer(kLater));
  EXPECT_EQ(logged("a drop could not be stored").size(), 1u);
  EXPECT_TRUE(no_part_files());
}

TEST(DropMeta, TheSidecarNamesTheItemAndKeepsOnlyOffsetsOf32Bits) {
  qor_transfer::msg::ManifestItem item;
  item.item_id = "X";
  item.taken_ms = std::numeric_limits<std::int64_t>::max();
  // 2^31 is one above the largest 32-bit value, so the offset is left out, while the largest
  // 64-bit capture time is kept as it is.
  item.offset_min = std::int64_t{1} << 31;
  item.source_modified_ms = 5;
  DeviceId phone;
  phone.bytes.fill(3);
  PersonId person;
  person.bytes.fill(4);
  Hash32 h;
  h.bytes.fill(9);
  auto m = drop_meta("tid", phone, person, item, 7, h, 1000);
  EXPECT_EQ(m.file_name, "Unnamed");
  EXPECT_EQ(m.purpose, "backup");
  EXPECT_EQ(m.kind, "original");
  EXPECT_EQ(m.source, phone.text());
  EXPECT_EQ(m.person, person.text());
  EXPECT_EQ(m.expected_hash, h.text());
  ASSERT_TRUE(m.capture.has_value());
  EXPECT_EQ(m.capture->taken_ms, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(m.capture->offset_min, std::nullopt);
  // -2^31 is exactly the smallest 32-bit value and must be kept, which pins the lower bound as
  // inclusive.
  item.offset_min = -(std::int64_t{1} << 31);
  EXPECT_EQ(drop_meta("tid", phone, person, item, 7, h, 1000).capture->offset_min,
            std::numeric_limits<std::int32_t>::min());
}

TEST(DropSlot, OneDropOfAPhotoHoldsItsIdUntilItEnds) {
  auto busy = std::make_shared<BusySet>();
  auto first = Slot::take(busy, "t1");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(Slot::take(busy, "t1").has_value());
  // This Slot is a temporary and frees "t2" at the end of the statement; "t1" stays taken
  // throughout.
  EXPECT_TRUE(Slot::take(busy, "t2").has_value());
  // Destroying the Slot is what releases the id, so the next take succeeds.
  first.reset();
  EXPECT_TRUE(Slot::take(busy, "t1").has_value());
}

}  // namespace
}  // namespace drop_test

namespace drop_test {
namespace {

// A drop sealed by an independent script (PyNaCl, cbor2, b3sum) for a phone
// of seed 0x09 and sent by the tests' phone.
TEST_F(DropTest, ADropSealedByTheIndependentScriptIsStoredAndAFlippedByteRefused) {
  // The script's Python modules and the b3sum tool may be absent on a machine; the test is then
  // skipped, not failed.
  if (qor_testkit::run_command("/usr/bin/python3 -c 'import nacl, cbor2'").status != 0 ||
      qor_testkit::run_command("command -v b3sum").status != 0) {
    GTEST_SKIP() << "python3-nacl, python3-cbor2 or b3sum missing";
  }
  // This phone must be in the record before start_home, and its seed must match the "09" passed to
  // the script below.
  const auto seed = qor_net::testfamily::key(0x09);
  fam.write(fam.home, std::vector<qor_net::testfamily::Item>{
                          fam.device_added(fam.home, seed, qor_net::testfamily::kPhone)});
  start_home();
  const auto plain = random_bytes(1'500'000, 21);
  const fs::path in = dir.path() / "plain.bin";
  qor_testkit::write_file(in, std::string(plain.begin(), plain.end()));
  const fs::path out = dir.path() / "py";
  const auto r = qor_testkit::run_command(
      std::string("/usr/bin/python3 ") + qor_testing::path("QOR_DROP_SEAL_SCRIPT") + " 09 " +
      qor_record::ids::hex(home_id.bytes) + " " +
      qor_record::ids::hex(fam.home_keys->x25519_public()) + " " +
      qor_record::ids::hex(fam.genesis->family().bytes) + " " + std::to_string(clock->wall_ms()) +
      " '" + in.string() + "' '" + out.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // The script leaves the envelope and the sealed part in two files and prints the offset of the
  // data, which takes the place of what seal_drop would return.
  ph::SealedDrop d;
  const auto upload = qor_testkit::read_file(out.string() + ".upload");
  const auto sealed = qor_testkit::read_file(out.string() + ".sealed");
  d.upload.assign(upload.begin(), upload.end());
  d.sealed.assign(sealed.begin(), sealed.end());
  d.data_at = std::stoul(r.out);

  ph::DropFaults flip;
  // The first sealed chunk takes 1,048,576 + 16 = 1,048,592 bytes, so this hits the sixth byte of
  // the second. The first chunk is still intact, and the refusal comes after good data.
  flip.flip_at = d.data_at + 1'048'592 + 5;  // in the second chunk
  EXPECT_EQ(drop(d, flip), answer(kRefused));
  EXPECT_TRUE(no_part_files());

  // The same drop without the flip is stored, which also shows that the refusal left no claim on
  // the photo behind.
  EXPECT_EQ(drop(d), answer(kStored));
  const auto file = stored_file(qor_record::crypto::blake3_256(plain));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(b3sum(*file), b3sum(in));
}

}  // namespace
}  // namespace drop_test
