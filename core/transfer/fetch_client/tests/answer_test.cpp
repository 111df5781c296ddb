// Bad and borderline answers from a serving computer over real QUIC: the
// first message, the sizes a header announces, bytes beyond them, silence
// on the ManualClock, and resets with and without a code.

#include "client_fixture.hpp"

namespace fetch_client_test {
namespace {

// The least a header needs: the type under key 0 and the status under key 1. The cases add the
// hash under key 2, the total under 4, the offset under 5 and the length under 6.
Map header(std::uint64_t status) { return Map{}.with(0, ps::kind::blob_header).with(1, status); }

// With have set, ask_preview accepts the unchanged status; without it the same status is an error.
fm::GetBlob preview_ask(std::optional<Hash32> have = std::nullopt) {
  fm::GetBlob g;
  g.hash = hash_n(1);
  g.blob = fm::blob_kind::large_preview;
  g.have = have;
  return g;
}

// The default hash need not match any bytes, as the tests here end before the stream reaches its
// hash check.
fm::GetBlob original_ask(Hash32 hash = hash_n(1)) {
  fm::GetBlob g;
  g.hash = hash;
  g.blob = fm::blob_kind::original;
  return g;
}

// Puts raw blob bytes directly behind an encoded frame, so the scripted server sends both in one
// write.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::string& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using AnswerTest = ClientTest;

// The cases share one connection, so each also shows that the failure before it spoiled only its
// own stream.
TEST_F(AnswerTest, PreviewAnswersThatFail) {
  const std::string two = "ab";
  struct Case {
    std::string name;
    Script script;
    std::optional<Hash32> have;
    std::string error;
    // The stop code the server should see, or empty if the case does not check it. The server
    // records it only with hold set in the script.
    std::optional<std::uint64_t> stopped;
  };
  // The sizes are chosen to fail at one step each. 4'194'305 is 4 MiB plus one byte, and that
  // stream stays open without data, so the header alone must decide. "One byte too many" announces
  // 2 and sends 3: the exact read takes "ab", expect_end then meets "c" and stops the stream with
  // the malformed code, 2. "Ended early" announces 3 and sends 2.
  const std::vector<Case> cases{
      {"over 4 MiB, before any byte",
       {frame_of(header(1).with(6, 4'194'305u)), false, std::nullopt, true},
       std::nullopt,
       "protocol: a preview over the size limit",
       std::nullopt},
      {"status 3 without a known hash",
       {frame_of(header(3))},
       std::nullopt,
       "protocol: unexpected blob status 3",
       std::nullopt},
      {"status 4", {frame_of(header(4))}, std::nullopt, "the computer does not have it", {}},
      {"status 5", {frame_of(header(5))}, std::nullopt, "no such photo or album", {}},
      {"status 9", {frame_of(header(9))}, std::nullopt, "protocol: unexpected blob status 9", {}},
      {"type 17 first",
       {frame_of(Map{}.with(0, 17u))},
       std::nullopt,
       "protocol: message Ok(17) instead of 22",
       {}},
      {"no type",
       {frame_of(Map{}.with(1, 1u))},
       std::nullopt,
       "protocol: message Err(NoType) instead of 22",
       {}},
      {"an Error message",
       {frame_of(qor_net::msg::ErrorMsg(ErrorCode::not_found, false).to_map())},
       std::nullopt,
       "no such photo or album",
       {}},
      {"an Error message refusing",
       {frame_of(qor_net::msg::ErrorMsg(ErrorCode::role_not_allowed, true).to_map())},
       std::nullopt,
       "the computer refused: role_not_allowed (14)",
       {}},
      {"no answer at all",
       {{}, true},
       std::nullopt,
       "protocol: the stream ended without an answer",
       {}},
      {"one byte too many",
       {frame_of(header(1).with(6, 2u)) + "abc", false, std::nullopt, true},
       std::nullopt,
       "protocol: more bytes than announced",
       2},
      {"ended early",
       {frame_of(header(1).with(6, 3u)) + two},
       std::nullopt,
       "protocol: the stream ended early",
       {}},
      {"bytes not the hash",
       {frame_of(header(1).with(2, hash_n(7).bytes).with(6, 2u)) + two},
       std::nullopt,
       "the bytes are not the photo",
       {}},
      {"reset with a code",
       {frame_of(header(1).with(6, 5u)) + two, false, ErrorCode::not_available.code()},
       std::nullopt,
       "the computer does not have it",
       {}},
  };
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect();
    auto live = live_of(conn);
    for (const auto& c : cases) {
      auto seen = std::make_shared<Seen>();
      // A scripted server answers a single request stream, so each request needs its own, started
      // beforehand.
      auto server = scripted(c.script, seen);
      auto got = co_await fc::ask_preview(client, live, preview_ask(c.have));
      EXPECT_FALSE(got.has_value()) << c.name;
      if (got) continue;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      if (c.stopped) {
        // The stop travels over real QUIC and may arrive after ask_preview has returned.
        EXPECT_TRUE(co_await eventually([&] { return seen->stopped.has_value(); })) << c.name;
        EXPECT_EQ(seen->stopped, c.stopped) << c.name;
      }
      // The guard inside the Answer must be gone on every failure path, or the connection would
      // look busy for good.
      EXPECT_EQ(live->in_flight(), 0u) << c.name;
    }
    // A reset without a code is a network failure.
    auto seen = std::make_shared<Seen>();
    auto server = scripted({frame_of(header(1).with(6, 5u)), false, 0}, seen);
    auto got = co_await fc::ask_preview(client, live, preview_ask());
    CO_ASSERT_FALSE(got.has_value());
    // Only the kind is compared, since the text depends on whether the reset is noticed while
    // reading the header or the bytes.
    EXPECT_EQ(got.error().kind(), FetchError::Kind::Net) << got.error();
  });
}

TEST_F(AnswerTest, PreviewAnswersThatPass) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect();
    auto live = live_of(conn);
    // Known hash, status 3: current, nothing read.
    auto seen = std::make_shared<Seen>();
    auto s1 = scripted({frame_of(header(3).with(2, hash_n(4).bytes))}, seen);
    // ask_preview returns on the status alone here, before it looks at a length or reads from the
    // stream.
    auto current = co_await fc::ask_preview(client, live, preview_ask(hash_n(4)));
    CO_ASSERT_TRUE(current.has_value());
    // The outer value means success, the empty inner one that the copy is current.
    EXPECT_FALSE(current->has_value());
    CO_ASSERT_TRUE(seen->request.has_value());
    EXPECT_EQ(*seen->request, preview_ask(hash_n(4)).to_map());

    // No size, no hash: an empty preview.
    auto s2 = scripted({frame_of(header(1))}, std::make_shared<Seen>());
    // Without key 6 the length counts as 0: nothing is read, and the finished stream satisfies
    // expect_end.
    auto empty = co_await fc::ask_preview(client, live, preview_ask());
    CO_ASSERT_TRUE(empty.has_value() && empty->has_value());
    EXPECT_TRUE((*empty)->bytes.empty());
    EXPECT_EQ((*empty)->hash, qor_record::crypto::blake3_256(std::string_view()));
  });
}

TEST_F(AnswerTest, OriginalHeadersThatFail) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    Map head;
    std::string error;
  };
  // In "by overflow" the sum of offset and length would wrap round to 1 and seem to fit into 10;
  // the subtraction in original_span catches it, as 2 is more than the 0 left above the offset.
  // Status 6 already fails in blob_header_of, while status 3 passes there and fails in
  // original_span.
  const std::vector<Case> cases{
      {"no total", header(1).with(6, 2u), "protocol: blob_header without sizes"},
      {"no length", header(1).with(4, 2u), "protocol: blob_header without sizes"},
      {"beyond the total", header(2).with(4, 10u).with(5, 5u).with(6, 6u),
       "protocol: a range beyond the file"},
      {"by overflow", header(2).with(4, 10u).with(5, max).with(6, 2u),
       "protocol: a range beyond the file"},
      {"whole longer than total", header(1).with(4, 1u).with(6, 2u),
       "protocol: a range beyond the file"},
      {"status 3", header(3).with(4, 1u).with(6, 1u), "protocol: unexpected blob status 3"},
      {"status 6", header(6), "a bad byte range"},
  };
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect();
    auto live = live_of(conn);
    for (const auto& c : cases) {
      auto server = scripted({frame_of(c.head)}, std::make_shared<Seen>());
      auto got = co_await fc::ask_original(client, live, original_ask());
      EXPECT_FALSE(got.has_value()) << c.name;
      if (!got) {
        EXPECT_EQ(got.error().message(), c.error) << c.name;
      }
    }
    // A range of a computer that does not offer ranges: nothing is sent.
    auto plain = live_of(conn, false);
    auto ranged = original_ask();
    ranged.first = 1;
    ranged.end = 2;
    // No scripted server is waiting here, so a request that did go out would get no answer.
    auto got = co_await fc::ask_original(client, plain, ranged);
    CO_ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "the computer refused: feature_missing (4)");
  });
}

TEST_F(AnswerTest, SilenceRunsOutOnTheClock) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect();
    auto live = live_of(conn);
    auto ex = co_await asio::this_coro::executor;

    // No answer in 30 s: the stream is stopped with timeout.
    auto seen = std::make_shared<Seen>();
    auto server = scripted({{}, false, std::nullopt, true}, seen);
    // Runs as a task of its own, because the test has to move the clock while the request waits.
    auto asking = qa::spawn(ex, fc::ask_preview(client, live, preview_ask()));
    // The clock may move only once the request has reached the server; time that passes before the
    // client starts its wait would not count towards it.
    CO_ASSERT_TRUE(co_await eventually([&] { return seen->requests == 1; }));
    // One second short of the limit, then exactly on it, so a shorter or a longer limit would both
    // show.
    clock->advance(29s);
    co_await settle();
    EXPECT_FALSE(asking.is_finished());
    clock->advance(1s);
    auto got = co_await asking.join();
    CO_ASSERT_TRUE(got.has_value() && !got->has_value());
    EXPECT_EQ(got->error().message(), "no answer in time: response");
    CO_ASSERT_TRUE(co_await eventually([&] { return seen->stopped.has_value(); }));
    // 8 is the timeout code with which call stops the stream.
    EXPECT_EQ(seen->stopped, std::optional<std::uint64_t>(8));

    // Blob bytes that stop coming: 60 s for each read.
    auto seen2 = std::make_shared<Seen>();
    auto server2 = scripted(
        {frame_of(header(1).with(4, 10u).with(6, 10u)) + "abc", false, std::nullopt, true}, seen2);
    // Returns once the header is in; the 10 announced bytes are left to the stream, and 3 of them
    // ever come.
    auto d = co_await fc::ask_original(client, live, original_ask());
    CO_ASSERT_TRUE(d.has_value());
    // The stream owns the Answer and with it the guard, so the download counts as in flight
    // between reads too.
    EXPECT_EQ(live->in_flight(), 1u);
    auto first = co_await d->stream->next();
    CO_ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->size(), 3u);
    auto waiting = qa::spawn(ex, d->stream->next());
    co_await settle();
    // The second read has a full wait of its own, whatever the first one used.
    clock->advance(60s);
    auto second = co_await waiting.join();
    CO_ASSERT_TRUE(second.has_value() && !second->has_value());
    EXPECT_EQ(second->error().message(), "no answer in time: blob bytes");
    CO_ASSERT_TRUE(co_await eventually([&] { return seen2->stopped.has_value(); }));
    EXPECT_EQ(seen2->stopped, std::optional<std::uint64_t>(8));
    d->stream.reset();
    EXPECT_EQ(live->in_flight(), 0u);
    // All permits are back: neither the request that timed out nor the abandoned download kept
    // one.
    EXPECT_EQ(client.calls().available(), fc::DirectLimits{}.calls);
  });
}

}  // namespace
}  // namespace fetch_client_test
