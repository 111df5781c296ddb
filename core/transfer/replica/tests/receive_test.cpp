// Receiving replica file streams into part files of a real library in a
// temporary folder, from a sender on 127.0.0.1, and placing what arrived.

#include "receive_fixture.hpp"

namespace replica_test {
namespace {

// send() just queues the sending on the test's io context; the bytes travel once receive() runs
// that context until receive_file() has its result. want() has to come first, because
// receive_file() looks the part up in the wanted map by hash and kind.
TEST_F(ReceiveTest, AnAskedOriginalIsStoredAtItsPath) {
  const std::string bytes = photo_bytes(1);
  const auto it = want(bytes);
  send(header(it, part_kind::original, 0, it.size), bytes);
  auto got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Received{it.hash, part_kind::original, it.size, Outcome::Stored, false}));
  EXPECT_TRUE(qor_testkit::read_file(library / it.rel_path) == bytes);
  // A stored original leaves no part file behind, so a later stream of the same part would not
  // find old bytes to resume from.
  EXPECT_FALSE(fs::exists(part_file(it, part_kind::original)));
}

TEST_F(ReceiveTest, HeadFrameLimit) {
  const std::string bytes = photo_bytes(2);
  const auto it = want(bytes);
  auto h = header(it, part_kind::original, 0, it.size);
  h.path.clear();
  // The payload size with an empty path, without the frame's 4-byte length prefix. The path
  // lengths below are worked out from it: with a base of 80, say, the path gets 4096 - 80 - 2 =
  // 4014 characters, and 80 + 2 + 4014 gives exactly 4096.
  const std::size_t base = qor_net::frame::encode_frame(h.to_map())->size() - 4;
  // A text of 256 bytes or more has a 3-byte head instead of 1.
  h.path = std::string(4096 - base - 2, 'a');
  auto frame = *qor_net::frame::encode_frame(h.to_map());
  // Guards the arithmetic above: if the header's encoding changes, this stops the test before it
  // checks a size that is no longer the limit.
  ASSERT_EQ(frame.size(), 4 + 4096u);
  send_raw(frame, bytes);
  auto got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, Outcome::Stored);

  // One byte more: refused before any body byte is looked at.
  const std::string other = photo_bytes(3);
  const auto it2 = want(other, part_kind::original, "Anna/Phone/2024/05/IMG_2.jpg");
  h = header(it2, part_kind::original, 0, it2.size);
  h.path = std::string(4096 - base - 1, 'a');
  frame = *qor_net::frame::encode_frame(h.to_map());
  // The base was measured on the first item's header and is used again here, which works while
  // both headers encode to the same length apart from the path. This assertion catches the case
  // where they do not.
  ASSERT_EQ(frame.size(), 4 + 4097u);
  send_raw(frame, other);
  // A refused head gives no Received at all, unlike a part that fails after its head was accepted,
  // which is reported with its hash and kind.
  EXPECT_FALSE(receive());
  EXPECT_FALSE(fs::exists(part_file(it2, part_kind::original)));
}

// The limit is inclusive: a preview of exactly kMaxPreviewBytes is stored, one byte more is
// stopped. The body is a run of one letter and its length differs from it.size, which is the
// original's size, so a preview is checked neither against the item's size nor for being an image.
TEST_F(ReceiveTest, PreviewSizeLimit) {
  const std::string big(kMaxPreviewBytes, 'p');
  const auto it = want(photo_bytes(4), part_kind::large_preview);
  send(header(it, part_kind::large_preview, 0, big.size()), big);
  auto got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, Outcome::Stored);
  EXPECT_EQ(got->bytes, kMaxPreviewBytes);

  const auto it2 = want(photo_bytes(5), part_kind::large_preview);
  const auto i = send(header(it2, part_kind::large_preview, 0, big.size() + 1), big + "p");
  got = receive();
  ASSERT_TRUE(got);
  // Zero bytes are reported because the size declared in the head already rules the preview out.
  EXPECT_EQ(*got, (Received{it2.hash, part_kind::large_preview, 0, Outcome::Failed, false}));
  EXPECT_EQ(stop_code(i), 7u);
}

TEST_F(ReceiveTest, UnaskedPartsAndWrongSizesAreStopped) {
  const std::string bytes = photo_bytes(6);
  const auto it = want(bytes);
  // Bodies longer than the receiver's window keep each stream open until
  // the receiver's stop reaches the sender.
  const std::string long_body(4 * kMiB, 'x');
  // Asked as an original, sent as a small preview.
  auto i = send(header(it, part_kind::small_preview, 0, 10), long_body);
  // The wanted map is keyed by hash and kind together, so a known hash under another kind counts
  // as not asked. The result is empty here, while a wrong size below gives a Failed result for the
  // asked part.
  EXPECT_FALSE(receive());
  EXPECT_EQ(stop_code(i), 40u);
  // One byte too few and one too many. The second round again ends with the size code 36 and not
  // with 40, which shows that a refusal leaves the part in the wanted map.
  for (const std::uint64_t size : {it.size - 1, it.size + 1}) {
    i = send(header(it, part_kind::original, 0, size), long_body);
    auto got = receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->outcome, Outcome::Failed);
    EXPECT_EQ(stop_code(i), 36u);
  }
  // None of the three refusals may create a part file, or a later pass would take it for something
  // to resume.
  EXPECT_FALSE(fs::exists(part_file(it, part_kind::original)));
}

TEST_F(ReceiveTest, ResumeOffsets) {
  const std::string bytes = photo_bytes(7, 2 * kMiB);
  const auto it = want(bytes);
  const auto part = part_file(it, part_kind::original);

  // Offset 512 KiB over a part of 1 MiB: refused, the part stays whole.
  earlier_part(it, std::string_view(bytes).substr(0, kMiB));
  // The body holds the right bytes for this offset, so the refusal rests on the offset alone: a
  // stream has to go on where the part ends, here at 1 MiB, or start again at 0.
  auto i = send(header(it, part_kind::original, kMiB / 2, it.size), bytes.substr(kMiB / 2));
  auto got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, Outcome::Failed);
  EXPECT_EQ(stop_code(i), 42u);
  // The refusal must not cut the part down to the offset sent; the 1 MiB already received stays
  // usable for a proper resume.
  EXPECT_EQ(size_of(part), kMiB);

  // Offset 0 over it: written again from the start.
  send(header(it, part_kind::original, 0, it.size), bytes);
  got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, Outcome::Stored);
  // Comparing the whole content shows that the earlier 1 MiB was replaced and not kept in front of
  // the new bytes.
  EXPECT_TRUE(qor_testkit::read_file(library / it.rel_path) == bytes);
}

TEST_F(ReceiveTest, AStreamEndingHalfWayIsResumedLater) {
  const std::string bytes = photo_bytes(8, kMiB + 12345);
  const auto it = want(bytes);
  // The size is 1,060,921 bytes, so integer division gives 530,460 for the first stream and leaves
  // 530,461 for the second.
  const std::size_t half = bytes.size() / 2;
  // The head declares the full size but the body stops at half. The stream is finished normally,
  // not reset, so the receiver can notice the shortfall just by counting bytes.
  send(header(it, part_kind::original, 0, it.size), bytes.substr(0, half));
  // The sender ends its stream early.
  EXPECT_FALSE(receive());
  // Every byte that arrived is kept, so the part's length is the offset at which the next stream
  // has to start.
  EXPECT_EQ(size_of(part_file(it, part_kind::original)), half);

  send(header(it, part_kind::original, half, it.size), bytes.substr(half));
  auto got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, Outcome::Stored);
  const fs::path sent = dir.path() / "sent.jpg";
  qor_testkit::write_file(sent, bytes);
  // b3sum is a separate program, so the joined file is compared without relying on the library's
  // own hashing.
  EXPECT_EQ(b3sum(library / it.rel_path), b3sum(sent));
}

TEST_F(ReceiveTest, ASecondReceptionOfOnePartWaitsForTheFirst) {
  const std::string bytes = photo_bytes(9);
  const auto it = want(bytes);
  // The key has to be built from the same folder, peer and transfer name as the one receive_file()
  // uses, otherwise the held lock would not stand in its way. The 1 is the kind of an original.
  const auto key =
      part_lock_key(lib->incoming(), peer, part_meta(peer, 1, it, it.size, 0).transfer);
  // Stands for a first reception still in its store step.
  auto held = pair.run(lock_part(key));
  send(header(it, part_kind::original, 0, it.size), bytes);
  auto c = ctx();
  // Spawned as a task instead of calling receive(), which would run until the reception ends and
  // so never return while this function holds the lock. The lambda takes its values as parameters
  // because those are copied into the coroutine's frame, while captures would be gone with the
  // temporary lambda.
  auto second =
      qor_async::spawn(pair.ioc.get_executor(),
                       [](qor_quic::Connection conn,
                          std::shared_ptr<RecvCtx> c) -> asio::awaitable<std::optional<Received>> {
                         auto s = co_await conn.accept_uni();
                         auto op = receive_file(std::move(*s), c);
                         co_return co_await std::move(op);
                       }(*pair.pconn, c));
  // Gives the reception time to reach the lock. The whole body is already on its way, so the held
  // lock is what keeps it from finishing.
  pair.pump(300ms);
  EXPECT_FALSE(second.is_finished());
  EXPECT_FALSE(fs::exists(library / it.rel_path));
  { auto released = std::move(held); }
  // The lock was let go by moving it into a local whose block has ended. The waiting task goes on
  // only while the io context is pumped, and the real-time deadline keeps a lost wake-up from
  // hanging the test.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!second.is_finished() && std::chrono::steady_clock::now() < until) pair.pump(5ms);
  ASSERT_TRUE(second.is_finished());
  auto got = second.wait_blocking();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->outcome, Outcome::Stored);
}

// Both ways out of the wait are run: the earlier writer lets go of the part, or it holds on and
// the wait gives up. The manual clock lets the ten seconds pass without real waiting.
TEST_F(ReceiveTest, SettlingWaitsForAnEarlierWriterAtMostTenSeconds) {
  const std::string bytes = photo_bytes(11);
  const auto it = want(bytes);
  const auto key =
      part_lock_key(lib->incoming(), peer, part_meta(peer, 1, it, it.size, 0).transfer);
  const std::vector<ReplicaItem> items = {it};
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "held on");
    auto wait_clock = qor_clock::ManualClock::shared();
    // Kept in an optional so that one round can drop the lock early with reset(), while the other
    // holds it until the end of the loop body.
    auto held = std::make_optional(pair.run(lock_part(key)));
    // Read before the task is spawned, so that the listener the task adds to the clock counts as a
    // new one. Read afterwards, it could already include that listener.
    const auto begun = wait_clock->listeners_added();
    auto settling = qor_async::spawn(pair.ioc.get_executor(),
                                     settle_old_writers(items, lib->incoming(), peer, wait_clock));
    pair.until_waiting(*wait_clock, begun, 0);
    EXPECT_FALSE(settling.is_finished());
    if (release) {
      held.reset();
    } else {
      // 9 s leaves the wait running and 1 s more brings it to exactly 10 s, which pins the limit
      // from both sides.
      wait_clock->advance(9s);
      pair.settle();
      EXPECT_FALSE(settling.is_finished());
      wait_clock->advance(1s);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!settling.is_finished() && std::chrono::steady_clock::now() < until) pair.pump(5ms);
    // In the second round the lock is still held at this point, so settling finished by running
    // out of time and not by getting the lock.
    EXPECT_TRUE(settling.is_finished());
  }
}

TEST_F(ReceiveTest, SpaceFallingBelowTheReserveStopsTheBody) {
  const std::string bytes = photo_bytes(10, 4 * kMiB);
  const auto it = want(bytes);
  const auto part = part_file(it, part_kind::original);
  auto c = ctx();
  // The reception runs beside the test because the body is sent in two pieces with a change of
  // free space between them. It waits in accept_uni() until the stream below is opened.
  auto task =
      qor_async::spawn(pair.ioc.get_executor(),
                       [](qor_quic::Connection conn,
                          std::shared_ptr<RecvCtx> c) -> asio::awaitable<std::optional<Received>> {
                         auto s = co_await conn.accept_uni();
                         auto op = receive_file(std::move(*s), c);
                         co_return co_await std::move(op);
                       }(*pair.pconn, c));
  // The first half arrives and is written.
  auto [i, tx] =
      open_raw(*qor_net::frame::encode_frame(header(it, part_kind::original, 0, it.size).to_map()));
  (void)tx.try_send(bytes.substr(0, 2 * kMiB));
  // Waits until the first half is on disk, so that the space runs out in the middle of the body
  // and not before its first write.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (size_of(part) < 2 * kMiB && std::chrono::steady_clock::now() < until) pair.pump(5ms);
  ASSERT_EQ(size_of(part), 2 * kMiB);
  pair.pump(50ms);
  // The sender end is still held by the test, so the stream is open and the reception has to be
  // waiting for more bytes.
  EXPECT_FALSE(task.is_finished());
  // The volume fills up; the reservation looks again once 10 s passed.
  space->free = 0;
  clock->advance(10s);
  (void)tx.try_send(bytes.substr(2 * kMiB));
  { auto done = std::move(tx); }
  until = std::chrono::steady_clock::now() + 20s;
  while (!task.is_finished() && std::chrono::steady_clock::now() < until) pair.pump(5ms);
  ASSERT_TRUE(task.is_finished());
  auto got = task.wait_blocking();
  ASSERT_TRUE(got && *got);
  // The count is 0 although more than 2 MiB were written: a reception stopped for lack of space
  // reports no received bytes, and the part file is what tells how far it came.
  EXPECT_EQ(**got, (Received{it.hash, part_kind::original, 0, Outcome::DiskFull, false}));
  EXPECT_EQ(stop_code(i), 30u);
  // The chunks handed over stay in the part.
  EXPECT_GT(size_of(part), 2 * kMiB);
  // Above the first half, because a chunk of the second was still written, and below the full
  // size, because the rest was not. What is kept can be resumed from once there is space again.
  EXPECT_LT(size_of(part), 4 * kMiB);
  EXPECT_FALSE(fs::exists(library / it.rel_path));
}

// A Mirror's trash on real files: the old version moves into a folder
// beside the library and back.
class FolderTrash final : public ReplacedTrash {
 public:
  FolderTrash(fs::path library, fs::path trash)
      : library_(std::move(library)), trash_(std::move(trash)) {}
  // Makes trash_replaced() fail without touching a file. undo_trash_replaced() ignores it.
  bool fail_trash = false;
  // True means the old version was moved, false that there was none at the path, and an error that
  // it is still where it was.
  std::expected<bool, std::string> trash_replaced(const ReplacePlan& plan) const override {
    if (fail_trash) return std::unexpected(std::string("the trash folder is full"));
    return move(library_ / plan.path, trash_ / plan.path);
  }
  std::expected<bool, std::string> undo_trash_replaced(const ReplacePlan& plan) const override {
    return move(trash_ / plan.path, library_ / plan.path);
  }

 private:
  // The folder for the target is made first because a rename does not create it. Just the rename's
  // error is reported, so a folder that could not be made shows up as a failed rename. Both places
  // lie under the test's temporary folder, since a rename does not work across file systems.
  static std::expected<bool, std::string> move(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::exists(from, ec)) return false;
    fs::create_directories(to.parent_path(), ec);
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(ec.message());
    return true;
  }
  fs::path library_, trash_;
};

// Calls place_received() directly with a finished part in most tests, so the placing step is
// checked without a stream. The first test goes through the network, because there the wrong hash
// has to come from received bytes.
class PlaceTest : public ReceiveTest {
 protected:
  // A complete part of `bytes` for the item's part, as a reception hands it over.
  PlaceInputs inputs(const ReplicaItem& it, std::uint64_t kind, std::string_view bytes) {
    // Starts with no mirror, plan, kept want or phone hook; a test sets the ones it needs before
    // handing the inputs over. The viewer flag is read here, so it has to be set before the call.
    PlaceInputs in{.item = it,
                   .guard = std::nullopt,
                   .kept = std::nullopt,
                   .mirror = nullptr,
                   .plan = std::nullopt,
                   .transfer = nullptr,
                   .library = *lib,
                   .kind = kind,
                   .hash = it.hash,
                   .phone_hook = nullptr,
                   .viewer = viewer};
    // The length is that of the bytes given and not it.size, since a preview's length has nothing
    // to do with the size of its original.
    auto t = lib->incoming().begin(peer, part_meta(peer, kind, it, bytes.size(), 5), 5);
    EXPECT_TRUE(t) << t.error().debug();
    EXPECT_TRUE(t->write(bytes));
    // The paths are noted before the transfer is moved away, as placing consumes it. Each call
    // overwrites them, so part_gone() speaks of the latest inputs.
    last_part = t->part_path();
    last_meta = t->meta_path();
    in.transfer = std::make_unique<Transfer>(std::move(*t));
    return in;
  }
  ReplicaItem item_of(const std::string& bytes, std::string rel = "Anna/Phone/2024/05/IMG_1.jpg") {
    ReplicaItem it;
    it.hash = qor_record::crypto::blake3_256(bytes);
    it.size = bytes.size();
    it.rel_path = std::move(rel);
    it.capture_ms = 1'714'557'600'000;
    return it;
  }
  bool part_gone() { return !fs::exists(last_part) && !fs::exists(last_meta); }
  std::vector<fs::path> files_outside_library() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      // A path below the library comes out without a leading "..", such as "Anna/b.jpg", and is
      // skipped; one in a trash folder beside it comes out as "../trash/Anna/b.jpg" and is listed.
      const auto rel = e.path().lexically_relative(library);
      if (!rel.empty() && *rel.begin() != "..") continue;
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }

  fs::path last_part, last_meta;
  // Copies the library path while the fixture is constructed, so that path has to be known before
  // SetUp() runs. It has no effect until a test puts it into the inputs as their mirror.
  std::shared_ptr<FolderTrash> trash = std::make_shared<FolderTrash>(library, dir.path() / "trash");
};

TEST_F(PlaceTest, AnOriginalThatHashesWronglyFails) {
  const std::string bytes = photo_bytes(20);
  std::string other = bytes;
  // Flips one bit and keeps the length, so the size check passes and the hash is what catches the
  // change.
  other.back() ^= 1;
  const auto it = want(bytes);
  send(header(it, part_kind::original, 0, it.size), other);
  auto got = receive();
  ASSERT_TRUE(got);
  // The full size is reported with the failure, because the hash can be judged only after the last
  // byte.
  EXPECT_EQ(*got, (Received{it.hash, part_kind::original, it.size, Outcome::Failed, false}));
  EXPECT_FALSE(fs::exists(part_file(it, part_kind::original)));
  // The second path is the metadata file. It goes together with the part, so the next pass starts
  // at 0 instead of resuming from wrong bytes.
  EXPECT_FALSE(
      fs::exists(lib->incoming().paths(peer, part_meta(peer, 1, it, it.size, 0).transfer).second));
  EXPECT_FALSE(fs::exists(library / it.rel_path));
}

TEST_F(PlaceTest, AViewerKeepsOnlySmallPreviewsWithoutKeptWants) {
  viewer = true;
  const std::string preview = library_test::jpeg_bytes(21, 64);
  // The item describes the original, while the bytes placed are a preview. The preview is
  // therefore found under the original's hash, with 320 selecting the small one.
  const auto it = item_of(photo_bytes(21));
  auto small = place_received(inputs(it, part_kind::small_preview, preview));
  ASSERT_TRUE(small) << small.error().debug();
  EXPECT_EQ(*small, (Placed{Outcome::Stored, false}));
  auto at = lib->preview_file(it.hash, 320);
  ASSERT_TRUE(at);
  EXPECT_TRUE(qor_testkit::read_file(*at) == preview);

  struct Case {
    const char* name;
    std::uint64_t kind;
    std::string bytes;
  };
  for (const auto& c :
       {Case{"large preview", part_kind::large_preview, preview},
        Case{"original without a kept want", part_kind::original, photo_bytes(21)}}) {
    SCOPED_TRACE(c.name);
    auto r = place_received(inputs(it, c.kind, c.bytes));
    ASSERT_TRUE(r) << r.error().debug();
    // A part that a viewer does not keep is a normal result with outcome Failed, not an error, and
    // its files are removed. The original's bytes do match its hash, so being a viewer without a
    // kept want is the reason it is turned down.
    EXPECT_EQ(*r, (Placed{Outcome::Failed, false}));
    EXPECT_TRUE(part_gone());
  }
  EXPECT_FALSE(fs::exists(library / it.rel_path));
  EXPECT_FALSE(lib->preview_file(it.hash, 1600));
}

TEST_F(PlaceTest, ACarriedPhotoOfAnUnknownPhoneKeepsTheSenderAsSource) {
  const std::string bytes = photo_bytes(22);
  auto it = item_of(bytes);
  it.source_device = library_test::device(9);
  it.person = library_test::person(3);
  auto in = inputs(it, part_kind::original, bytes);
  // A hook that knows no phone. The item names both a device and a person, so the checks below
  // show that neither is taken over when the hook has no answer: the person stays empty and the
  // source becomes the sending peer.
  in.phone_hook = std::make_shared<const std::function<std::optional<PersonId>(const DeviceId&)>>(
      [](const DeviceId&) { return std::optional<PersonId>(); });
  auto r = place_received(std::move(in));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->outcome, Outcome::Stored);
  const auto row = photo(it.hash);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->person);
  EXPECT_EQ(row->source_device, std::optional<DeviceId>(peer));
  EXPECT_TRUE(part_gone());
}

TEST_F(PlaceTest, AMirrorsOldVersionGoesToTheTrashAndBackWhenTheNewOneIsDeclined) {
  const std::string old_bytes = photo_bytes(23), new_bytes = photo_bytes(24);
  const auto it = item_of(new_bytes);
  // The plan names the path, then the hash of the new content, then that of the old one, which
  // lies at the path before placing starts.
  const ReplacePlan plan{it.rel_path, it.hash, qor_record::crypto::blake3_256(old_bytes)};
  const fs::path at = library / it.rel_path, trashed = dir.path() / "trash" / it.rel_path;

  // Stored: the old version stays in the trash.
  fs::create_directories(at.parent_path());
  qor_testkit::write_file(at, old_bytes);
  auto in = inputs(it, part_kind::original, new_bytes);
  in.mirror = trash;
  in.plan = plan;
  auto r = place_received(std::move(in));
  ASSERT_TRUE(r) << r.error().debug();
  // The second value tells that an old version was moved to the trash.
  EXPECT_EQ(*r, (Placed{Outcome::Stored, true}));
  EXPECT_TRUE(qor_testkit::read_file(at) == new_bytes);
  EXPECT_TRUE(qor_testkit::read_file(trashed) == old_bytes);
}

TEST_F(PlaceTest, ADeclinedNewVersionBringsTheOldOneBack) {
  const std::string old_bytes = photo_bytes(25), new_bytes = photo_bytes(26);
  const auto it = item_of(new_bytes);
  const ReplacePlan plan{it.rel_path, it.hash, qor_record::crypto::blake3_256(old_bytes)};
  const fs::path at = library / it.rel_path, trashed = dir.path() / "trash" / it.rel_path;
  // The photo is marked as deleted here before its file arrives, which is why the library declines
  // it.
  delete_here(it.hash, it.size);
  put_photo(photo_row(it.hash, it.size, library_test::ix::photo_status::kDeletedHere));
  fs::create_directories(at.parent_path());
  qor_testkit::write_file(at, old_bytes);
  auto in = inputs(it, part_kind::original, new_bytes);
  in.mirror = trash;
  in.plan = plan;
  auto r = place_received(std::move(in));
  ASSERT_TRUE(r) << r.error().debug();
  // The flag is false because no old version remains in the trash. The file has to be back at its
  // path with its old bytes, or declining a new version would cost the user the old one.
  EXPECT_EQ(*r, (Placed{Outcome::Declined, false}));
  EXPECT_TRUE(qor_testkit::read_file(at) == old_bytes);
  EXPECT_FALSE(fs::exists(trashed));
  EXPECT_TRUE(part_gone());
}

TEST_F(PlaceTest, ATrashThatFailsStillStoresTheNewVersion) {
  const std::string old_bytes = photo_bytes(27), new_bytes = photo_bytes(28);
  const auto it = item_of(new_bytes);
  const fs::path at = library / it.rel_path;
  fs::create_directories(at.parent_path());
  qor_testkit::write_file(at, old_bytes);
  trash->fail_trash = true;
  auto in = inputs(it, part_kind::original, new_bytes);
  in.mirror = trash;
  in.plan = ReplacePlan{it.rel_path, it.hash, qor_record::crypto::blake3_256(old_bytes)};
  auto r = place_received(std::move(in));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, (Placed{Outcome::Stored, false}));
  // The single stored file cannot be the one at the item's path, since that still holds the old
  // bytes: the new version went under another name and overwrote nothing.
  EXPECT_EQ(files(it.hash).size(), 1u);
  EXPECT_TRUE(qor_testkit::read_file(at) == old_bytes);
  const auto lines =
      logged("an old version could not be put into the trash; the new file is stored next to it");
  // The failure does not show in the outcome beyond the false flag, so the log line is what tells
  // of it, and it must appear exactly once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, kTarget);
}

TEST_F(PlaceTest, HostilePathsFailOnlyTheirItems) {
  struct Case {
    std::string path;
    // The library stores a name it can clean (a NUL, a component too long
    // for the file system) under the cleaned name, inside its folder.
    bool cleaned;
  };
  // The name with a NUL needs its length of 12 given, as a plain literal would end after "Anna/a".
  // The last path is 5 + 4091 = 4096 bytes long, with one component far above the 255 bytes
  // checked below.
  const std::vector<Case> cases = {{"../x.jpg", false},
                                   {"/etc/x.jpg", false},
                                   {"Anna\\b.jpg", false},
                                   {".", false},
                                   {std::string("Anna/a\0b.jpg", 12), true},
                                   {"Anna/" + std::string(4091, 'a'), true}};
  std::uint32_t seed = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    const std::string bytes = photo_bytes(seed++);
    const auto it = item_of(bytes, c.path);
    auto in = inputs(it, part_kind::original, bytes);
    // The part file is named by the transfer id alone.
    EXPECT_EQ(last_part.parent_path().parent_path(), lib->incoming().root());
    // The name is the same although the metadata here ends in 0 and inputs() used 5, so that last
    // value does not enter the transfer name, and neither does any piece of the item's path show
    // in it.
    EXPECT_EQ(last_part.filename().string(), part_meta(peer, 1, it, it.size, 0).transfer + ".part");
    auto r = place_received(std::move(in));
    // A path that cannot be cleaned gives an error here, not a Failed outcome. The part is removed
    // either way.
    EXPECT_EQ(r.has_value(), c.cleaned);
    EXPECT_TRUE(part_gone());
    for (const auto& f : files(it.hash)) {
      // A refused item must have no stored file, so reaching this line for one fails the test.
      EXPECT_TRUE(c.cleaned);
      EXPECT_EQ(f.rel_path.find('\0'), std::string::npos);
      for (const auto& part : fs::path(f.rel_path)) EXPECT_LE(part.string().size(), 255u);
      EXPECT_TRUE(fs::exists(library / f.rel_path));
    }
  }
  // An ordinary item placed after the bad ones shows that they left the library working.
  const std::string good = photo_bytes(seed);
  const auto it = item_of(good);
  auto r = place_received(inputs(it, part_kind::original, good));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->outcome, Outcome::Stored);
  EXPECT_EQ(files_outside_library(), std::vector<fs::path>{});
}

class WantedListTest : public PlaceTest {};

TEST_F(WantedListTest, PartsAreChosenPerHash) {
  // Held here: a stored photo whose bytes are no image, so no preview is made.
  const std::string held_bytes = library_test::png_bytes(40);
  // Placed for real, so that the library holds this hash and wanted_list() has no reason to ask
  // for the original.
  ASSERT_TRUE(place_received(
      inputs(item_of(held_bytes, "Anna/Phone/2024/05/held.png"), part_kind::original, held_bytes)));
  auto held = item_of(held_bytes, "Anna/Phone/2024/05/held.png");
  held.previews = qor_library::replica::preview_bits::kLarge |
                  qor_library::replica::preview_bits::kLargeFromPhone;
  auto held_plain = held;
  held_plain.previews = qor_library::replica::preview_bits::kLarge;

  const std::string lacking_bytes = photo_bytes(41, 300'000);
  auto lacking = item_of(lacking_bytes, "Anna/Phone/2024/05/new.jpg");
  lacking.previews = qor_library::replica::preview_bits::kLargeFromPhone;
  earlier_part(lacking, std::string_view(lacking_bytes).substr(0, 100'000));
  // The same hash under a second path. Parts are asked once for each hash, so this entry must add
  // nothing to the list.
  auto twice = lacking;
  twice.rel_path = "Anna/Phone/2024/05/copy.jpg";

  const std::string fresh_bytes = photo_bytes(42);
  const auto fresh = item_of(fresh_bytes, "Anna/Phone/2024/05/fresh.jpg");

  const std::vector<ReplicaItem> listed = {held, lacking, twice, fresh};
  auto got = wanted_list(listed, *lib, peer);
  ASSERT_TRUE(got) << got.error().debug();
  // The order follows the listing, with an original before its preview. The held photo is asked
  // for its preview alone, and the lacking one continues at the 100,000 bytes its part already
  // has, while its preview starts at 0.
  EXPECT_EQ(*got, (std::vector<WantedPart>{{held, part_kind::large_preview, 0},
                                           {lacking, part_kind::original, 100'000},
                                           {lacking, part_kind::large_preview, 0},
                                           {fresh, part_kind::original, 0}}));
  // With kLarge but without kLargeFromPhone nothing is asked, while the lacking item above has
  // kLargeFromPhone alone and its preview is asked: that bit decides.
  const std::vector<ReplicaItem> plain = {held_plain};
  EXPECT_TRUE(wanted_list(plain, *lib, peer)->empty());
}

}  // namespace
}  // namespace replica_test
