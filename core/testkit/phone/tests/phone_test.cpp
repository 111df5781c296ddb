// The tests' phone against a plain endpoint that takes "qor/backup/1": what
// arrives on each file stream is what a phone sends, faults included.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "qor/net/frame/frame.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/phone/phone.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "quic_support.hpp"

namespace qor_testkit::phone {
namespace {

using namespace qor_quic;
using namespace qor_quic::testing;
namespace msg = qor_transfer::msg;

// What receive() gathers from one stream. An empty header means that no first frame could be read,
// and then body and reset keep their defaults and tell nothing.
struct Received {
  std::optional<qor_cbor::Map> header;
  std::vector<std::uint8_t> body;
  // Tells a failed read from a clean end; the bytes that arrived before the failure stay in body.
  bool reset = false;
};

// Takes the stream by value so that the coroutine's frame owns it across every suspension. One
// frame of at most 4096 bytes is read as the header, and all that follows is taken as raw body.
Task<Received> receive(RecvStream recv) {
  Received r;
  auto head = co_await qor_net::frame::read_frame(recv, 4096);
  // Two layers to check: the read may fail, or succeed without giving a frame.
  if (!head || !*head) co_return r;
  r.header = std::move(**head);
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n) {
      r.reset = true;
      co_return r;
    }
    // A read that succeeds without a count is the end of the stream, the only way out that leaves
    // reset false after a header.
    if (!*n) co_return r;
    // The buffer is reused for each read, so only its first **n bytes belong to this one.
    r.body.insert(r.body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
  }
}

class PhoneTest : public QuicFixture {
 protected:
  TempDir dir{"qor-phone"};
};

TEST_F(PhoneTest, FileStreamsCarryTheHeaderThenTheBytesAndTheirFaults) {
  const auto file = dir.path() / "IMG_0001.HEIC";
  const auto bytes = pattern(200000, 9);
  write_file(file, std::string(bytes.begin(), bytes.end()));

  // One send and what must arrive: body_from is the place in the file where the expected bytes
  // start, body_size how many bytes the stream carries after its header.
  struct Case {
    const char* what;
    FileToSend send;
    Faults faults;
    std::size_t body_from;
    std::size_t body_size;
    bool reset;
  };
  auto send = [&](std::uint64_t offset) {
    FileToSend f;
    f.path = file;
    f.item_id = "IMG-1";
    f.offset = offset;
    return f;
  };
  // Starts from default faults and lets the caller's lambda change some, so a case names only what
  // differs from a plain send.
  auto faults = [](auto set) {
    Faults f;
    set(f);
    return f;
  };
  // The pausing cases keep a copy in their faults while the loop notifies through another, so the
  // test relies on copies sharing one signal.
  qor_async::Notify resume;
  std::vector<Case> cases;
  cases.push_back({"whole", send(0), Faults{}, 0, 200000, false});
  // 200000 - 150000 leaves 50000 bytes, while the header still tells the whole size of 200000.
  cases.push_back({"from an offset", send(150000), Faults{}, 150000, 50000, false});
  cases.push_back(
      {"one byte more", send(0), faults([](Faults& f) { f.body_delta = 1; }), 0, 200001, false});
  cases.push_back(
      {"one byte short", send(0), faults([](Faults& f) { f.body_delta = -1; }), 0, 199999, false});
  // The header promises 200000 bytes, but the stream breaks off after 1000 and must end in a
  // reset, not in a clean end.
  cases.push_back({"cut", send(0), faults([](Faults& f) { f.cut_after = 1000; }), 0, 1000, true});
  cases.push_back(
      {"another type", send(0), faults([](Faults& f) { f.first_type = 24; }), 0, 200000, false});
  cases.push_back({"paused header", send(0), faults([&](Faults& f) {
                     f.pause_in_header = true;
                     f.resume = resume;
                   }),
                   0, 200000, false});
  cases.push_back({"stalled body", send(0), faults([&](Faults& f) {
                     f.stall_after = 70000;
                     f.resume = resume;
                   }),
                   0, 200000, false});

  run([&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto computer = bind(config(1, {std::string(kBackupAlpn)}));
    auto phone = Phone::make(ioc.get_executor(), key(2), clock);
    CO_ASSERT_TRUE(phone.has_value());
    // Accepting and dialling wait for each other, so both must be under way at once; && resumes
    // when the two are complete.
    auto [in, dialled] =
        co_await (computer.accept() && phone->dial(computer.id(), computer.local_addrs()));
    CO_ASSERT_TRUE(in.has_value() && dialled.has_value());
    auto accepted = co_await in->handshake();
    CO_ASSERT_OK(accepted);
    EXPECT_EQ(accepted->peer, phone->id());
    auto conn = accepted->connection;
    for (Case& c : cases) {
      auto ex = co_await boost::asio::this_coro::executor;
      // The sender runs as its own task because the loop has to accept and read the stream while
      // send_file is still writing or paused.
      auto sender = qor_async::spawn(ex, send_file(*dialled, c.send, c.faults));
      auto recv = co_await conn.accept_uni();
      CO_ASSERT_OK(recv);
      if (c.faults.resume) {
        // Half a header is no frame yet, a stalled body no end: the rest
        // comes after the resume.
        qor_async::spawn(ex,
                         [](qor_async::Notify n) -> Task<void> {
                           // The signal comes in as a parameter, not a capture: a parameter is
                           // copied into the coroutine's frame, while captures would go with the
                           // temporary lambda before the detached task is done.
                           n.notify_one();
                           co_return;
                         }(resume))
            .detach();
      }
      auto got = co_await receive(std::move(*recv));
      CO_ASSERT_TRUE(got.header.has_value());
      // Key 0 of the header map holds the message type. The "another type" case expects 24 here,
      // and the other fields must still parse below.
      EXPECT_EQ(got.header->get_uint(0), c.faults.first_type.value_or(msg::kind::file_header))
          << c.what;
      auto h = msg::FileHeader::from_map(*got.header);
      CO_ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->size, 200000u) << c.what;
      EXPECT_EQ(h->offset, c.send.offset) << c.what;
      EXPECT_EQ(h->item_id, "IMG-1");
      EXPECT_EQ(got.reset, c.reset) << c.what;
      EXPECT_EQ(got.body.size(), c.body_size) << c.what;
      // Must stop the case on a wrong size: std::equal below trusts the length and would read past
      // the end of a shorter body.
      CO_ASSERT_TRUE(got.body.size() == c.body_size);
      // Compares only bytes that the file has. For "one byte more" this is min(200001, 200000 - 0)
      // = 200000, so the extra byte is counted but its value is left open; from offset 150000 it
      // is min(50000, 50000).
      const std::size_t same = std::min(c.body_size, bytes.size() - c.body_from);
      EXPECT_TRUE(std::equal(got.body.begin(), got.body.begin() + static_cast<std::ptrdiff_t>(same),
                             bytes.begin() + static_cast<std::ptrdiff_t>(c.body_from)))
          << c.what;
      auto s = co_await sender.join();
      EXPECT_TRUE(s.has_value()) << c.what;
    }
    conn.close(0, {});
  });
}

TEST_F(PhoneTest, APausedPhoneHearsTheComputerStopTheStream) {
  const auto file = dir.path() / "IMG_0002.JPG";
  const auto bytes = pattern(200000, 5);
  write_file(file, std::string(bytes.begin(), bytes.end()));
  struct Case {
    const char* what;
    Faults faults;
    // The application code given to stop(), which the sender must find again in its error.
    std::uint64_t code;
  };
  Faults in_header, in_body;
  in_header.pause_in_header = true;
  in_body.stall_after = 70000;
  // Each case has its own code, so the second cannot pass with the error of the first. Both run on
  // one connection, which must outlive a stopped stream.
  const std::vector<Case> cases = {{"inside the header", in_header, 8},
                                   {"inside the body", in_body, 4}};

  run([&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto computer = bind(config(1, {std::string(kBackupAlpn)}));
    auto phone = Phone::make(ioc.get_executor(), key(2), clock);
    CO_ASSERT_TRUE(phone.has_value());
    auto [in, dialled] =
        co_await (computer.accept() && phone->dial(computer.id(), computer.local_addrs()));
    CO_ASSERT_TRUE(in.has_value() && dialled.has_value());
    auto accepted = co_await in->handshake();
    CO_ASSERT_OK(accepted);
    auto conn = accepted->connection;
    for (const Case& c : cases) {
      auto ex = co_await boost::asio::this_coro::executor;
      FileToSend f;
      f.path = file;
      f.item_id = "IMG-2";
      // Without a resume the pause would last for ever; the stop ends it.
      auto sender = qor_async::spawn(ex, send_file(*dialled, f, c.faults));
      // A QUIC stream shows at the peer only once something was sent on it, so the sender has
      // begun by the time this returns.
      auto recv = co_await conn.accept_uni();
      CO_ASSERT_OK(recv);
      CO_ASSERT_OK(recv->stop(c.code));
      auto s = co_await sender.join();
      // The outer result is that of the task, the inner one that of send_file: the task must end
      // normally and carry the failure inside.
      CO_ASSERT_TRUE(s.has_value());
      EXPECT_FALSE(s->has_value()) << c.what;
      // EXPECT_FALSE does not leave the test, so the error is read only where there is one.
      if (!s->has_value()) {
        EXPECT_EQ(s->error().kind(), ErrorKind::stream_stopped) << c.what;
        EXPECT_EQ(s->error().app_code(), std::optional<std::uint64_t>(c.code)) << c.what;
      }
    }
    conn.close(0, {});
  });
}

TEST_F(PhoneTest, FileDoneTellsTheFileAsB3sumHashesIt) {
  const auto file = dir.path() / "clip.mp4";
  const auto bytes = pattern(70000, 4);
  write_file(file, std::string(bytes.begin(), bytes.end()));
  FileToSend clip;
  clip.path = file;
  clip.item_id = "VID-1";
  const auto done = file_done(clip);
  EXPECT_EQ(done.size, 70000u);
  EXPECT_EQ(done.item_id, "VID-1");
  // With --no-names b3sum prints the hash alone: 64 hex digits for 32 bytes, then a line break
  // that substr drops below.
  const auto b3 = run_command("b3sum --no-names '" + file.string() + "'");
  ASSERT_EQ(b3.status, 0);
  EXPECT_EQ(b3.out.substr(0, 64), qor_record::ids::hex(done.hash.bytes));
  // The second argument makes file_done give a hash that does not match the file.
  EXPECT_NE(file_done(clip, true).hash, done.hash);
}

}  // namespace
}  // namespace qor_testkit::phone
