// File streams from the tests' phone over real QUIC on 127.0.0.1 into part
// files of a real library; stalls on the session's test clock.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>

#include "computer_fixture.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/phone/phone.hpp"
#include "qor/testkit/run_to_end.hpp"
#include "qor/transfer/backup/receive.hpp"

namespace computer_test {
namespace {

namespace ph = qor_testkit::phone;
using namespace std::chrono_literals;

// Makes a repeatable key that differs by n: key(1) begins with the bytes 31, 32 and key(2) with
// 62, 63, so the two endpoints have different identities.
qor_quic::SecretKey key(std::uint8_t n) {
  qor_quic::SecretKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n * 31 + i);
  return k;
}

using SendResult = qa::TaskResult<std::expected<ph::Sent, qor_quic::Error>>;

// The code of the STOP_SENDING the phone's send half was given, if any.
std::optional<std::uint64_t> stop_code(const SendResult& r) {
  // Three cases give no code: the task left no result, the send succeeded, or it failed in another
  // way. The order matters, as each test makes the next access valid.
  if (!r || r->has_value() || r->error().kind() != qor_quic::ErrorKind::stream_stopped) {
    return std::nullopt;
  }
  return r->error().app_code();
}

// Both ends of a real connection live on ioc, and the test thread runs it, so the test's
// coroutine, the acceptor and the phone's senders take turns there while disk work goes to pool
// threads. A test sends through dialled, then looks at the outcomes in rx, the entries in
// shared->pending and the part files on disk.
class Receive : public ComputerTest {
 protected:
  void SetUp() override {
    ComputerTest::SetUp();
    qa::configure_blocking_pool(ioc, 4);
  }

  // Endpoints close on their executor: let it run once they are closed.
  void TearDown() override {
    if (phone_end) phone_end->close();
    if (computer) computer->close();
    // A context that ran out of work counts as stopped, and poll() would then do nothing until
    // restart().
    ioc.restart();
    // Ends at the first round that ran no handler, and after 20 rounds at the latest, so a handler
    // that keeps posting cannot hang the teardown.
    for (int i = 0; i < 20 && ioc.poll() > 0; ++i) {
    }
    // Destroying the endpoints may post more handlers, so the context is polled a second time
    // before the base fixture is torn down.
    phone_end.reset();
    computer.reset();
    ioc.restart();
    for (int i = 0; i < 20 && ioc.poll() > 0; ++i) {
    }
    ComputerTest::TearDown();
  }

  // Runs the coroutine on the test thread until it ends; QUIC moves in
  // real time, the session's clock only when the test moves it.
  template <class F>
  void run(F&& body) {
    // The coroutine reaches its captures through the lambda object, not through copies in its
    // frame. The caller's lambda lives until run() returns, which is why the coroutine must be run
    // to its end in here.
    const auto end = qor_testkit::run_to_end(ioc, std::forward<F>(body)());
    ioc.poll();
    // A fatal assertion returns from run() only; the test body after the call still goes on.
    ASSERT_TRUE(end.done) << "the test did not finish in time";
    if (end.failure) std::rethrow_exception(end.failure);
  }

  // Waits in real time for something the other threads do.
  template <class P>
  qa::asio::awaitable<bool> eventually(P pred) {
    // Tries for at least 20 seconds (10,000 waits of 2 ms) and suspends between tries, so the
    // other coroutines on this thread can move on. The predicate is asked once more at the end, so
    // it should describe a state that lasts, not a passing moment.
    for (int i = 0; i < 10000 && !pred(); ++i) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 2ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return pred();
  }

  // The computer's endpoint and the phone, connected.
  qa::asio::awaitable<std::pair<qor_quic::Connection, qor_quic::Connection>> connect() {
    using namespace boost::asio::experimental::awaitable_operators;
    qor_quic::EndpointConfig c;
    c.secret_key = key(1);
    c.alpns = {std::string(ph::kBackupAlpn)};
    // Port 0 lets the system choose a free port; the phone learns it from local_addrs().
    c.ipv4 = qor_quic::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
    // QUIC keeps the system clock, so advancing the session's test clock by a minute does not time
    // the connection out.
    c.clock = qor_clock::SystemClock::shared();
    computer.emplace(qor_quic::Endpoint::bind(ioc.get_executor(), c).value());
    phone_end.emplace(
        ph::Phone::make(ioc.get_executor(), key(2), qor_clock::SystemClock::shared()).value());
    // Accepting and dialling must run together: awaiting accept() alone would wait for a dial that
    // has not begun.
    auto [in, dialled] =
        co_await (computer->accept() && phone_end->dial(computer->id(), computer->local_addrs()));
    auto accepted = co_await in->handshake();
    // The computer's side comes first, the phone's second.
    co_return std::pair(accepted->connection, *dialled);
  }

  fs::path file_of(const std::string& name, const std::string& bytes) {
    const fs::path p = dir.path() / name;
    qor_testkit::write_file(p, bytes);
    return p;
  }

  // A missing file and an empty one both give 0, so a check for 0 says only that no byte is there.
  // It looks at part 1 of the item and no other.
  std::uint64_t part_size(const std::string& item) {
    std::error_code ec;
    const auto size = fs::file_size(
        lib->incoming().paths(phone, qor_library::incoming::item_transfer_id(1, item)).first, ec);
    return ec ? 0 : size;
  }

  // Declared before the endpoints, so it is destroyed after them; they work on its executor.
  boost::asio::io_context ioc;
  std::optional<qor_quic::Endpoint> computer;
  std::optional<ph::Phone> phone_end;
};

TEST_F(Receive, FilesArriveWholeShortLongAndCarriedAsTheRulesSay) {
  auto shared = std::shared_ptr<Shared>(session().release());
  shared->phone = phone;
  const std::string jpeg = jpeg_bytes(31);
  const std::string other = jpeg_bytes(32);
  run([&]() -> qa::asio::awaitable<void> {
    auto [conn, dialled] = co_await connect();
    auto [tx, rx] = qa::mpsc::channel<FileOutcome>(1024);
    qa::Notify stop;
    qa::RwLock phone_lock;
    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = qa::spawn(ex, accept_files(conn, shared, tx, stop, phone_lock));

    // Whole, with its file_done first: stored.
    ph::FileToSend whole;
    whole.path = file_of("IMG_1.JPG", jpeg);
    whole.item_id = "IMG-1";
    // The file_done is entered before the send, so the body is finished as soon as it is whole and
    // one recv() is enough to see the result.
    shared->pending.emplace(qor_library::incoming::item_transfer_id(1, "IMG-1"),
                            Pending{Pending::DoneWaiting{ph::file_done(whole)}});
    (void)co_await ph::send_file(dialled, whole);
    auto first = co_await rx.recv();
    // The ASSERT macros return from the function, which a coroutine may not do. Inside run() the
    // checks are therefore EXPECT, with an if before a pointer is used.
    EXPECT_TRUE(first && std::holds_alternative<FileOutcome::Stored>(first->value));

    // One byte short: nothing told, the part kept; a second stream from
    // where it stopped completes it with the original's hash.
    ph::FileToSend second;
    second.path = file_of("IMG_2.JPG", other);
    second.item_id = "IMG-2";
    ph::Faults short_one;
    // The header announces the full size and the body stops one byte earlier.
    short_one.body_delta = -1;
    (void)co_await ph::send_file(dialled, second, short_one);
    EXPECT_TRUE(co_await eventually([&] { return part_size("IMG-2") == other.size() - 1; }));
    // The file's size is reached before the stream's end is noticed, so the log line is awaited on
    // its own.
    EXPECT_TRUE(co_await eventually(
        [&] { return logged("a file stream ended before the announced size").size() == 1; }));
    // One byte is left to send. The offset must equal the length of the part on disk for the
    // stream to go on from there.
    second.offset = other.size() - 1;
    shared->pending.emplace(qor_library::incoming::item_transfer_id(1, "IMG-2"),
                            Pending{Pending::DoneWaiting{ph::file_done(second)}});
    (void)co_await ph::send_file(dialled, second);
    auto resumed = co_await rx.recv();
    const auto* st = resumed ? std::get_if<FileOutcome::Stored>(&resumed->value) : nullptr;
    EXPECT_TRUE(st != nullptr);
    if (st) {
      // The phone's original is hashed by an outside tool, so the stored hash is checked against
      // something other than the library's own hashing. The resumed file must hash as a whole, not
      // just its last byte.
      const auto b3 = qor_testkit::run_command("b3sum --no-names '" + second.path.string() + "'");
      EXPECT_EQ(b3.status, 0);
      // A hash of 32 bytes is 64 hex digits; what follows them in the output is cut off.
      EXPECT_EQ(qor_record::ids::hex(st->hash.bytes), b3.out.substr(0, 64));
    }

    // One byte too many: malformed, do not send again, the part gone.
    ph::FileToSend third;
    third.path = file_of("IMG_3.JPG", jpeg_bytes(33));
    third.item_id = "IMG-3";
    ph::Faults long_one;
    long_one.body_delta = 1;
    (void)co_await ph::send_file(dialled, third, long_one);
    auto refused = co_await rx.recv();
    const auto* r = refused ? std::get_if<FileOutcome::Refused>(&refused->value) : nullptr;
    EXPECT_TRUE(r != nullptr);
    if (r) {
      EXPECT_EQ(r->code, ErrorCode::malformed);
      EXPECT_EQ(r->retry, 3u);
    }
    // Unlike the short body, whose part was kept for a resume, the overlong one leaves no bytes
    // behind.
    EXPECT_EQ(part_size("IMG-3"), 0u);

    // Another first message: the stream ends without an outcome.
    ph::Faults wrong_type;
    wrong_type.first_type = msg::kind::file_done;
    (void)co_await ph::send_file(dialled, third, wrong_type);

    // The acceptor is stopped and joined before the last checks, because only then has every
    // stream handler ended and can no longer add an outcome or a disk job.
    stop.notify_one();
    (void)co_await acceptor.join();
    EXPECT_FALSE(rx.try_recv());
    EXPECT_EQ(shared->disk_jobs.count(), 0u);
    EXPECT_EQ(shared->receiving_now.load(), 0u);
    conn.close(0, {});
  });
}

// Goes through one file sent twice: the first body parks in pending with its lock, the second
// stream stops at that lock, and it moves on once the test takes the first body away.
TEST_F(Receive, ABodyWaitingForItsFileDoneHoldsASecondStreamOfTheFileAtItsLock) {
  auto shared = std::shared_ptr<Shared>(session().release());
  shared->phone = phone;
  const std::string jpeg = jpeg_bytes(34);
  const auto id = qor_library::incoming::item_transfer_id(1, "IMG-W");
  run([&]() -> qa::asio::awaitable<void> {
    auto [conn, dialled] = co_await connect();
    auto [tx, rx] = qa::mpsc::channel<FileOutcome>(1024);
    qa::Notify stop;
    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = qa::spawn(ex, accept_files(conn, shared, tx, stop, qa::RwLock{}));
    auto body_waiting = [&] {
      // When a handler holds the mutex at this moment the answer is just false, and eventually()
      // asks again.
      auto l = shared->pending_mu.try_lock();
      return l && shared->pending.contains(id) &&
             std::holds_alternative<Pending::BodyWaiting>(shared->pending.at(id).value);
    };

    // The body comes whole before its file_done: it waits, holding the lock.
    ph::FileToSend f;
    f.path = file_of("IMG_W.JPG", jpeg);
    f.item_id = "IMG-W";
    (void)co_await ph::send_file(dialled, f);
    EXPECT_TRUE(co_await eventually(body_waiting));
    // A body that waits for its file_done no longer counts as being received.
    EXPECT_TRUE(co_await eventually([&] { return shared->receiving_now.load() == 0; }));

    // The phone sends the file again, as after a lost answer: its stream
    // reads its header and then waits for the file's lock.
    ph::FileToSend again = f;
    // The whole file is already on disk, so the second stream carries a header and no body byte.
    again.offset = jpeg.size();
    auto second = qa::spawn(ex, ph::send_file(dialled, again));
    // The second stream counts as received while it stands at the lock, which makes it visible
    // from here.
    EXPECT_TRUE(co_await eventually([&] { return shared->receiving_now.load() == 1; }));
    {
      // That nothing happens cannot be awaited, so the test leaves 300 ms of real time for a wrong
      // step to show itself.
      boost::asio::steady_timer t(ex, 300ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(shared->receiving_now.load(), 1u);
    EXPECT_TRUE(body_waiting());
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_EQ(part_size("IMG-W"), jpeg.size());

    // The waiting body gives its lock up (the part stays): the second
    // stream goes on from the bytes already there and waits in its turn.
    std::shared_ptr<PartInHand> held;
    {
      // The mutex is really awaited here, unlike in body_waiting, because the entry is changed and
      // not just looked at.
      auto l = co_await shared->pending_mu.lock();
      // The part is kept in held before the entry goes, so erasing does not destroy it. It is
      // taken only after the mutex has been released.
      held = std::get<Pending::BodyWaiting>(shared->pending.at(id).value).part;
      shared->pending.erase(id);
    }
    // What take() returns dies at the end of this statement, and the guard with it; that release
    // lets the second stream through.
    EXPECT_TRUE(held && held->take().has_value());
    EXPECT_TRUE(co_await eventually([&] { return shared->receiving_now.load() == 0; }));
    // The old entry was erased above, so this one can only come from the second stream.
    EXPECT_TRUE(co_await eventually(body_waiting));
    EXPECT_EQ(part_size("IMG-W"), jpeg.size());
    EXPECT_FALSE(rx.try_recv().has_value());
    (void)co_await second.join();

    stop.notify_one();
    (void)co_await acceptor.join();
    conn.close(0, {});
  });
}

// Runs the same stall twice, once with the default limit and once with a limit of its own, and
// checks both sides of each limit to the millisecond.
TEST_F(Receive, ASilentBodyIsRefusedAfterTheStallLimitOfTheSessionClock) {
  // Sixty seconds unless the handler was given another limit.
  const std::vector<std::chrono::milliseconds> limits{kFileStallMs, 5000ms};
  for (std::size_t i = 0; i < limits.size(); ++i) {
    const auto limit = limits[i];
    auto shared = std::shared_ptr<Shared>(session().release());
    shared->phone = phone;
    // The default is left untouched in the first round, so that round tests the value the session
    // starts with.
    if (limit != kFileStallMs) shared->file_stall = limit;
    // The part of the first round stays in the library, so the second round needs another item.
    const std::string item = "VID-" + std::to_string(i);
    const std::string big(300000, 'b');
    run([&]() -> qa::asio::awaitable<void> {
      auto [conn, dialled] = co_await connect();
      auto [tx, rx] = qa::mpsc::channel<FileOutcome>(1024);
      qa::Notify stop;
      auto ex = co_await boost::asio::this_coro::executor;
      auto acceptor = qa::spawn(ex, accept_files(conn, shared, tx, stop, qa::RwLock{}));
      ph::FileToSend f;
      f.path = file_of(item + ".mov", big);
      f.item_id = item;
      ph::Faults stall;
      stall.stall_after = 70000;
      auto sender = qa::spawn(ex, ph::send_file(dialled, f, stall));
      // All 70,000 bytes must be on disk before the clock moves, since a byte that came later
      // would begin a new silence.
      EXPECT_TRUE(co_await eventually([&] { return part_size(item) == 70000; }));
      // For the limit of 5000 ms this stops at 4999 and the step below makes it exactly 5000: the
      // refusal comes at the limit, not after it.
      clock->advance(limit - 1ms);
      {
        boost::asio::steady_timer t(ex, 300ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        EXPECT_FALSE(rx.try_recv().has_value()) << limit.count();
      }
      clock->advance(1ms);
      auto out = co_await rx.recv();
      const auto* r = out ? std::get_if<FileOutcome::Refused>(&out->value) : nullptr;
      EXPECT_TRUE(r != nullptr) << limit.count();
      if (r) {
        EXPECT_EQ(r->code, ErrorCode::timeout);
        EXPECT_EQ(r->retry, 2u);
      }
      // A stall costs no bytes: the part stays as it was, and a later stream may resume it.
      EXPECT_EQ(part_size(item), 70000u);
      // The log is not cleared between the rounds, so the second round sees its own line and the
      // first one's.
      EXPECT_EQ(logged("a file stream moved no byte and was reset").size(), i + 1);
      // Nothing wakes the stalled sender, so it has to be aborted.
      sender.abort();
      stop.notify_one();
      (void)co_await acceptor.join();
      conn.close(0, {});
    });
  }
}

// Six senders each pause after 1,000 bytes, so a part that has bytes marks a stream that was let
// in. Streams past the limit of four leave no bytes until a place is free.
TEST_F(Receive, FourStreamsReadAtOnceAndTheFifthWaitsForOneToEnd) {
  auto shared = std::shared_ptr<Shared>(session().release());
  shared->phone = phone;
  run([&]() -> qa::asio::awaitable<void> {
    auto [conn, dialled] = co_await connect();
    auto [tx, rx] = qa::mpsc::channel<FileOutcome>(1024);
    qa::Notify stop;
    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = qa::spawn(ex, accept_files(conn, shared, tx, stop, qa::RwLock{}));
    // One Notify for each sender, so a single stream can be let go while the others stay paused.
    std::vector<qa::Notify> resume(6);
    std::vector<qa::JoinHandle<std::expected<ph::Sent, qor_quic::Error>>> senders;
    for (int i = 0; i < 6; ++i) {
      ph::FileToSend f;
      f.item_id = "S-" + std::to_string(i);
      f.path = file_of(f.item_id + ".mov", std::string(100000, static_cast<char>('a' + i)));
      ph::Faults stall;
      stall.stall_after = 1000;
      stall.resume = resume[static_cast<std::size_t>(i)];
      senders.push_back(qa::spawn(ex, ph::send_file(dialled, f, stall)));
    }
    // Counts the items whose part has any bytes, whether their stream is still reading or already
    // whole.
    auto begun = [&] {
      int n = 0;
      for (int i = 0; i < 6; ++i) n += part_size("S-" + std::to_string(i)) > 0 ? 1 : 0;
      return n;
    };
    EXPECT_TRUE(co_await eventually([&] { return begun() == 4; }));
    {
      boost::asio::steady_timer t(ex, 300ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(begun(), 4);
    // One of the four ends (whole, waiting for its file_done): a fifth begins.
    for (int i = 0; i < 6; ++i) {
      // Which four got in is not fixed, so the first item with bytes is picked instead of a fixed
      // index. The loop must stop after one, or more places would come free.
      if (part_size("S-" + std::to_string(i)) > 0) {
        resume[static_cast<std::size_t>(i)].notify_one();
        break;
      }
    }
    // The finished file keeps its part while it waits for its file_done, so it still counts: 4
    // becomes 5 when the next stream takes its place.
    EXPECT_TRUE(co_await eventually([&] { return begun() == 5; }));
    {
      boost::asio::steady_timer t(ex, 300ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(begun(), 5);  // the sixth waits for the next to end
    for (auto& s : senders) s.abort();
    stop.notify_one();
    (void)co_await acceptor.join();
    conn.close(0, {});
  });
}

// Sends two headers that pause midway: H-0 goes on after 59,999 ms and is received, H-1 stays
// silent until 60,000 ms and is reset.
TEST_F(Receive, AHeaderSilentForSixtySecondsIsResetAndLogged) {
  auto shared = std::shared_ptr<Shared>(session().release());
  shared->phone = phone;
  run([&]() -> qa::asio::awaitable<void> {
    auto [conn, dialled] = co_await connect();
    auto [tx, rx] = qa::mpsc::channel<FileOutcome>(1024);
    qa::Notify stop, never, go_on;
    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = qa::spawn(ex, accept_files(conn, shared, tx, stop, qa::RwLock{}));
    // A header with a pause just under the limit is read.
    ph::FileToSend slow;
    slow.item_id = "H-0";
    slow.path = file_of("h0.jpg", std::string(5000, 'g'));
    ph::Faults trickle;
    trickle.pause_in_header = true;
    trickle.resume = go_on;
    auto first = qa::spawn(ex, ph::send_file(dialled, slow, trickle));
    // The handler must be at work on the stream before the clock jumps, or the jump would not
    // count as silence.
    EXPECT_TRUE(co_await eventually([&] { return shared->receiving_now.load() == 1; }));
    clock->advance(59999ms);
    go_on.notify_one();
    EXPECT_TRUE(co_await eventually([&] { return part_size("H-0") == 5000; }));
    // The count must be back at 0 before the second sender starts, or the wait for 1 further down
    // could be met by the first stream.
    EXPECT_TRUE(co_await eventually([&] { return shared->receiving_now.load() == 0; }));
    (void)co_await first.join();
    ph::FileToSend f;
    f.item_id = "H-1";
    f.path = file_of("h.jpg", std::string(5000, 'h'));
    ph::Faults pause;
    pause.pause_in_header = true;
    // Nobody notifies this one, so the header stays unfinished until the computer gives up.
    pause.resume = never;
    auto sender = qa::spawn(ex, ph::send_file(dialled, f, pause));
    EXPECT_TRUE(co_await eventually([&] { return shared->receiving_now.load() == 1; }));
    {
      // receiving_now tells that a handler has begun, not that it is already waiting for the rest
      // of the header. The pause gives it real time to get there.
      boost::asio::steady_timer t(ex, 200ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    clock->advance(59999ms);
    {
      boost::asio::steady_timer t(ex, 200ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_TRUE(logged("a file stream moved no byte in its header and was reset").empty());
    // 59,999 ms and this one make the full 60 seconds.
    clock->advance(1ms);
    EXPECT_TRUE(co_await eventually([&] { return shared->receiving_now.load() == 0; }));
    const auto lines = logged("a file stream moved no byte in its header and was reset");
    EXPECT_EQ(lines.size(), 1u);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].fields.at("silent_s"), "60");
    }
    // No outcome is sent, as the header that names the item never came whole.
    EXPECT_FALSE(rx.try_recv().has_value());
    // The phone, still pausing in its header, is told to stop sending.
    EXPECT_EQ(stop_code(co_await sender.join()), std::optional<std::uint64_t>(8));
    stop.notify_one();
    (void)co_await acceptor.join();
    conn.close(0, {});
  });
}

TEST_F(Receive, ABodyOfFiveSecondsIsSlowAndOneMillisecondLessIsNot) {
  auto shared = std::shared_ptr<Shared>(session().release());
  shared->phone = phone;
  run([&]() -> qa::asio::awaitable<void> {
    auto [conn, dialled] = co_await connect();
    auto [tx, rx] = qa::mpsc::channel<FileOutcome>(1024);
    qa::Notify stop;
    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = qa::spawn(ex, accept_files(conn, shared, tx, stop, qa::RwLock{}));
    // The limit is inclusive here too. The third value is both the number of log lines expected
    // and the index of the round.
    for (const auto& [item, ms, logs] : {std::tuple{"T-1", 4999, 0}, std::tuple{"T-2", 5000, 1}}) {
      // Lines of the round before must not count in this one.
      qor_testkit::LogCapture::get().clear();
      qa::Notify resume;
      ph::FileToSend f;
      f.item_id = item;
      f.path = file_of(std::string(item) + ".mov", std::string(200000, 't'));
      ph::Faults stall;
      stall.stall_after = 100000;
      stall.resume = resume;
      auto sender = qa::spawn(ex, ph::send_file(dialled, f, stall));
      // Halfway through, with the sender paused, the session's clock is moved. It stands still
      // otherwise, so the body takes exactly 4999 or 5000 ms by that clock.
      EXPECT_TRUE(co_await eventually([&] { return part_size(item) == 100000; }));
      clock->advance(std::chrono::milliseconds(ms));
      resume.notify_one();
      EXPECT_TRUE(co_await eventually([&] { return part_size(item) == 200000; }));
      EXPECT_TRUE(co_await eventually([&] {
        auto l = shared->pending_mu.try_lock();
        // No file_done comes in this test, so the bodies pile up: one entry after the first round,
        // two after the second. Once the entry is there, the body has been handled to its end.
        return l && shared->pending.size() == static_cast<std::size_t>(logs + 1);
      }));
      const auto lines = logged("a file was slow to arrive");
      EXPECT_EQ(static_cast<int>(lines.size()), logs) << item;
      if (!lines.empty()) {
        // 200,000 bytes in 5 seconds are 40,000 bytes each second.
        EXPECT_EQ(lines[0].fields.at("bytes_per_s"), "40000");
      }
      (void)co_await sender.join();
    }
    stop.notify_one();
    (void)co_await acceptor.join();
    conn.close(0, {});
  });
}

// Shows both effects of a refusal on a running stream: an outcome for the session, and a stop code
// for the phone that is still sending.
TEST_F(Receive, ACarrySessionStopsAPreviewStreamWithFeatureMissing) {
  auto shared = std::shared_ptr<Shared>(session(true).release());
  shared->phone = phone;
  run([&]() -> qa::asio::awaitable<void> {
    auto [conn, dialled] = co_await connect();
    auto [tx, rx] = qa::mpsc::channel<FileOutcome>(1024);
    qa::Notify stop;
    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = qa::spawn(ex, accept_files(conn, shared, tx, stop, qa::RwLock{}));
    ph::FileToSend f;
    f.item_id = "P-1";
    f.part = msg::part_kind::preview_1600;
    f.photo_hash = qor_record::crypto::blake3_256("photo");
    // 4 MiB, far more than the 1,000 bytes sent before the stall, so the stream cannot have ended
    // by itself.
    f.path = file_of("p.jpg", std::string(4 << 20, 'p'));
    ph::Faults stall;
    stall.stall_after = 1000;  // still sending when the stop comes
    auto sender = qa::spawn(ex, ph::send_file(dialled, f, stall));
    auto out = co_await rx.recv();
    const auto* r = out ? std::get_if<FileOutcome::Refused>(&out->value) : nullptr;
    EXPECT_TRUE(r != nullptr);
    if (r) {
      EXPECT_EQ(r->code, ErrorCode::feature_missing);
      EXPECT_EQ(r->retry, 3u);
      // The outcome names the refused part, so the refusal is of the preview and not of the
      // photo's own file.
      EXPECT_EQ(r->part, 2u);
    }
    // The phone, stalled inside the preview's body, is told to stop sending.
    EXPECT_EQ(stop_code(co_await sender.join()), std::optional<std::uint64_t>(4));
    stop.notify_one();
    (void)co_await acceptor.join();
    conn.close(0, {});
  });
}

// A header frame written by hand: a length, then the map (padded to make
// the body exactly `body_size` bytes when given).
qa::asio::awaitable<std::optional<qor_quic::SendStream>> raw_header(
    qor_quic::Connection& conn, qor_cbor::Map map, std::optional<std::size_t> body_size,
    std::optional<std::uint32_t> length) {
  qor_cbor::Bytes body = qor_cbor::Value(map).encode();
  // Adds an extra entry of growing length until the encoded map has the size asked for. A CBOR
  // length field itself grows with its value (at 24 and 256 bytes, for example), so the padding is
  // found by trying, not by subtracting. After 5,000 tries the last size is kept.
  for (std::size_t pad = 0; body_size && body.size() != *body_size && pad < 5000; ++pad) {
    body = qor_cbor::Value(qor_cbor::Map(map).with(99, qor_cbor::Bytes(pad, 0))).encode();
  }
  // A length given by the caller goes into the frame as it is, even if it does not match the bytes
  // that follow.
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
  // The length is four bytes, highest first: 4,096 becomes 00 00 10 00.
  qor_cbor::Bytes frame{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  frame.insert(frame.end(), body.begin(), body.end());
  auto s = co_await conn.open_uni();
  if (!s) co_return std::nullopt;
  if (!co_await s->write_all(frame)) co_return std::nullopt;
  // The stream is handed back unfinished, so the caller can still write a body or end it.
  co_return std::move(*s);
}

TEST_F(Receive, HeaderFramesUpToTheirLimitAndNoMore) {
  auto shared = std::shared_ptr<Shared>(session().release());
  shared->phone = phone;
  run([&]() -> qa::asio::awaitable<void> {
    auto [conn, dialled] = co_await connect();
    auto [tx, rx] = qa::mpsc::channel<FileOutcome>(1024);
    qa::Notify stop;
    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = qa::spawn(ex, accept_files(conn, shared, tx, stop, qa::RwLock{}));
    auto header = [](std::string item, std::uint64_t size) {
      return msg::FileHeader{std::move(item), 1, 0, size, std::nullopt}.to_map();
    };
    // 4,096 bytes: read, and the item never offered gets a plain sidecar.
    auto at_limit = co_await raw_header(dialled, header("F-4096", 10), 4096, std::nullopt);
    EXPECT_TRUE(at_limit.has_value());
    if (at_limit) {
      (void)co_await at_limit->write_all(qor_cbor::Bytes(5, 'x'));
      (void)at_limit->finish();
    }
    // Five of the ten announced bytes came before the stream ended, so the part stays short and no
    // outcome is told.
    EXPECT_TRUE(co_await eventually([&] { return part_size("F-4096") == 5; }));
    const auto meta = qor_library::incoming::Incoming::read_meta(
        lib->incoming().paths(phone, qor_library::incoming::item_transfer_id(1, "F-4096")).second);
    EXPECT_TRUE(meta.has_value());
    if (meta) {
      EXPECT_EQ(meta->file_name, "Unnamed");
      EXPECT_FALSE(meta->capture.has_value());
      EXPECT_EQ(meta->purpose, "backup");
    }
    // 4,097 bytes, a length of 0: the stream ends, nothing is told.
    auto over = co_await raw_header(dialled, header("F-4097", 10), 4097, std::nullopt);
    // The length says 0 although the map's bytes follow, so the frame is refused for its length
    // alone.
    auto empty = co_await raw_header(dialled, header("F-0", 10), std::nullopt, 0);
    // A stream that ends before its first byte.
    auto nothing = co_await dialled.open_uni();
    EXPECT_TRUE(nothing && nothing->finish().has_value());
    // Announcing 2^64 - 1 bytes: the guard refuses the room, nothing is written.
    auto huge = co_await raw_header(dialled, header("F-huge", ~std::uint64_t{0}), std::nullopt,
                                    std::nullopt);
    // Of all the streams in this test only the huge one may produce an outcome, so the first one
    // received has to be its refusal.
    auto out = co_await rx.recv();
    const auto* r = out ? std::get_if<FileOutcome::Refused>(&out->value) : nullptr;
    EXPECT_TRUE(r != nullptr);
    if (r) {
      EXPECT_EQ(r->item_id, "F-huge");
      EXPECT_EQ(r->code, ErrorCode::disk_full);
      EXPECT_EQ(r->retry, 2u);
    }
    // The other streams may end later than the refusal arrives; the checks for nothing more are
    // valid only once none is being read.
    EXPECT_TRUE(co_await eventually([&] { return shared->receiving_now.load() == 0; }));
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_EQ(part_size("F-4097"), 0u);
    EXPECT_EQ(part_size("F-0"), 0u);
    EXPECT_EQ(part_size("F-huge"), 0u);
    stop.notify_one();
    (void)co_await acceptor.join();
    conn.close(0, {});
  });
}

// Four parts are left on disk first, then each is met by a stream with another offset: equal to
// the part's length, 0, in between, and equal to the file's size.
TEST_F(Receive, AStreamResumesAPartOnlyFromWhereItStopped) {
  auto shared = std::shared_ptr<Shared>(session().release());
  shared->phone = phone;
  const std::uint64_t size = 1'500'000;
  const std::string bytes(size, 'r');
  // Parts of 1,000,000 bytes (and one whole) that earlier streams left.
  auto leave = [&](const std::string& item, std::uint64_t n) {
    // The header announces the full size even though fewer bytes are written, as an interrupted
    // stream would have left it. No lock is needed, since no acceptor runs yet.
    auto t = begin_part(*shared, msg::FileHeader{item, 1, 0, size, std::nullopt});
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->write(std::string_view(bytes).substr(0, n)).has_value());
  };
  leave("R-go-on", 1'000'000);
  leave("R-anew", 1'000'000);
  leave("R-wrong", 1'000'000);
  leave("R-whole", size);
  run([&]() -> qa::asio::awaitable<void> {
    auto [conn, dialled] = co_await connect();
    auto [tx, rx] = qa::mpsc::channel<FileOutcome>(1024);
    qa::Notify stop;
    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = qa::spawn(ex, accept_files(conn, shared, tx, stop, qa::RwLock{}));
    const auto path = file_of("r.mov", bytes);
    auto send = [&](std::string item, std::uint64_t offset) {
      ph::FileToSend f;
      f.path = path;
      f.item_id = std::move(item);
      f.offset = offset;
      return f;
    };
    // Tells only that some entry exists for the item. No file_done comes in this test, so it can
    // only be a whole body.
    auto waiting = [&](const std::string& item) {
      auto l = shared->pending_mu.try_lock();
      return l && shared->pending.contains(qor_library::incoming::item_transfer_id(1, item));
    };

    // Continues at 1,000,000, holding room only for the rest.
    qa::Notify resume;
    ph::Faults stall;
    // One byte is let through, so the part grows to 1,000,001 and the reservation can be read
    // while the stream is held still.
    stall.stall_after = 1;
    stall.resume = resume;
    auto go_on = qa::spawn(ex, ph::send_file(dialled, send("R-go-on", 1'000'000), stall));
    EXPECT_TRUE(co_await eventually([&] { return part_size("R-go-on") == 1'000'001; }));
    const auto held = lib->disk_guard().reserved();
    EXPECT_LE(held, size - 1'000'000);
    // The rest is 500,000 bytes, so between 434,464 and 500,000 must be held. Room for the whole
    // file, 1,500,000, would break the upper bound; the lower one allows for what has been written
    // or is no longer held.
    EXPECT_GE(held, size - 1'000'000 - 65536);
    resume.notify_one();
    EXPECT_TRUE(co_await eventually([&] { return waiting("R-go-on"); }));
    EXPECT_EQ(part_size("R-go-on"), size);

    // Offset 0 starts anew.
    (void)co_await ph::send_file(dialled, send("R-anew", 0));
    EXPECT_TRUE(co_await eventually([&] { return waiting("R-anew"); }));
    // Exactly 1,500,000: had the old 1,000,000 bytes been kept and the body appended, the part
    // would be longer.
    EXPECT_EQ(part_size("R-anew"), size);

    // An offset that matches nothing: refused, the part discarded.
    (void)co_await ph::send_file(dialled, send("R-wrong", 500'000));
    auto out = co_await rx.recv();
    const auto* r = out ? std::get_if<FileOutcome::Refused>(&out->value) : nullptr;
    EXPECT_TRUE(r != nullptr);
    if (r) {
      EXPECT_EQ(r->code, ErrorCode::io_error);
      EXPECT_EQ(r->retry, 2u);
    }
    EXPECT_EQ(part_size("R-wrong"), 0u);

    // Offset = size: no room asked, complete without a body byte.
    (void)co_await ph::send_file(dialled, send("R-whole", size));
    EXPECT_TRUE(co_await eventually([&] { return waiting("R-whole"); }));
    // The first stream has ended by now as well, so its room must have been given back too.
    EXPECT_EQ(lib->disk_guard().reserved(), 0u);

    (void)co_await go_on.join();
    stop.notify_one();
    (void)co_await acceptor.join();
    conn.close(0, {});
  });
}

// Stops the acceptor while four senders hang in mid-body, then compares what is on disk with the
// originals byte by byte.
TEST_F(Receive, StoppingMidTransferWaitsForTheWritersAndKeepsEachPrefix) {
  auto shared = std::shared_ptr<Shared>(session().release());
  shared->phone = phone;
  std::vector<fs::path> originals;
  run([&]() -> qa::asio::awaitable<void> {
    auto [conn, dialled] = co_await connect();
    auto [tx, rx] = qa::mpsc::channel<FileOutcome>(1024);
    qa::Notify stop;
    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = qa::spawn(ex, accept_files(conn, shared, tx, stop, qa::RwLock{}));
    std::vector<qa::JoinHandle<std::expected<ph::Sent, qor_quic::Error>>> senders;
    for (int i = 0; i < 4; ++i) {
      ph::FileToSend f;
      f.item_id = "M-" + std::to_string(i);
      std::string content(300000, 0);
      // Neighbouring bytes differ by 7 and each file starts at its own value (file 1 begins 1, 8,
      // 15), so lost bytes or bytes of another file would show in the comparison.
      for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>(k * 7 + i);
      f.path = file_of(f.item_id + ".mov", content);
      originals.push_back(f.path);
      ph::Faults stall;
      stall.stall_after = 50000;
      senders.push_back(qa::spawn(ex, ph::send_file(dialled, f, stall)));
    }
    EXPECT_TRUE(co_await eventually([&] {
      for (int i = 0; i < 4; ++i) {
        if (part_size("M-" + std::to_string(i)) != 50000) return false;
      }
      return true;
    }));
    stop.notify_one();
    (void)co_await acceptor.join();
    // Once the acceptor is joined no disk job may be left, or a writer could still change a part
    // after the session has ended.
    EXPECT_EQ(shared->disk_jobs.count(), 0u);
    EXPECT_EQ(shared->receiving_now.load(), 0u);
    for (auto& s : senders) s.abort();
    conn.close(0, {});
  });
  for (int i = 0; i < 4; ++i) {
    const auto [part, sidecar] = lib->incoming().paths(
        phone, qor_library::incoming::item_transfer_id(1, "M-" + std::to_string(i)));
    const auto cmp =
        qor_testkit::run_command("cmp -n 50000 '" + part.string() + "' '" +
                                 originals[static_cast<std::size_t>(i)].string() + "'");
    EXPECT_EQ(cmp.status, 0) << cmp.out;
    // The sidecar must still be readable beside the part.
    EXPECT_TRUE(qor_library::incoming::Incoming::read_meta(sidecar).has_value());
  }
}

// Free space as the test sets it.
class DialSpace final : public qor_library::diskguard::SpaceSource {
 public:
  std::string debug() const override { return "dial"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    // The first figure stays at 4 TiB; only the second follows the dial.
    return qor_library::diskguard::Space{std::uint64_t{4} << 40, available.load()};
  }
  // Begins at 2 TiB. Atomic, so the test can turn it while work on another thread may be asking
  // for the space.
  mutable std::atomic<std::uint64_t> available{std::uint64_t{2} << 40};
};

TEST_F(Receive, FreeSpaceThatFallsMidBodyRefusesTheFileAndKeepsWhatCame) {
  auto dial = std::make_shared<DialSpace>();
  // The fixture's library is closed before one is opened with the dial. The session is made after
  // that, so that it belongs to the new library.
  lib.reset();
  auto c = config();
  c.space = dial;
  auto opened = open(c);
  ASSERT_TRUE(opened.has_value());
  lib.emplace(std::move(opened->library));
  auto shared = std::shared_ptr<Shared>(session().release());
  shared->phone = phone;
  run([&]() -> qa::asio::awaitable<void> {
    auto [conn, dialled] = co_await connect();
    auto [tx, rx] = qa::mpsc::channel<FileOutcome>(1024);
    qa::Notify stop, resume;
    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = qa::spawn(ex, accept_files(conn, shared, tx, stop, qa::RwLock{}));
    ph::FileToSend f;
    f.item_id = "D-1";
    f.path = file_of("d.mov", std::string(300000, 'd'));
    ph::Faults stall;
    stall.stall_after = 100000;
    stall.resume = resume;
    auto sender = qa::spawn(ex, ph::send_file(dialled, f, stall));
    EXPECT_TRUE(co_await eventually([&] { return part_size("D-1") == 100000; }));
    dial->available = 0;
    // Ten seconds are well below the stall limit of sixty, so the refusal that follows cannot be a
    // timeout.
    clock->advance(10s);
    resume.notify_one();
    auto out = co_await rx.recv();
    const auto* r = out ? std::get_if<FileOutcome::Refused>(&out->value) : nullptr;
    EXPECT_TRUE(r != nullptr);
    if (r) {
      EXPECT_EQ(r->code, ErrorCode::disk_full);
      EXPECT_EQ(r->retry, 2u);
    }
    // What had come before stays. A little more may be written before the lack of space is
    // noticed, but never the whole file.
    EXPECT_GE(part_size("D-1"), 100000u);
    EXPECT_LT(part_size("D-1"), 300000u);
    sender.abort();
    stop.notify_one();
    (void)co_await acceptor.join();
    conn.close(0, {});
  });
}

// Sends five files over one connection at the same time and matches each outcome with its file by
// item id, since they may end in any order.
TEST_F(Receive, RealPhotosAndVideosSentAtOnceAreStoredAsB3sumHashesThem) {
  const fs::path fixtures = dir.path() / "fixtures";
  const fs::path script =
      fs::path(qor_testing::source_dir() + "/core/transfer/backup/tests/data") / "make_fixtures.sh";
  const auto made =
      qor_testkit::run_command("sh '" + script.string() + "' '" + fixtures.string() + "'");
  ASSERT_EQ(made.status, 0) << made.err;
  auto shared = std::shared_ptr<Shared>(session().release());
  shared->phone = phone;
  const std::vector<std::string> names = {"photo.jpg", "photo.heic", "clip.mp4", "large.mp4",
                                          "empty.jpg"};
  std::map<std::string, std::string> b3;
  for (const auto& n : names) {
    const auto r = qor_testkit::run_command("b3sum --no-names '" + (fixtures / n).string() + "'");
    ASSERT_EQ(r.status, 0);
    b3[n] = r.out.substr(0, 64);
  }
  // The phone offered them first, so their names and formats are known.
  std::vector<msg::ManifestItem> offered;
  for (const auto& n : names) {
    // The format is the extension without its dot, and the videos are marked 2 where the photos
    // have 1.
    auto it = item(n, fs::path(n).extension().string().substr(1), n.ends_with(".mp4") ? 2 : 1,
                   fs::file_size(fixtures / n));
    it.file_name = n;
    offered.push_back(it);
  }
  (void)decide_page(*shared, offered);
  // Kept outside the coroutine, so the checks after run() can use ASSERT and leave the test.
  std::map<std::string, FileOutcome> outcomes;
  run([&]() -> qa::asio::awaitable<void> {
    auto [conn, dialled] = co_await connect();
    auto [tx, rx] = qa::mpsc::channel<FileOutcome>(1024);
    qa::Notify stop;
    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = qa::spawn(ex, accept_files(conn, shared, tx, stop, qa::RwLock{}));
    std::vector<qa::JoinHandle<std::expected<ph::Sent, qor_quic::Error>>> senders;
    for (const auto& n : names) {
      ph::FileToSend f;
      f.path = fixtures / n;
      f.item_id = n;
      // Entered before the sender starts, so no body has to wait for its file_done.
      shared->pending.emplace(qor_library::incoming::item_transfer_id(1, n),
                              Pending{Pending::DoneWaiting{ph::file_done(f)}});
      senders.push_back(qa::spawn(ex, ph::send_file(dialled, f)));
    }
    // One outcome is awaited for each file, so the empty file must produce one too, although its
    // kind is not checked.
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto out = co_await rx.recv();
      if (!out) break;
      std::string id;
      // The id is copied out before the outcome is moved into the map.
      if (const auto* st = std::get_if<FileOutcome::Stored>(&out->value)) id = st->item_id;
      if (const auto* r = std::get_if<FileOutcome::Refused>(&out->value)) id = r->item_id;
      outcomes.emplace(id, std::move(*out));
    }
    stop.notify_one();
    (void)co_await acceptor.join();
    conn.close(0, {});
  });
  for (const auto& n : names) {
    if (n == "empty.jpg") continue;  // an empty file is no photo
    ASSERT_TRUE(outcomes.contains(n)) << n;
    const auto* st = std::get_if<FileOutcome::Stored>(&outcomes.at(n).value);
    ASSERT_NE(st, nullptr) << n;
    EXPECT_EQ(qor_record::ids::hex(st->hash.bytes), b3[n]) << n;
    // The photo must also be found in the library under that hash, not just be reported as stored.
    EXPECT_TRUE(photo(st->hash).has_value()) << n;
  }
}

}  // namespace
}  // namespace computer_test
