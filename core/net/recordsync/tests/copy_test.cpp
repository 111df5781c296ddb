// The whole-record copy against a scripted sender: a port that hands out
// the maps of a script, in order, and keeps what the copy sends.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <string>
#include <vector>

#include "qor/async/task.hpp"
#include "qor/net/recordsync/copy.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_net::recordsync {
namespace {

namespace asio = qor_async::asio;
using codes::ErrorCode;
using qor_cbor::Map;
using namespace std::chrono_literals;

// One byte repeated through the whole id keeps the ids of a test distinct and their order easy to
// see: 0x0a before 0x0b before 0x0c.
DeviceId dev(std::uint8_t b) {
  DeviceId d;
  d.bytes.fill(b);
  return d;
}

// Plays the script; once it is used up, the stream ends (`ends`) or the
// wait runs out.
class ScriptPort final : public MessagePort {
 public:
  std::deque<Map> script;
  bool ends = false;
  std::vector<Map> sent;
  std::vector<std::string> waited_for;  // the `what` of each receive
  std::vector<std::chrono::nanoseconds> limits;

  const DeviceId& peer() const override { return peer_; }
  asio::awaitable<std::expected<void, NetError>> send(const Map& m) override {
    sent.push_back(m);
    co_return std::expected<void, NetError>{};
  }
  // Noted under the name "recv", so a receive without a time limit would show up when a test
  // compares waited_for.
  asio::awaitable<Received> recv() override { co_return next("recv"); }
  asio::awaitable<Received> recv_within(std::chrono::nanoseconds limit,
                                        std::string_view what) override {
    limits.push_back(limit);
    co_return next(what);
  }
  asio::awaitable<std::expected<void, NetError>> send_error(ErrorCode,
                                                            std::optional<std::uint64_t>) override {
    co_return std::expected<void, NetError>{};
  }
  asio::awaitable<void> close(ErrorCode) override { co_return; }
  asio::awaitable<void> fail(ErrorCode) override { co_return; }

 private:
  Received next(std::string_view what) {
    // Noted before the script is looked at, so a wait that brings nothing is on the list as well.
    waited_for.emplace_back(what);
    if (script.empty()) {
      if (ends) return Received{std::nullopt};
      return std::unexpected(NetError::no_answer(std::string(what)));
    }
    Map m = std::move(script.front());
    script.pop_front();
    return Received{std::move(m)};
  }
  DeviceId peer_ = dev(0x42);
};

msg::Summary summary(std::vector<std::pair<DeviceId, std::uint64_t>> counts) {
  std::vector<msg::SummaryLog> logs;
  // The heads are left value-initialised; the summaries of these tests differ by log and count
  // alone.
  for (const auto& [log, n] : counts) logs.push_back({log, n, {}});
  return msg::Summary::make(std::move(logs), msg::Summary::kind_all_logs);
}

Map entries(const DeviceId& log, std::vector<std::vector<std::uint8_t>> e, bool more = false) {
  msg::Entries m;
  m.log = log;
  m.entries = std::move(e);
  m.more = more;
  return m.to_map();
}

std::vector<std::uint8_t> b(std::size_t n, std::uint8_t v = 0xab) {
  return std::vector<std::uint8_t>(n, v);
}

struct CopyTest : ::testing::Test {
  asio::io_context ioc;
  ScriptPort port;
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::");
  const DeviceId a = dev(0x0a), b_log = dev(0x0b), c = dev(0x0c), x = dev(0x77);

  // The capture comes by reference from get(), so it is emptied here and each test counts only its
  // own log lines.
  CopyTest() { log.clear(); }

  // The task is spawned first and run() then drives it on this thread, so the blocking wait finds
  // it finished. After run() the context is stopped: a test that calls take() again must restart
  // it in between.
  std::expected<Copied, NetError> take() {
    auto h = qor_async::spawn(ioc.get_executor(), take_everything(port));
    ioc.run();
    return std::move(*h.wait_blocking());
  }
  std::vector<Map> wants() const {
    std::vector<Map> out;
    for (const auto& m : port.sent) {
      if (msg::message_type(m) == msg::Want::type) out.push_back(m);
    }
    return out;
  }
};

TEST_F(CopyTest, NoEntriesCompleteAtOnceWithoutAWant) {
  // Both counts are 0, so there is nothing to ask for. The copy ends after one wait and no send,
  // and its result still carries both summary lines.
  port.script.push_back(summary({{a, 0}, {b_log, 0}}).to_map());
  auto got = take();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->entries.empty());
  EXPECT_EQ(got->summary.logs.size(), 2u);
  EXPECT_TRUE(port.sent.empty());
  EXPECT_EQ(port.waited_for, std::vector<std::string>{"summary"});
  EXPECT_EQ(port.limits, std::vector<std::chrono::nanoseconds>{kCopyMessageWait});
}

TEST_F(CopyTest, OneWantOfEveryCountedLogFromOne) {
  // Listed out of id order: the Want names the logs in id order.
  port.script.push_back(summary({{c, 5}, {a, 3}, {b_log, 0}}).to_map());
  port.script.push_back(entries(a, {b(10), b(11), b(12)}));
  // The first batch of c has `more` set and its 2 entries are kept until the next brings 3, which
  // makes the 5 expected below. With the Summary and the batch of a, that is four waits.
  port.script.push_back(entries(c, {b(1), b(2)}, true));
  port.script.push_back(entries(c, {b(3), b(4), b(5)}));
  auto got = take();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(wants().size(), 1u);
  const auto want = *msg::Want::from_map(wants()[0]);
  // b_log counts 0 and gets no range. The other two start at 1 with an open end, both flags off.
  EXPECT_EQ(want, (msg::Want{{{a, 1, std::nullopt}, {c, 1, std::nullopt}}, false, false}));
  ASSERT_EQ(got->entries.size(), 2u);
  EXPECT_EQ(got->entries.at(a), (std::vector<std::vector<std::uint8_t>>{b(10), b(11), b(12)}));
  EXPECT_EQ(got->entries.at(c).size(), 5u);
  EXPECT_EQ(port.waited_for,
            (std::vector<std::string>{"summary", "entries", "entries", "entries"}));
}

TEST_F(CopyTest, CompleteOnTheFirstBatchWithoutMore) {
  port.script.push_back(summary({{a, 3}, {b_log, 0}}).to_map());
  // The Summary counted 3 entries, but the end of a log is told by the missing `more` flag and not
  // by the count. One entry completes the copy, and the last map stays in the script.
  port.script.push_back(entries(a, {b(1)}));
  port.script.push_back(entries(a, {b(2)}));  // never read
  auto got = take();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*msg::Want::from_map(wants().at(0)), (msg::Want{{{a, 1, std::nullopt}}, false, false}));
  EXPECT_EQ(got->entries.at(a).size(), 1u);
  EXPECT_EQ(port.script.size(), 1u);
}

TEST_F(CopyTest, MessagesOutOfPlaceAreIgnored) {
  // Before the Summary: Entries, a non-fatal Error, a Want, bytes that are
  // no message.
  port.script.push_back(entries(a, {b(1)}));
  port.script.push_back(msg::ErrorMsg(ErrorCode::clock_skew, false).to_map());
  port.script.push_back(msg::Want{{{a, 1, std::nullopt}}, false, false}.to_map());
  port.script.push_back(Map{}.with(0u, 99u));
  port.script.push_back(summary({{a, 2}, {c, 1}}).to_map());
  // During the copy: a log not in the Summary, a second Summary, a
  // non-fatal Error, then A's last batch and A again.
  port.script.push_back(entries(x, {b(1)}));
  port.script.push_back(summary({{a, 9}}).to_map());
  port.script.push_back(msg::ErrorMsg(ErrorCode::busy, false).to_map());
  port.script.push_back(entries(a, {b(1), b(2)}));
  // The batch before closed a, so this one is ignored and a keeps 2 entries. c is still open,
  // which is why the copy goes on reading at all.
  port.script.push_back(entries(a, {b(3)}));
  port.script.push_back(entries(c, {b(4)}));
  auto got = take();
  ASSERT_TRUE(got) << got.error().message();
  // One line for each of the four maps scripted ahead of the Summary.
  EXPECT_EQ(log.with_message("a message before the summary ignored").size(), 4u);
  // These four are the Entries of x, the second Summary, the busy error and the late batch of a.
  EXPECT_EQ(log.with_message("a message during the copy ignored").size(), 4u);
  EXPECT_EQ(got->entries.at(a).size(), 2u);
  EXPECT_FALSE(got->entries.contains(x));
  EXPECT_EQ(got->summary.logs.size(), 2u);
}

TEST_F(CopyTest, TheCapCountsEntryBytesAsTheyArrive) {
  // Four quarters fill the cap exactly. With an extra of 0 the copy succeeds and with 1 it fails,
  // so the cap itself is still allowed.
  constexpr std::size_t kQuarter = kCopyCap / 4;
  for (const std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    // A new port for each pass, so that neither unread maps nor recorded sends carry over from the
    // one before.
    port = ScriptPort{};
    port.script.push_back(summary({{a, 6}}).to_map());
    for (int i = 0; i < 4; ++i) port.script.push_back(entries(a, {b(kQuarter)}, true));
    // Tags are not counted.
    msg::Entries last;
    last.log = a;
    // With an extra of 0 the last message has no entries and serves only to close the log, so 4
    // entries are expected and not 5.
    if (extra > 0) last.entries = {b(extra)};
    // If tags counted, these 1000 bytes would push the pass with an extra of 0 over the cap.
    last.tags = {b(1000)};
    port.script.push_back(last.to_map());
    auto got = take();
    if (extra == 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->entries.at(a).size(), 4u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), NetError::unexpected("the record copy is too large"));
    }
    // Without the restart, run() would return at once in the next pass and the copy would never be
    // driven.
    ioc.restart();
  }
}

TEST_F(CopyTest, EndsOfACopy) {
  struct Case {
    const char* name;
    std::vector<Map> script;
    bool ends;
    NetError want;
  };
  // Shared by the cases that get past the Summary: it counts 2 entries for a, so the copy is still
  // waiting for Entries when its ending comes.
  const auto s = summary({{a, 2}}).to_map();
  // The same error is expected whether the stream ends before the Summary or during the copy. A
  // wait that runs out, in contrast, names what was waited for.
  const auto ended = NetError::unexpected("the record stream ended before the copy was whole");
  msg::Bye bye;
  bye.code = ErrorCode::busy;
  const std::vector<Case> cases = {
      {"no summary in time", {}, false, NetError::no_answer("summary")},
      {"no entries in time", {s}, false, NetError::no_answer("entries")},
      {"the stream ends before the summary", {}, true, ended},
      {"the stream ends while copying", {s, entries(a, {b(1)}, true)}, true, ended},
      {"a fatal error before the summary",
       {msg::ErrorMsg(ErrorCode::not_member, true).to_map()},
       false,
       NetError::refused(msg::ErrorMsg(ErrorCode::not_member, true))},
      {"a fatal error while copying",
       {s, msg::ErrorMsg(ErrorCode::busy, true).to_map()},
       false,
       NetError::refused(msg::ErrorMsg(ErrorCode::busy, true))},
      {"a bye while copying", {s, bye.to_map()}, false, NetError::peer_closed(ErrorCode::busy)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port = ScriptPort{};
    port.script.assign(c.script.begin(), c.script.end());
    // Matters once the script is used up: true gives the end of the stream, false a wait that ran
    // out.
    port.ends = c.ends;
    auto got = take();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error().message();
    ioc.restart();
  }
  // The refusal's code is what the listener counts.
  EXPECT_EQ(NetError::refused(msg::ErrorMsg(ErrorCode::not_member, true)).error_code(),
            ErrorCode::not_member);
}

}  // namespace
}  // namespace qor_net::recordsync
