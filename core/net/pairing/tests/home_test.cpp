// The Photo home's side of pairing through a real node on 127.0.0.1: the
// node's accept loop hands each pair connection to it, scripted joining
// devices speak the messages by hand, and every wait runs on the manual
// clock.

#include <gtest/gtest.h>

#include "qor/net/pairing/home.hpp"
#include "talk_support.hpp"

namespace qor_net::pairing::testing {
namespace {

struct HomeTest : TalkFixture {
  const qor_crypto::device::SharedDeviceKeys joiner_keys = testfamily::device_keys(0x30);
  const qor_crypto::device::SharedDeviceKeys other_keys = testfamily::device_keys(0x31);
};

TEST_F(HomeTest, AMirrorClosesPairConnectionsBeforeAnyStream) {
  auto home = start_home();
  auto mirror = start_node(f.mirror_keys,
                           shared::SharedRecord{f.record_for(TestFamily::id(f.mirror))}, "Mirror");
  auto ep = endpoint_of(*joiner_keys);
  // Closed before the dialler's handshake was through, or at once after.
  auto c = run(ep.connect(mirror.ctx()->device, mirror.bound_addrs(), "qor/pair/1"));
  if (c) {
    EXPECT_EQ(closed_with(*c), 0u);
  } else {
    EXPECT_NE(c.error().message().find("with code 0"), std::string::npos) << c.error().message();
  }
  EXPECT_EQ(mirror.ctx()->pairings.handshakes->size(), 0u);
  (void)home;
}

TEST_F(HomeTest, NoFirstMessageInTenSecondsClosesQuietly) {
  auto home = start_home();
  auto offer = open_code(home);
  auto ep = endpoint_of(*joiner_keys);
  struct Case {
    const char* what;
    bool stream;
  };
  for (const Case c : {Case{"no stream", false}, Case{"half a frame", true}}) {
    SCOPED_TRACE(c.what);
    auto conn = connect(ep, home);
    std::optional<Scripted> s;
    if (c.stream) {
      auto bi = run(conn.open_bi());
      ASSERT_TRUE(bi);
      s.emplace(Scripted{conn, std::move(*bi), std::nullopt, std::nullopt});
      send_raw(*s, {0, 0});
    }
    ASSERT_TRUE(pending(home, 1));
    std::this_thread::sleep_for(20ms);  // the waits have begun
    clock->advance(9'900ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(conn.close_reason());
    clock->advance(10s);  // the stream's wait and, with a stream, the message's
    EXPECT_EQ(closed_with(conn), 0u);
    if (s) {
      EXPECT_FALSE(read(*s));  // nothing was said
    }
  }
  auto st = status_of(home);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, SessionState::open);
  EXPECT_FALSE(st->reason);
  (void)offer;
}

TEST_F(HomeTest, OneCountedStartASecondAndBusyWhileAnAttemptRuns) {
  auto home = start_home();
  const auto link = link_of(open_code(home), home);
  auto ep = endpoint_of(*joiner_keys);
  auto first = scripted(ep, home);
  greet(first, link, joiner_keys->device_id());
  ASSERT_TRUE(state_is(home, SessionState::running));

  auto other = endpoint_of(*other_keys);
  auto second = scripted(other, home);
  send(second, msg::PairMsg{hello(second, link, other_keys->device_id())});
  EXPECT_EQ(closed_with(second.conn), 0u);
  EXPECT_FALSE(read(second));  // closed without a word

  clock->advance(1s);
  auto third = scripted(other, home);
  send(third, msg::PairMsg{hello(third, link, other_keys->device_id())});
  EXPECT_EQ(aborted_with(third), std::optional<std::uint64_t>(3u));
  EXPECT_EQ(closed_with(third.conn), 0u);
  EXPECT_EQ(home.pairing_status()->state, SessionState::running);
}

TEST_F(HomeTest, WrongSessionOrFamilyIsUnknownAndNeverRateLimited) {
  auto home = start_home();
  const auto link = link_of(open_code(home), home);
  auto ep = endpoint_of(*joiner_keys);
  auto other_family = link;
  other_family.family = TestFamily(testfamily::Options{.root_seed = 0x09}).genesis->family();
  auto wrong_session = link;
  wrong_session.secret = qor_crypto::pairing::PairingSecret::from_bytes(
      std::span<const std::uint8_t, 16>(std::array<std::uint8_t, 16>{7}));
  for (int round = 0; round < 2; ++round) {
    for (const auto* l : {&wrong_session, &other_family}) {
      auto s = scripted(ep, home);
      send(s, msg::PairMsg{hello(s, *l, joiner_keys->device_id())});
      EXPECT_EQ(aborted_with(s), std::optional<std::uint64_t>(4u));
      EXPECT_EQ(closed_with(s.conn), 0u);
    }
  }
  EXPECT_EQ(home.pairing_status()->state, SessionState::open);
  EXPECT_EQ(log.with_message("pairing aborted here").at(0).fields.at("reason"),
            "unknown_session (4)");
}

TEST_F(HomeTest, ACodeOpenedTenMinutesAgoHasExpired) {
  auto home = start_home();
  const auto link = link_of(open_code(home), home);
  clock->advance(std::chrono::milliseconds(kOfferMs));
  auto ep = endpoint_of(*joiner_keys);
  auto s = scripted(ep, home);
  send(s, msg::PairMsg{hello(s, link, joiner_keys->device_id())});
  EXPECT_EQ(aborted_with(s), std::optional<std::uint64_t>(1u));
  auto st = home.pairing_status();
  EXPECT_EQ(st->state, SessionState::expired);
  EXPECT_EQ(st->reason, AbortReason::expired);
}

TEST_F(HomeTest, ANinthWaitingConnectionClosesTheOldest) {
  auto home = start_home();
  const auto link = link_of(open_code(home), home);
  auto ep = endpoint_of(*joiner_keys);
  // A connection past its first message no longer counts.
  auto s = scripted(ep, home);
  greet(s, link, joiner_keys->device_id());
  std::vector<qor_quic::Connection> waiting;
  for (std::size_t i = 0; i < 8; ++i) {
    waiting.push_back(connect(ep, home));
    ASSERT_TRUE(pending(home, i + 1));
  }
  std::this_thread::sleep_for(50ms);
  for (const auto& w : waiting) EXPECT_FALSE(w.close_reason());
  waiting.push_back(connect(ep, home));
  EXPECT_EQ(closed_with(waiting.front()), 0u);
  ASSERT_TRUE(pending(home, 8));
  std::this_thread::sleep_for(50ms);
  for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_FALSE(waiting[i].close_reason()) << i;
  EXPECT_FALSE(s.conn.close_reason());
  EXPECT_EQ(home.pairing_status()->state, SessionState::running);
}

TEST_F(HomeTest, TheJoiningSidesAbortBeforePairJoin) {
  auto home = start_home();
  auto ep = endpoint_of(*joiner_keys);
  struct Case {
    AbortReason sent;
    SessionState then;
  };
  for (const Case c : {Case{AbortReason::cancelled, SessionState::open},
                       Case{AbortReason::from_code(99), SessionState::open},
                       Case{AbortReason::confirmation_failed, SessionState::burned}}) {
    SCOPED_TRACE(c.sent.text());
    clock->advance(1s);
    const auto link = link_of(open_code(home), home);
    auto s = scripted(ep, home);
    greet(s, link, joiner_keys->device_id());
    send(s, msg::PairMsg{msg::PairAbort{c.sent}});
    ASSERT_TRUE(state_is(home, c.then));
    EXPECT_EQ(home.pairing_status()->reason, c.sent);
    EXPECT_EQ(closed_with(s.conn), 0u);
    EXPECT_FALSE(read(s));  // nothing is sent back
  }
}

TEST_F(HomeTest, ClockOkWithinADay) {
  auto home = start_home();
  (void)open_code(home);
  auto ep = endpoint_of(*joiner_keys);
  struct Case {
    std::optional<std::int64_t> ahead_ms;
    std::optional<bool> ok;
  };
  for (const Case c : {Case{86'400'000, true}, Case{86'400'001, false}, Case{-86'400'001, false},
                       Case{std::nullopt, std::nullopt}}) {
    clock->advance(1s);
    const auto link = link_of(open_code(home), home);
    auto s = scripted(ep, home);
    greet(s, link, joiner_keys->device_id());
    auto j = join_of(s, *joiner_keys);
    if (c.ahead_ms) j.clock_ms = clock->wall_ms() + *c.ahead_ms;
    send(s, msg::PairMsg{j});
    auto m = read(s);
    ASSERT_TRUE(m && std::holds_alternative<msg::PairWaiting>(m->msg));
    auto st = home.pairing_status();
    ASSERT_EQ(st->state, SessionState::waiting_for_user);
    ASSERT_TRUE(st->device);
    EXPECT_EQ(st->device->clock_ok, c.ok);
    EXPECT_EQ(st->code->value(), s.proved->code.value());
    send(s, msg::PairMsg{msg::PairAbort{AbortReason::cancelled}});
    ASSERT_TRUE(state_is(home, SessionState::open));
  }
}

TEST_F(HomeTest, APhonesFolderIsProposedFromItsModelAndName) {
  auto home = start_home();
  const auto link = link_of(open_code(home), home);
  auto ep = endpoint_of(*joiner_keys);
  auto s = scripted(ep, home);
  // The owner's name differs from both, so a folder made from it shows.
  (void)shown(s, link, *joiner_keys, [](msg::PairJoin& j) {
    j.kind = 1;
    j.platform = testfamily::kPhonePlatform;
    j.model = "Pixel 8";
    j.device_name = "Ana's phone";
    j.owner = "Ana";
  });
  auto st = home.pairing_status();
  ASSERT_EQ(st->state, SessionState::waiting_for_user);
  ASSERT_TRUE(st->device);
  EXPECT_EQ(st->device->model, "Pixel 8");
  EXPECT_EQ(st->device->owner, "Ana");
  EXPECT_EQ(st->device->suggested_folder, "Pixel 8 (Ana's phone)");
  send(s, msg::PairMsg{msg::PairAbort{AbortReason::cancelled}});
  ASSERT_TRUE(state_is(home, SessionState::open));
}

TEST_F(HomeTest, ASilentJoinerPutsTheCodeBackAfterTwelveSeconds) {
  auto home = start_home();
  const auto link = link_of(open_code(home), home);
  auto mute = std::make_shared<std::atomic<bool>>(false);
  auto ep = muted_endpoint_of(*joiner_keys, mute);
  auto s = scripted(ep, home);
  (void)shown(s, link, *joiner_keys);
  ASSERT_TRUE(state_is(home, SessionState::waiting_for_user));
  mute->store(true);
  walk(11s);
  EXPECT_EQ(home.pairing_status()->state, SessionState::waiting_for_user);
  walk(2s);
  // On a busy machine the home may count the joiner's last datagrams a tick
  // late, which moves its twelve seconds on by that tick: walk on meanwhile.
  ASSERT_TRUE(eventually([&] {
    if (home.pairing_status()->state == SessionState::open) return true;
    walk(1s);
    return false;
  }));
  EXPECT_EQ(home.pairing_status()->reason, AbortReason::timeout);
  EXPECT_EQ(log.with_message("the phone stopped answering while the code was shown; the code is "
                             "open again")
                .size(),
            1u);
  EXPECT_EQ(closed_with(s.conn), 0u);
  EXPECT_FALSE(read(s));  // closed quietly
}

TEST_F(HomeTest, AJoinerThatKeepsItsConnectionIsWaitedForFiveMinutes) {
  auto home = start_home();
  const auto link = link_of(open_code(home), home);
  // Its keep-alives come often in real time: every step of the clock sees
  // some.
  auto ep = endpoint_of(*joiner_keys, 5ms);
  auto s = scripted(ep, home);
  (void)shown(s, link, *joiner_keys);
  walk(299s);
  EXPECT_EQ(home.pairing_status()->state, SessionState::waiting_for_user);
  walk(1s);
  // On a busy machine the code may be shown a tick into the walk, which
  // moves its five minutes on by as much: walk on meanwhile.
  ASSERT_TRUE(eventually([&] {
    if (home.pairing_status()->state == SessionState::expired) return true;
    walk(1s);
    return false;
  }));
  EXPECT_EQ(home.pairing_status()->reason, AbortReason::timeout);
  EXPECT_EQ(aborted_with(s), std::optional<std::uint64_t>(10u));
}

TEST_F(HomeTest, ALostWelcomeIsFetchedAgainByAResume) {
  auto home = start_home();
  const auto offer = open_code(home);
  const auto link = link_of(offer, home);
  auto deaf = std::make_shared<std::atomic<bool>>(false);
  auto ep = endpoint_of(*joiner_keys);
  qor_quic::detail::EndpointAccess::set_receive_loss(ep, [deaf] { return deaf->load(); });
  auto s = scripted(ep, home);
  (void)shown(s, link, *joiner_keys);
  deaf->store(true);
  PairDecision as_mirror;
  as_mirror.role = Role::mirror;
  ASSERT_TRUE(home.confirm_pairing(offer.id, as_mirror));
  EXPECT_TRUE(record.read(
      [&](const FamilyRecord& r) { return r.state().is_member(joiner_keys->device_id()); }));
  walk(31s);
  // On a busy machine the welcome may leave a tick or two into the walk,
  // which moves its thirty seconds on by as much: walk on meanwhile.
  EXPECT_TRUE(eventually([&] {
    if (log.with_message("no PairDone; the phone can resume").size() == 1) return true;
    walk(1s);
    return false;
  }));
  deaf->store(false);

  clock->advance(1s);
  auto again = scripted(ep, home);
  send(again, msg::PairMsg{msg::PairResume{f.genesis->family()}});
  auto m = read(again);
  ASSERT_TRUE(m);
  const auto* w = std::get_if<msg::PairWelcome>(&m->msg);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(check_welcome(*w, joiner_keys->device_id(), joiner_keys->x25519_public(),
                            f.genesis->family()));
  // No PairDone follows; the resume is logged all the same. The home reads
  // its thirty seconds' deadline after the welcome has left, which on a busy
  // machine may be well into the walk: walk on meanwhile.
  walk(30s);
  EXPECT_TRUE(eventually([&] {
    if (log.with_message("pairing resumed").size() == 1) return true;
    walk(1s);
    return false;
  }));
  EXPECT_EQ(closed_with(again.conn), 0u);

  // A device that is no member gets not_member.
  clock->advance(1s);
  auto stranger = endpoint_of(*other_keys);
  auto no = scripted(stranger, home);
  send(no, msg::PairMsg{msg::PairResume{f.genesis->family()}});
  EXPECT_EQ(aborted_with(no), std::optional<std::uint64_t>(12u));
}

// The joining computer's person picks a role just as the home's person
// confirms: the role crosses the welcome and reaches the home before
// PairDone. Seen from the home it is the same as a role sent after the
// welcome was read, which this script does.
TEST_F(HomeTest, ARoleThatCrossesTheWelcomeIsPassedOver) {
  auto home = start_home();
  const auto offer = open_code(home);
  const auto link = link_of(offer, home);
  auto ep = endpoint_of(*joiner_keys);
  auto s = scripted(ep, home);
  (void)shown(s, link, *joiner_keys);
  PairDecision as_viewer;
  as_viewer.role = Role::viewer;
  ASSERT_TRUE(home.confirm_pairing(offer.id, as_viewer));
  auto m = read(s);
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<msg::PairWelcome>(m->msg));
  send(s, msg::PairMsg{msg::PairRole{3}});
  send(s, msg::PairMsg{msg::PairDone{}});
  EXPECT_EQ(closed_with(s.conn), 0u);
  EXPECT_TRUE(log.with_message("no PairDone; the phone can resume").empty());
  EXPECT_EQ(home.pairing_status()->state, SessionState::done);
}

TEST_F(HomeTest, WrongMessagesAtEachStageAreBadMessages) {
  auto home = start_home();
  auto ep = endpoint_of(*joiner_keys);
  // First: garbage, a frame that is no pairing message, a message that does
  // not begin a conversation.
  for (const auto& bytes : std::vector<std::vector<std::uint8_t>>{
           {0, 0, 0, 1, 0xff}, {0, 0, 0, 2, 0xa1, 0x00}, {0, 0, 0, 3, 0xa1, 0x00, 0x06}}) {
    auto s = scripted(ep, home);
    send_raw(s, bytes);
    EXPECT_EQ(aborted_with(s), std::optional<std::uint64_t>(11u));
  }
  // Instead of PairJoin, and while the code is shown.
  clock->advance(1s);
  auto link = link_of(open_code(home), home);
  auto s = scripted(ep, home);
  greet(s, link, joiner_keys->device_id());
  send(s, msg::PairMsg{msg::PairDone{}});
  EXPECT_EQ(aborted_with(s), std::optional<std::uint64_t>(11u));
  ASSERT_TRUE(state_is(home, SessionState::open));
  EXPECT_EQ(home.pairing_status()->reason, AbortReason::bad_message);

  clock->advance(1s);
  auto t = scripted(ep, home);
  (void)shown(t, link, *joiner_keys);
  send(t, msg::PairMsg{msg::PairHello{}});
  EXPECT_EQ(aborted_with(t), std::optional<std::uint64_t>(11u));
  ASSERT_TRUE(state_is(home, SessionState::open));
  EXPECT_EQ(home.pairing_status()->reason, AbortReason::bad_message);
}

}  // namespace
}  // namespace qor_net::pairing::testing
