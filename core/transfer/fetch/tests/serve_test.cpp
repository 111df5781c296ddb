// The fetch session over real QUIC: refusals at its start, the idle limit
// on the test clock, removal from the family record, the control stream.

#include "fetch_fixture.hpp"

namespace fetch_test {
namespace {

// The fatal Error the computer ends a refused session with, read from the
// control stream it opened.
asio::awaitable<qor_net::msg::ErrorMsg> fatal_on_control(qor_quic::BiStream& control) {
  auto a = co_await ph::read_answer(control.recv);
  EXPECT_TRUE(a.has_value());
  if (!a) co_return qor_net::msg::ErrorMsg(ErrorCode::from_code(0), false);
  co_return error_of(a->map);
}

TEST_F(FetchTest, PendingPhoneAndMirrorAreRefusedBeforeAnyRequest) {
  struct Case {
    qor_net::session::Admission admission;
    std::uint64_t role;
    ErrorCode code;
    std::string text;
  };
  // Each case breaks one condition only: the first has the role that phone_peer() uses but is
  // provisional, the second is a member with another role.
  for (const Case& c : {Case{qor_net::session::Admission::Provisional, 4,
                             ErrorCode::membership_pending, "not a member yet"},
                        Case{qor_net::session::Admission::Member, 2, ErrorCode::role_not_allowed,
                             "this role does not browse"}}) {
    SCOPED_TRACE(c.text);
    run([&]() -> asio::awaitable<void> {
      auto peer = phone_peer();
      peer.admission = c.admission;
      peer.role_code = c.role;
      auto conn = co_await open(peer);
      // Nothing has been asked by this point, so the refusal has to come from the session's start
      // alone.
      const auto e = co_await fatal_on_control(*phone_control);
      EXPECT_EQ(e.code, c.code);
      EXPECT_TRUE(e.fatal);
      EXPECT_EQ(e.message, std::optional<std::string>(c.text));
      // The connection closes with the same code as the Error, so a phone that misses the message
      // can still learn the reason.
      EXPECT_EQ(co_await closed_code(conn), c.code.code());
      EXPECT_EQ(source->data_asks, 0);
    });
    // The second case needs a fresh connection, handler and log, so the fixture is taken down and
    // set up by hand. Ending on SetUp() leaves it ready for the TearDown() that gtest calls after
    // the test.
    TearDown();
    SetUp();
  }
}

TEST_F(FetchTest, IdleSessionClosesAfter120sOnTheTestClock) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    // The idle time counts from the session's start on the manual clock. Advancing before serve()
    // runs would lose those seconds and shift the 120 s edge.
    EXPECT_TRUE(
        co_await eventually([&] { return !log.with_message("fetch session open").empty(); }));
    clock->advance(119s);
    co_await settle();
    EXPECT_FALSE(conn.close_reason().has_value());
    clock->advance(1s);
    // An idle close is a normal end, so its code is 0 and not an error's.
    EXPECT_EQ(co_await closed_code(conn), 0u);
    const auto lines = log.with_message("fetch session idle: closed");
    CO_ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields.at("peer"), TestFamily::id(f.phone).short_text());
  });
}

TEST_F(FetchTest, LongRequestKeepsTheSessionOpen) {
  source->hold = true;
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    auto ex = co_await asio::this_coro::executor;
    auto asked = qa::spawn(ex, ph::ask(conn, ps::TimelineQuery{}.to_map()));
    EXPECT_TRUE(co_await eventually([&] { return source->entered_now() >= 1; }));
    // Three full idle limits pass while the source holds the request. If a running request did not
    // count as activity, the first round would already close the session.
    for (int i = 0; i < 3; ++i) {
      clock->advance(120s);
      co_await settle();
    }
    EXPECT_FALSE(conn.close_reason().has_value());
    EXPECT_TRUE(log.with_message("fetch session idle: closed").empty());
    source->release();
    auto a = co_await asked.join();
    CO_ASSERT_TRUE(a && a->has_value());
    EXPECT_EQ((*a)->map.get_u(0)->as_uint(), ps::kind::photo_page);
    // Idle from the request's end on: closed once 120 s pass after it.
    for (int i = 0; i < 5 && !conn.close_reason(); ++i) {
      clock->advance(120s);
      co_await settle(100ms);
    }
    EXPECT_TRUE(conn.close_reason().has_value());
    EXPECT_EQ(log.with_message("fetch session idle: closed").size(), 1u);
  });
}

TEST_F(FetchTest, RemovedPhoneNextRequestIsRefusedAndTheSessionEnds) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    co_await sync(conn);
    // Stored without an announcement, so that only the request sees it.
    auto entries = f.write(f.root, {TestFamily::removal(TestFamily::id(f.phone))});
    // update() changes the record in place without telling the session, unlike
    // SharedRecord::receive() in the announced test below. The session therefore still runs when
    // the request arrives.
    record.update([&](qor_record::record::FamilyRecord& r) {
      std::vector<std::vector<std::uint8_t>> bytes;
      for (const auto& e : entries) bytes.emplace_back(e.bytes().begin(), e.bytes().end());
      (void)r.receive(TestFamily::id(f.root), bytes, std::nullopt, clock->wall_ms());
    });
    // The result of receive() is dropped above, so this proves that the removal took effect;
    // otherwise a wrong answer below could not be told from a failed setup.
    CO_ASSERT_FALSE(
        record.read([&](const auto& r) { return r.state().is_member(TestFamily::id(f.phone)); }));
    auto a =
        co_await ph::ask(conn, Map{}.with(0, ps::kind::get_photo_info).with(1, hash_n(1).bytes));
    CO_ASSERT_TRUE(a.has_value());
    const auto e = error_of(a->map);
    EXPECT_EQ(e.code, ErrorCode::device_removed);
    // The error comes as the answer on the request's own stream and is fatal, so the connection
    // closes after it with the same code.
    EXPECT_TRUE(e.fatal);
    EXPECT_EQ(e.number, std::optional<std::uint64_t>(ps::kind::get_photo_info));
    EXPECT_EQ(co_await closed_code(conn), ErrorCode::device_removed.code());
    const auto lines = log.with_message("fetch request refused");
    CO_ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields.at("code"), "device_removed");
  });
}

TEST_F(FetchTest, MapWithoutTypeIsMalformedWithoutKey5EvenForANonMember) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    co_await sync(conn);
    auto entries = f.write(f.root, {TestFamily::removal(TestFamily::id(f.phone))});
    record.update([&](qor_record::record::FamilyRecord& r) {
      std::vector<std::vector<std::uint8_t>> bytes;
      for (const auto& e : entries) bytes.emplace_back(e.bytes().begin(), e.bytes().end());
      (void)r.receive(TestFamily::id(f.root), bytes, std::nullopt, clock->wall_ms());
    });
    // Key 0 is missing, so there is no type to name. The phone is already removed, yet the answer
    // is malformed and not device_removed: the type is read before membership is checked, and the
    // session stays open.
    auto a = co_await ph::ask(conn, Map{}.with(1, 5u));
    CO_ASSERT_TRUE(a.has_value());
    const auto e = error_of(a->map);
    EXPECT_EQ(e.code, ErrorCode::malformed);
    EXPECT_FALSE(e.fatal);
    EXPECT_FALSE(e.number.has_value());
    EXPECT_TRUE(a->end.finished);
    EXPECT_FALSE(conn.close_reason().has_value());
  });
}

TEST_F(FetchTest, AnnouncedRemovalEndsTheSessionAndAnotherChangeDoesNot) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    co_await sync(conn);
    // An ordinary change from another member comes first: the session learns of it, finds the
    // phone still a member and goes on.
    auto bulk = f.bulk(f.home, 1);
    std::vector<std::vector<std::uint8_t>> b1;
    for (const auto& e : bulk) b1.emplace_back(e.bytes().begin(), e.bytes().end());
    (void)record.receive(TestFamily::id(f.home), b1, std::nullopt, clock->wall_ms());
    // An answered request shows the session still serves after the first change, before the
    // removal is stored.
    co_await sync(conn);
    EXPECT_FALSE(conn.close_reason().has_value());

    auto entries = f.write(f.root, {TestFamily::removal(TestFamily::id(f.phone))});
    std::vector<std::vector<std::uint8_t>> b2;
    for (const auto& e : entries) b2.emplace_back(e.bytes().begin(), e.bytes().end());
    (void)record.receive(TestFamily::id(f.root), b2, std::nullopt, clock->wall_ms());
    // No request is sent after the removal, so the announcement alone has to end the session.
    EXPECT_EQ(co_await closed_code(conn), ErrorCode::device_removed.code());
    const auto lines = log.with_message("fetch session ended: the record changed");
    CO_ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields.at("code"), "device_removed");
  });
}

TEST_F(FetchTest, ControlStreamMessages) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    co_await sync(conn);
    auto& control = *phone_control;
    // A message of another protocol: unknown_message naming it, session goes on.
    auto frame = qor_net::frame::encode_frame(Map{}.with(0, 40u));
    (void)co_await control.send.write_all(*frame);
    // One frame is read and not the stream up to its end, because the control stream stays open
    // after a non-fatal error.
    auto a = co_await qor_net::frame::read_frame(control.recv, qor_net::frame::max_frame);
    CO_ASSERT_TRUE(a && *a);
    const auto e = error_of(**a);
    EXPECT_EQ(e.code, ErrorCode::unknown_message);
    EXPECT_EQ(e.number, std::optional<std::uint64_t>(40));
    EXPECT_FALSE(e.fatal);
    co_await sync(conn);
    EXPECT_FALSE(conn.close_reason().has_value());
    // A Bye ends it.
    frame = qor_net::frame::encode_frame(Map{}.with(0, qor_net::msg::Bye::type).with(1, 0u));
    (void)co_await control.send.write_all(*frame);
    (void)co_await closed_code(conn);
    // The closed connection is only what the phone sees; the join shows that serve() itself has
    // returned on the computer's side.
    co_await serving.join();
  });
}

}  // namespace
}  // namespace fetch_test
