// A body and its file_done in either order, on a real library.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "computer_fixture.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/transfer/backup/pairing.hpp"

namespace computer_test {
namespace {

using namespace std::chrono_literals;

// The fixture drives complete_body and note_refused on a loop the test turns by hand. One half of
// a file's pair is put into shared->pending, the other half arrives, and the test then looks at
// the outcome channel and at what is still pending.
class Pairing : public ComputerTest {
 protected:
  void SetUp() override {
    ComputerTest::SetUp();
    qa::configure_blocking_pool(loop.context(), 2);
    // session() gives sole ownership; release() passes it to a shared_ptr because complete_body
    // and note_refused are handed the session that way.
    shared = std::shared_ptr<Shared>(session().release());
  }

  // A whole body of `bytes` for the item, with its lock.
  std::pair<Transfer, TransferGuard> body(const std::string& item, const std::string& bytes) {
    const msg::FileHeader h{item, 1, 0, bytes.size(), std::nullopt};
    std::optional<TransferGuard> guard;
    auto g = qa::spawn(
        loop.ex(),
        take_lock(shared->transfers, qor_library::incoming::item_transfer_id(1, item), guard));
    // One drain is enough only while the item's lock is free. If another guard held it, guard
    // would still be empty here and must not be dereferenced below.
    loop.drain();
    auto t = begin_part(*shared, h);
    EXPECT_TRUE(t.has_value());
    EXPECT_TRUE(t->write(bytes).has_value());
    return {std::move(*t), std::move(*guard)};
  }
  // Plays a stream whose body has just ended: hands the part, its lock and the sender to
  // complete_body and turns the loop until that returns. The coroutine writes to done on this
  // frame, so the wait must come before the return.
  void complete(const std::string& item, const std::string& bytes) {
    auto [t, g] = body(item, bytes);
    bool done = false;
    auto h =
        qa::spawn(loop.ex(),
                  [](auto c, bool& done) -> qa::asio::awaitable<void> {
                    // An awaitable can only be moved, and awaited once. It comes in as a
                    // parameter, not a capture, because the lambda object is gone before the
                    // coroutine ends.
                    co_await std::move(c);
                    done = true;
                  }(complete_body(shared, msg::FileHeader{item, 1, 0, bytes.size(), std::nullopt},
                                         std::move(t), std::move(g), tx),
                                         done));
    run_until(loop, [&] { return done; });
  }
  std::size_t pending() {
    // Tries the lock instead of waiting: with the loop at rest nobody should hold it, so a failed
    // try is a test failure.
    auto l = shared->pending_mu.try_lock();
    EXPECT_TRUE(l);
    return shared->pending.size();
  }

  qa::TestLoop loop;
  std::shared_ptr<Shared> shared;
  std::pair<qa::mpsc::Sender<FileOutcome>, qa::mpsc::Receiver<FileOutcome>> ch =
      qa::mpsc::channel<FileOutcome>(1024);
  // tx and rx refer into ch, so ch has to be declared before them.
  qa::mpsc::Sender<FileOutcome>& tx = ch.first;
  qa::mpsc::Receiver<FileOutcome>& rx = ch.second;
};

TEST_F(Pairing, AFileDoneThatCameFirstFinishesTheBodyAtOnce) {
  const std::string bytes = jpeg_bytes(21);
  const auto id = qor_library::incoming::item_transfer_id(1, "a");
  // Hash and size are those of the real bytes, as the outcome expected below is Stored.
  shared->pending.emplace(
      id,
      Pending{Pending::DoneWaiting{{"a", 1, qor_record::crypto::blake3_256(bytes), bytes.size()}}});
  complete("a", bytes);
  auto out = rx.try_recv();
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::holds_alternative<FileOutcome::Stored>(out->value));
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(shared->finishing.load(), 0u);
  // The table drops a lock's entry only after the loop has run once more past the guard's release.
  loop.drain();
  EXPECT_TRUE(shared->transfers->locks.empty());
}

TEST_F(Pairing, ABodyThatCameFirstWaitsHoldingItsLock) {
  const std::string bytes = jpeg_bytes(22);
  // A refusal of an earlier stream gives way to the body.
  bool noted = false;
  auto n = qa::spawn(loop.ex(), [](auto c, bool& noted) -> qa::asio::awaitable<void> {
    co_await std::move(c);
    noted = true;
  }(note_refused(shared, 1, "b", ErrorCode::timeout, 2), noted));
  run_until(loop, [&] { return noted; });
  EXPECT_EQ(pending(), 1u);
  complete("b", bytes);
  EXPECT_FALSE(rx.try_recv());
  // Still one entry, not two: the body took the place of the refusal under the same transfer id.
  ASSERT_EQ(pending(), 1u);
  const auto id = qor_library::incoming::item_transfer_id(1, "b");
  EXPECT_TRUE(std::holds_alternative<Pending::BodyWaiting>(shared->pending.at(id).value));
  // A second stream of the same file waits for the lock meanwhile.
  std::optional<TransferGuard> second;
  auto g = qa::spawn(loop.ex(), take_lock(shared->transfers, id, second));
  loop.drain();
  EXPECT_FALSE(second);
}

TEST_F(Pairing, ASecondBodyIsDroppedAndTheFirstKeepsWaiting) {
  const std::string bytes = jpeg_bytes(23);
  const auto id = qor_library::incoming::item_transfer_id(1, "c");
  // The entry lies under the id of "c" but names "other", so reading the name back later shows
  // that this very entry survived.
  shared->pending.emplace(id, Pending{Pending::DoneWaiting{{"other", 1, Hash32{}, 5}}});
  qor_testkit::LogCapture::get().clear();
  complete("c", bytes);
  EXPECT_FALSE(rx.try_recv());
  ASSERT_EQ(pending(), 1u);
  EXPECT_EQ(std::get<Pending::DoneWaiting>(shared->pending.at(id).value).done.item_id, "other");
  EXPECT_EQ(logged("a file's body arrived while the file was already waiting (a second body or a "
                   "second file_done)")
                .size(),
            1u);
  // Only the second body's place in the pairing is lost; its part file stays on disk.
  EXPECT_TRUE(fs::exists(lib->incoming().paths(phone, id).first));
}

TEST_F(Pairing, ARefusalIsNotedOnlyWhenNothingOfTheFileWaits) {
  // Runs one note_refused to its end; whether it left an entry is then read from pending.
  auto note = [&](std::uint64_t part, std::string item) {
    bool noted = false;
    auto n = qa::spawn(loop.ex(), [](auto c, bool& noted) -> qa::asio::awaitable<void> {
      co_await std::move(c);
      noted = true;
    }(note_refused(shared, part, std::move(item), ErrorCode::disk_full, 2), noted));
    run_until(loop, [&] { return noted; });
  };
  const auto id = qor_library::incoming::item_transfer_id(1, "d");
  shared->pending.emplace(id, Pending{Pending::DoneWaiting{{"d", 1, Hash32{}, 5}}});
  note(1, "d");
  EXPECT_TRUE(std::holds_alternative<Pending::DoneWaiting>(shared->pending.at(id).value));
  note(3, "e");  // not a part kind a phone sends
  EXPECT_EQ(pending(), 1u);
  // Part 2 of "e" is a transfer of its own with nothing waiting, so the count goes from 1 to 2.
  note(2, "e");
  EXPECT_EQ(pending(), 2u);
}

}  // namespace
}  // namespace computer_test
