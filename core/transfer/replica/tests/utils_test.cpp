// The small shared pieces of the replica protocol: part-file descriptions,
// carried photos stored as their phones', part locks, paths, stream codes
// and the pull pass's error texts.

#include <gtest/gtest.h>

#include <thread>

#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/transfer/replica/pull.hpp"
#include "qor/transfer/replica/utils.hpp"

namespace qor_transfer::replica {
namespace {

// Checks the replica helpers one by one on hand-built inputs, with no network and no library.
// Three small builders make devices, hashes and items whose bytes all hold one value, so the
// expected texts can be worked out by eye. The tests share no fixture, but the lock test reaches a
// process-wide lock table and needs a runtime, because a lock is handed out by a coroutine.
Hash32 hash_of(std::uint8_t b) {
  Hash32 h;
  h.bytes.fill(b);
  return h;
}

// The capture and file times differ by 500 ms, so a mix-up of the two shows. Person and source
// device stay unset; a test that needs them sets them.
ReplicaItem item_with(std::string path) {
  ReplicaItem it;
  it.hash = hash_of(0xab);
  it.size = 1234;
  it.rel_path = std::move(path);
  it.capture_ms = 1'700'000'000'000;
  it.capture_offset_min = 120;
  it.mtime_ms = 1'700'000'000'500;
  return it;
}

DeviceId device_of(std::uint8_t b) {
  DeviceId d;
  d.bytes.fill(b);
  return d;
}

TEST(ReplicaPartMeta, EachKind) {
  ReplicaItem it = item_with("Sam/2023/IMG_1.JPG");
  PersonId owner;
  owner.bytes.fill(3);
  it.person = owner;
  const DeviceId peer = device_of(9);
  struct Case {
    std::uint64_t kind;
    const char* text;
    const char* name;
    bool hash;
    char code;
  };
  for (const Case& c : {Case{1, "original", "IMG_1.JPG", true, '1'},
                        Case{2, "preview_1600", "preview.jpg", false, '2'},
                        Case{3, "preview_320", "preview.jpg", false, '3'}}) {
    const PartMeta m = part_meta(peer, c.kind, it, 777, 5555);
    EXPECT_EQ(m.v, 1u);
    EXPECT_EQ(m.kind, c.text);
    EXPECT_EQ(m.file_name, c.name);
    EXPECT_EQ(m.expected_hash.has_value(), c.hash) << c.kind;
    // A hash is written as lowercase hex: 32 bytes of 0xab give "ab" 32 times, 64 characters.
    std::string ab;
    for (int i = 0; i < 32; ++i) ab += "ab";
    // The item's hash belongs to the original, so the meta of a preview must not promise it.
    if (c.hash) {
      EXPECT_EQ(*m.expected_hash, ab);
    }
    // The digit's character minus '0' gives the kind as a number, '3' giving 3. The id therefore
    // depends on the kind and the photo's hash, and the three parts of one photo have different
    // inputs.
    EXPECT_EQ(m.transfer, qor_library::incoming::content_transfer_id(c.code - '0', it.hash));
    EXPECT_EQ(m.purpose, "replica");
    EXPECT_EQ(m.source, peer.text());
    // The size is the one passed in, not the item's own 1234, which would be wrong for a preview.
    EXPECT_EQ(m.expected_size, 777u);
    EXPECT_EQ(m.person, owner.text());
    // Left unset although the item does carry a capture time.
    EXPECT_FALSE(m.capture);
    EXPECT_FALSE(m.source_item);
    EXPECT_EQ(m.created_ms, 5555u);
    EXPECT_EQ(m.updated_ms, 5555u);
  }
  EXPECT_EQ(part_meta(peer, 1, item_with("a/b/c.heic"), 1, 1).file_name, "c.heic");
  EXPECT_EQ(part_meta(peer, 1, item_with("plain.jpg"), 1, 1).file_name, "plain.jpg");
  EXPECT_EQ(part_meta(peer, 1, item_with("ends/"), 1, 1).file_name, "");
  EXPECT_FALSE(part_meta(peer, 1, item_with("x"), 1, 1).person);
}

TEST(AsPhonesPhoto, KnownAndUnknownSource) {
  const DeviceId phone = device_of(4);
  const DeviceId carrier = device_of(8);
  PersonId mum;
  mum.bytes.fill(6);
  // The hook refers to the locals phone and mum, so it may only be called while this test runs.
  auto hook = std::make_shared<const std::function<std::optional<PersonId>(const DeviceId&)>>(
      [&](const DeviceId& d) -> std::optional<PersonId> {
        if (d == phone) return mum;
        return std::nullopt;
      });
  Finished f;
  f.device = carrier;
  // Sender, person and name are filled in beforehand, so the checks below see whether each was
  // replaced or left standing.
  f.meta.source = carrier.text();
  f.meta.person = "someone";
  f.meta.file_name = "x";

  // A backslash separates folders just as a slash does, whichever system the path came from.
  ReplicaItem known = item_with("carry\\phone/IMG_9.HEIC");
  known.source_device = phone;
  const Finished a = as_phones_photo(f, known, hook);
  EXPECT_EQ(a.device, phone);
  EXPECT_EQ(a.meta.source, phone.text());
  EXPECT_EQ(a.meta.person, mum.text());
  EXPECT_EQ(a.meta.file_name, "IMG_9.HEIC");
  ASSERT_TRUE(a.meta.capture);
  EXPECT_EQ(a.meta.capture->taken_ms, 1'700'000'000'000);
  EXPECT_EQ(a.meta.capture->offset_min, 120);
  EXPECT_EQ(a.meta.capture->file_mtime_ms, 1'700'000'000'500);

  ReplicaItem unknown = item_with("dir\\IMG_2.JPG");
  // The hook does not know this device. The photo then stays with its carrier, and the person is
  // cleared rather than left as "someone".
  unknown.source_device = device_of(5);
  // Zero means the time is not known. It must come out as no value, not as a moment in 1970.
  unknown.capture_ms = 0;
  unknown.mtime_ms = 0;
  unknown.capture_offset_min.reset();
  const Finished b = as_phones_photo(f, unknown, hook);
  EXPECT_EQ(b.device, carrier);
  EXPECT_EQ(b.meta.source, carrier.text());
  EXPECT_FALSE(b.meta.person);
  EXPECT_EQ(b.meta.file_name, "IMG_2.JPG");
  ASSERT_TRUE(b.meta.capture);
  EXPECT_FALSE(b.meta.capture->taken_ms);
  EXPECT_FALSE(b.meta.capture->file_mtime_ms);
  EXPECT_FALSE(b.meta.capture->offset_min);

  // No hook at all, and a path that names no file.
  const Finished c = as_phones_photo(f, item_with("Sam/"), nullptr);
  EXPECT_FALSE(c.meta.person);
  EXPECT_EQ(c.meta.file_name, "photo");
}

TEST(PartLocks, OneKeyOneLock) {
  qor_async::Runtime rt{{.workers = 2}};
  // The key is taken by value and the lambda captures nothing, so the coroutine's frame owns what
  // it needs when it runs on another thread.
  auto take = [](std::string key) -> asio::awaitable<std::shared_ptr<qor_async::Mutex>> {
    co_return co_await part_locks().lock_for(std::move(key));
  };
  auto a = *rt.spawn(take("/tmp/in/abc.part")).wait_blocking();
  auto b = *rt.spawn(take("/tmp/in/abc.part")).wait_blocking();
  auto c = *rt.spawn(take("/tmp/in/other.part")).wait_blocking();
  // Pointers are compared: while the first mutex is still held here, asking again for its key must
  // give the same object, or two receptions could write one part file at once.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(&part_locks(), &part_locks());
}

TEST(CurrentPath, ProbeOrLive) {
  const DeviceId peer = device_of(2);
  // With no probe the live path is returned unchanged.
  EXPECT_EQ(current_path(nullptr, peer, PathClass::direct), PathClass::direct);
  EXPECT_EQ(current_path(nullptr, peer, PathClass::relayed), PathClass::relayed);
  auto probe = std::make_shared<const std::function<PathClass(const DeviceId&, PathClass)>>(
      [&](const DeviceId& d, PathClass live) { return d == peer ? PathClass::relayed : live; });
  EXPECT_EQ(current_path(probe, peer, PathClass::direct), PathClass::relayed);
  // The probe is handed the live path as well, and can give it back for a peer it has nothing to
  // say about.
  EXPECT_EQ(current_path(probe, device_of(3), PathClass::mixed), PathClass::mixed);
}

TEST(SmallOperations, VarintTaskStoppedNow) {
  EXPECT_EQ(varint(22), 22u);
  EXPECT_EQ(varint(0), 0u);
  // The largest value a 62-bit varint holds passes unchanged. One more becomes 0, not an error, so
  // a caller cannot tell it from a real 0.
  EXPECT_EQ(varint((std::uint64_t{1} << 62) - 1), (std::uint64_t{1} << 62) - 1);
  EXPECT_EQ(varint(std::uint64_t{1} << 62), 0u);
  EXPECT_EQ(varint(~std::uint64_t{0}), 0u);

  EXPECT_EQ(task_stopped(qor_async::Error::cancelled()).message(),
            "invalid: a library task was cancelled");
  // The task's own text, "boom", does not appear in the message.
  EXPECT_EQ(task_stopped(qor_async::Error::task_stopped("boom")).message(),
            "invalid: a library task stopped on an unexpected error");

  qor_clock::ManualClock clock(1'234'567);
  EXPECT_EQ(now_ms(clock), 1'234'567u);
}

TEST(PullError, Texts) {
  EXPECT_EQ(PullError::refused(ErrorCode::not_member).message(), "refused: not_member");
  // A code without a name keeps its number in the text.
  EXPECT_EQ(PullError::refused(ErrorCode::from_code(99)).message(), "refused: other (99)");
  EXPECT_EQ(PullError::net(NetError::no_answer("inventory")).message(),
            "no answer in time: inventory");
  EXPECT_EQ(PullError::protocol("closed before list_page").message(),
            "protocol: closed before list_page");
  EXPECT_EQ(PullError::library("disk gone").message(), "library: disk gone");
}

TEST(PullReport, StartsAtZero) {
  const PullReport r;
  EXPECT_EQ(r, PullReport{});
  EXPECT_FALSE(r.complete || r.relayed || r.mass_change || r.disk_full);
  // Comparing with a default report proves little, since both sides would share a wrong default.
  // The sum checks the counters themselves.
  EXPECT_EQ(r.asked + r.asked_bytes + r.copied + r.copied_bytes + r.already_here + r.failed +
                r.listing_ms + r.moved + r.replaced + r.catalogue_added + r.small_previews_asked +
                r.small_previews,
            0u);
}

TEST(PullLock, TakesTheMutexAgainAfterAHolderThrew) {
  std::mutex mu;
  // The guard lives inside the try block, so unwinding releases the mutex before the catch is
  // reached. If it stayed held, the second lock on this same thread would never return.
  try {
    auto g = lock(mu);
    throw std::runtime_error("a reception failed");
  } catch (const std::runtime_error&) {
  }
  auto again = lock(mu);
  EXPECT_TRUE(again.owns_lock());
}

}  // namespace
}  // namespace qor_transfer::replica
