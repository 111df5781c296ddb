// The notices a phone's files get in a whole session over real QUIC on
// 127.0.0.1 (body and file_done in either order, refusals, duplicates),
// the waits before a page's answer and before the summary, the session's
// end, and the messages a session answers or ignores.

#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace computer_test {
namespace {

using HeldSend = std::expected<ph::Sent, qor_quic::Error>;

// The tests share one pattern: serve() queues an accept for the next connection, run() drives the
// phone's coroutine and the session on the test thread, and the logs and events are read after
// run() returns. held_back() and part_size() stop a reception at a known point, and probe() marks
// a place in the order of the answers, so a test can show that nothing was sent before it.
class SessionFiles : public SessionTest {
 protected:
  // A file stream held back just before its last bytes, released by the
  // returned Notify; the stream's task runs beside the test.
  std::pair<qa::Notify, qa::JoinHandle<HeldSend>> held_back(const qor_quic::Connection& conn,
                                                            const ph::FileToSend& f) {
    // The test keeps one copy of this Notify and the sender waits on the other, so a notify_one()
    // in the test lets the stream go on. Each test that holds a stream back later notifies and
    // joins the task, so that the sender does not outlive the test's run.
    qa::Notify resume;
    ph::Faults faults;
    // The file must be longer than ten bytes, since the subtraction is unsigned and would wrap. A
    // file of 5000 bytes stops at 4990, which is the point the tests wait for with part_size() +
    // 10 == file_size().
    faults.stall_after = fs::file_size(f.path) - 10;
    faults.resume = resume;
    auto task = qa::spawn(ioc.get_executor(), ph::send_file(conn, f, faults));
    return {resume, std::move(task)};
  }
  // Bytes of the item that have reached its file in the library's incoming folder. A file that
  // does not exist yet counts as 0, so the tests can poll this from before the stream's first
  // byte.
  std::uint64_t part_size(const std::string& item) {
    std::error_code ec;
    const auto size = fs::file_size(
        lib->incoming()
            .paths(TestFamily::id(fam.phone), qor_library::incoming::item_transfer_id(1, item))
            .first,
        ec);
    // On an error file_size() returns the largest value of its type, and adding 10 to that would
    // wrap to 9, so the error code decides instead of the number.
    return ec ? 0 : size;
  }
  // A message of a type the session does not know, which it answers with an error. If next()
  // returns that answer, no other message was sent ahead of it. This shows a silence without
  // waiting for a timeout.
  static Map probe() { return Map{}.with(Value(0u), Value(99u)); }
  // Key 1 is 1 for an unknown type, where a message that does not decode gets 2. Key 5 repeats the
  // type the error is about, so this cannot be taken for an error about another message.
  static bool is_probe_answer(const std::optional<Map>& m) {
    return m && type_of(*m) == 3u && key_u(*m, 1) == 1u && key_u(*m, 5) == 99u;
  }
};

TEST_F(SessionFiles, AFileDoneBeforeTheLastByteGetsExactlyOneStoredWhenTheBytesAreIn) {
  serve();
  const auto f = jpeg_file("A", 1);
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await started_phone();
    (void)co_await control->send(page_of(std::vector<ph::FileToSend>(1, f)));
    auto answer = co_await control->next_of(msg::kind::manifest_answer);
    auto held = held_back(control->connection(), f);
    auto& resume = held.first;
    auto& sending = held.second;
    // The file_done must find the reception open and short of its last ten bytes. Without this
    // wait it could arrive before the stream, which would be another case.
    EXPECT_TRUE(co_await eventually([&] { return part_size("A") + 10 == fs::file_size(f.path); }));
    (void)co_await control->send(ph::file_done(f).to_map());
    // A notice sent too early needs real time to cross the connection, so the zero below means
    // something only after a pause.
    co_await pause(100ms);
    EXPECT_EQ(count_type(*control, msg::kind::stored_backup), 0u);
    resume.notify_one();
    auto stored = co_await control->next_of(msg::kind::stored_backup);
    EXPECT_TRUE(stored.has_value());
    // The ASSERT macros leave with a plain return, which a coroutine cannot contain. The checks
    // inside run() therefore use EXPECT and guard each use of the value themselves.
    if (stored) {
      EXPECT_EQ(*stored->get_text(Value(1u)), "A");
      EXPECT_EQ(stored->get_fixed<32>(Value(3u)), ph::file_done(f).hash.bytes);
      // Key 4 is left out for a newly stored file; it comes as true when the photo was already
      // held.
      EXPECT_EQ(stored->get_u(4), nullptr);
    }
    (void)co_await control->send(probe());
    // A second stored notice would come before the probe's answer and fail here. The count below
    // then covers everything received since the session began.
    EXPECT_TRUE(is_probe_answer(co_await control->next()));
    EXPECT_EQ(count_type(*control, msg::kind::stored_backup), 1u);
    (void)co_await sending.join();
  });
}

TEST_F(SessionFiles, TheLastByteFirstWaitsForTheFileDoneThenOneStored) {
  serve();
  const auto f = jpeg_file("B", 2);
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await started_phone();
    (void)co_await control->send(page_of(std::vector<ph::FileToSend>(1, f)));
    (void)co_await control->next_of(msg::kind::manifest_answer);
    (void)co_await ph::send_file(control->connection(), f);
    // send_file() has returned, but that tells of the phone's side. The size on disk shows that
    // the home has the whole file before its silence is checked.
    EXPECT_TRUE(co_await eventually([&] { return part_size("B") == fs::file_size(f.path); }));
    co_await pause(100ms);
    EXPECT_EQ(count_type(*control, msg::kind::stored_backup), 0u);
    (void)co_await control->send(ph::file_done(f).to_map());
    auto stored = co_await control->next_of(msg::kind::stored_backup);
    EXPECT_TRUE(stored && *stored->get_text(Value(1u)) == "B");
    (void)co_await control->send(probe());
    EXPECT_TRUE(is_probe_answer(co_await control->next()));
    EXPECT_EQ(count_type(*control, msg::kind::stored_backup), 1u);
  });
}

TEST_F(SessionFiles, APhotoAlreadyHeldIsStoredWithKeyFour) {
  serve();
  const auto f = jpeg_file("C", 3);
  auto twin = f;
  // The same path under another id: both sends carry identical bytes, so the second can be
  // recognised by its hash alone.
  twin.item_id = "C-again";
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await started_phone(2);
    std::vector<ph::FileToSend> both;
    both.push_back(f);
    both.push_back(twin);
    for (const auto& file : both) {
      (void)co_await ph::send_file(control->connection(), file);
      (void)co_await control->send(ph::file_done(file).to_map());
      // Waiting for each notice before the next send fixes the order. Sent together, either of the
      // two could be the one that finds the photo already held.
      auto stored = co_await control->next_of(msg::kind::stored_backup);
      EXPECT_TRUE(stored.has_value());
      if (stored) {
        // An empty optional here means that key 4 is absent, which is not the same as false. "C"
        // expects no key and "C-again" expects true.
        const std::optional<bool> held =
            file.item_id == "C-again" ? std::optional<bool>(true) : std::nullopt;
        EXPECT_EQ(stored->get_bool(Value(4u)), held);
      }
    }
  });
}

TEST_F(SessionFiles, ARefusalBeforeTheFileDoneIsToldAndToldAgainAtTheFileDone) {
  // The handler was made from this library, so it goes first and is made again from the new
  // library before serve() copies it.
  handler.reset();
  lib.reset();
  {
    auto c = config();
    // A fixed space of 4096 makes the library refuse the file while it is still a stream, before
    // the phone has sent any file_done.
    c.space = std::make_shared<FixedSpace>(4096);
    auto opened = open(std::move(c));
    ASSERT_TRUE(opened.has_value());
    lib.emplace(std::move(opened->library));
  }
  handler.emplace(BackupHandler::make(*lib, clock).with_observer(observer()));
  serve();
  const auto f = jpeg_file("D", 4);
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await started_phone();
    (void)co_await ph::send_file(control->connection(), f);
    // No page and no file_done went out before this, so the stream alone caused the refusal.
    auto first = co_await control->next_of(msg::kind::file_refused);
    (void)co_await control->send(ph::file_done(f).to_map());
    auto again = co_await control->next_of(msg::kind::file_refused);
    std::vector<std::optional<Map>> refusals;
    refusals.push_back(first);
    refusals.push_back(again);
    // Both notices must carry the same item and the same codes, so a phone that missed the first
    // learns as much from the second.
    for (const auto& r : refusals) {
      EXPECT_TRUE(r.has_value());
      if (!r) continue;
      EXPECT_EQ(*r->get_text(Value(1u)), "D");
      EXPECT_EQ(key_u(*r, 3), 30u);
      EXPECT_EQ(key_u(*r, 4), 2u);
    }
    (void)co_await control->send(msg::SessionEnd{}.to_map());
    (void)co_await control->next_of(msg::kind::session_summary);
    // The closing event is read from the list after run(), so the session has to finish while the
    // context is still being driven.
    EXPECT_TRUE(co_await eventually([&] { return served(); }));
  });
  // Counted once.
  const auto evs = events_now();
  ASSERT_FALSE(evs.empty());
  const auto* closed = std::get_if<qor_transfer::backup::Closed>(&evs.back().what);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->failed, 1u);
}

TEST_F(SessionFiles, ASecondFileDoneIsLoggedAndUnansweredAndKindThreeIsNotTaken) {
  serve();
  const auto f = jpeg_file("E", 5);
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await started_phone();
    (void)co_await control->send(ph::file_done(f).to_map());
    (void)co_await control->send(ph::file_done(f).to_map());
    (void)co_await control->send(probe());
    // No stream was opened for the file, so both file_dones are still without bytes. The probe's
    // answer coming next shows that neither the first nor the repeated one was answered.
    EXPECT_TRUE(is_probe_answer(co_await control->next()));
    auto three = ph::file_done(f);
    // Only the part differs from the file_done already waiting. The refusal repeats that 3 in key
    // 2, and it comes at once, without any bytes.
    three.part = 3;
    (void)co_await control->send(three.to_map());
    auto refused = co_await control->next();
    EXPECT_TRUE(refused && type_of(*refused) == msg::kind::file_refused);
    if (refused) {
      EXPECT_EQ(key_u(*refused, 2), 3u);
      EXPECT_EQ(key_u(*refused, 3), 4u);
      EXPECT_EQ(key_u(*refused, 4), 3u);
    }
  });
  // Two plain file_dones give one line, for the second of them. The one with part 3 must not add
  // another.
  EXPECT_EQ(logged("a file_done arrived while the file was already waiting (a second file_done, "
                   "or after a refusal)")
                .size(),
            1u);
}

TEST_F(SessionFiles, APageOfferingAFileBeingReceivedIsAnsweredAfterIt) {
  serve();
  const auto f = jpeg_file("F", 6);
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await started_phone();
    auto held = held_back(control->connection(), f);
    auto& resume = held.first;
    auto& sending = held.second;
    EXPECT_TRUE(co_await eventually([&] { return part_size("F") + 10 == fs::file_size(f.path); }));
    (void)co_await control->send(ph::file_done(f).to_map());
    (void)co_await control->send(page_of(std::vector<ph::FileToSend>(1, f)));
    // The manual clock stands still during this pause, so the limit on the page's wait cannot run
    // out and only the open reception holds the answer back.
    co_await pause(150ms);
    EXPECT_EQ(count_type(*control, msg::kind::manifest_answer), 0u);
    resume.notify_one();
    // The answer waited for the reception and saw the file stored.
    auto answer = co_await control->next_of(msg::kind::manifest_answer);
    const auto* items = answer ? answer->get_array(Value(2u)) : nullptr;
    EXPECT_TRUE(items && items->size() == 1);
    if (items && !items->empty()) {
      EXPECT_EQ(key_u(*(*items)[0].as_map(), 2), 2u);  // already here
    }
    // The order of the answer and the stored notice is left open. If the notice came first it is
    // already counted in received(), and there is nothing left to wait for.
    if (count_type(*control, msg::kind::stored_backup) == 0) {
      EXPECT_TRUE((co_await control->next_of(msg::kind::stored_backup)).has_value());
    }
    (void)co_await sending.join();
  });
}

TEST_F(SessionFiles, APageWaitsAtMostTenSecondsForAReceptionThatDoesNotEnd) {
  serve();
  const auto f = jpeg_file("S", 9);
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await started_phone();
    // No file_done follows and the stream stays stalled until the end, so time alone can release
    // the page's answer.
    auto held = held_back(control->connection(), f);
    EXPECT_TRUE(co_await eventually([&] { return part_size("S") + 10 == fs::file_size(f.path); }));
    (void)co_await control->send(page_of(std::vector<ph::FileToSend>(1, f)));
    co_await pause(150ms);
    EXPECT_EQ(count_type(*control, msg::kind::manifest_answer), 0u);
    // The wait runs on the manual clock: eleven steps of 1000ms pass the ten second limit in a
    // fraction of a real second. The stream is still held when the answer comes.
    EXPECT_TRUE(co_await advance_until(
        [&] { return count_type(*control, msg::kind::manifest_answer) == 1; }, 1000ms, 11'000ms));
    held.first.notify_one();
    (void)co_await held.second.join();
  });
}

TEST_F(SessionFiles, AFileStillArrivingAtTheEndIsToldBeforeTheSummary) {
  serve();
  const auto f = jpeg_file("G", 7);
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await started_phone();
    (void)co_await control->send(page_of(std::vector<ph::FileToSend>(1, f)));
    (void)co_await control->next_of(msg::kind::manifest_answer);
    auto held = held_back(control->connection(), f);
    auto& resume = held.first;
    auto& sending = held.second;
    EXPECT_TRUE(co_await eventually([&] { return part_size("G") + 10 == fs::file_size(f.path); }));
    (void)co_await control->send(ph::file_done(f).to_map());
    (void)co_await control->send(msg::SessionEnd{}.to_map());
    co_await pause(100ms);
    EXPECT_EQ(count_type(*control, msg::kind::session_summary), 0u);
    resume.notify_one();
    auto summary = co_await control->next_of(msg::kind::session_summary);
    EXPECT_TRUE(summary.has_value());
    if (summary) {
      EXPECT_EQ(key_u(*summary, 1), 1u);  // the phone's photos held here
    }
    const auto got = control->received();
    EXPECT_GE(got.size(), 2u);
    if (got.size() >= 2) {
      // Messages are kept in the order they came, so this checks that the stored notice stands
      // directly before the summary, not merely somewhere earlier.
      EXPECT_EQ(type_of(got[got.size() - 2]), msg::kind::stored_backup);
    }
    auto bye = co_await control->next();
    EXPECT_TRUE(bye && type_of(*bye) == 4u);
    (void)co_await sending.join();
    EXPECT_TRUE(co_await eventually([&] { return served(); }));
  });
  const auto ended = logged("backup session ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].fields.at("ended"), "the phone ended it");
  EXPECT_EQ(ended[0].fields.at("stored"), "1");
  const auto evs = events_now();
  ASSERT_FALSE(evs.empty());
  EXPECT_TRUE(std::holds_alternative<qor_transfer::backup::Opened>(evs.front().what));
  const auto* closed = std::get_if<qor_transfer::backup::Closed>(&evs.back().what);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->stored, 1u);
  // Zero is a known count with nothing left to copy. An optional without a value would mean that
  // no complete report was made.
  EXPECT_EQ(closed->still_to_copy, std::optional<std::uint64_t>(0));  // complete
}

TEST_F(SessionFiles, AnEndThatDoesNotDecodeStillGetsASummaryButNoCompleteReport) {
  serve();
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await started_phone();
    (void)co_await control->send(Map{}.with(Value(0u), Value(30u)));
    auto summary = co_await control->next_of(msg::kind::session_summary);
    EXPECT_TRUE(summary && key_u(*summary, 1) == 0u && key_u(*summary, 2).has_value());
    EXPECT_TRUE(co_await eventually([&] { return served(); }));
  });
  const auto evs = events_now();
  ASSERT_FALSE(evs.empty());
  const auto* closed = std::get_if<qor_transfer::backup::Closed>(&evs.back().what);
  ASSERT_NE(closed, nullptr);
  // Compare the test above, where a decoded end gives 0. Here the value must be missing, since 0
  // would claim a complete backup.
  EXPECT_FALSE(closed->still_to_copy.has_value());
}

TEST_F(SessionFiles, AClosedConnectionEndsTheSessionAsTheConnectionEnded) {
  serve();
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await started_phone();
    auto conn = control->connection();
    // The phone leaves without a SessionEnd, so the session learns of it from the connection and
    // no summary is awaited.
    conn.close(0, "");
    EXPECT_TRUE(co_await eventually([&] { return served(); }));
  });
  const auto ended = logged("backup session ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].fields.at("ended"), "the connection ended");
  // The log must say how the connection closed even though the phone gave an empty reason.
  EXPECT_FALSE(ended[0].fields.at("closed").empty());
}

TEST_F(SessionFiles, MessagesThatDoNotDecodeAreMalformedUnknownOnesUnknownAndSomeIgnored) {
  struct Case {
    const char* what;
    Map message;
    std::optional<std::uint64_t> malformed_about;  // none: no answer
  };
  // The first three have a known type but a missing or wrong field, and each is answered with an
  // error about that type. The last three draw no answer at all, type 19 included, although the
  // probe's type 99 does.
  const Case cases[] = {
      {"a page without items", Map{}.with(Value(0u), Value(20u)), 20},
      {"a hash report of no list", Map{}.with(Value(0u), Value(22u)).with(Value(1u), Value(5u)),
       22},
      {"a file_done without a hash",
       Map{}.with(Value(0u), Value(24u)).with(Value(1u), Value("x")).with(Value(2u), Value(1u)),
       24},
      {"type 19", Map{}.with(Value(0u), Value(19u)), std::nullopt},
      {"no key 0", Map{}.with(Value(1u), Value(20u)), std::nullopt},
      {"phone stats that do not decode", Map{}.with(Value(0u), Value(18u)), std::nullopt},
  };
  serve();
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await started_phone();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      (void)co_await control->send(c.message);
      (void)co_await control->send(probe());
      auto first = co_await control->next();
      if (c.malformed_about) {
        EXPECT_TRUE(first && type_of(*first) == 3u && key_u(*first, 1) == 2u &&
                    key_u(*first, 5) == c.malformed_about);
        first = co_await control->next();
      }
      EXPECT_TRUE(is_probe_answer(first));
    }
  });
}

TEST_F(SessionFiles, ASecondSessionOfThePhoneWaitsForTheFirstsStreamsBeforeItsRechecks) {
  serve();
  // Each serve() takes one connection, so the second session needs its own while the first is
  // still running.
  serve();
  const auto f = jpeg_file("H", 8);
  run([&]() -> qa::asio::awaitable<void> {
    auto first = co_await started_phone();
    auto held = held_back(first->connection(), f);
    auto& resume = held.first;
    auto& sending = held.second;
    EXPECT_TRUE(co_await eventually([&] { return part_size("H") + 10 == fs::file_size(f.path); }));
    // started_phone() would read on until the rechecks and block here, because they wait on a
    // manual clock that has not moved yet.
    auto second = co_await phone();
    (void)co_await second->send(msg::SessionStart{1, 1, std::nullopt}.to_map());
    (void)co_await second->next_of(msg::kind::session_accept);
    co_await pause(150ms);
    EXPECT_EQ(count_type(*second, msg::kind::recheck), 0u);
    // The first session's stream is still stalled, so the recheck is released by the limit on the
    // wait: at most eleven steps of one second.
    EXPECT_TRUE(co_await advance_until([&] { return count_type(*second, msg::kind::recheck) == 1; },
                                       1000ms, 11'000ms));
    resume.notify_one();
    (void)co_await sending.join();
  });
}

}  // namespace
}  // namespace computer_test
