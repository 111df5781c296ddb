// The admission rules over real families under the real rules, and the
// small steps of setting a session up.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>

#include "qor/clock/manual_clock.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/session/admission.hpp"
#include "qor/net/session/removal.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_net::session {
namespace {

using namespace std::chrono_literals;
using testfamily::Key;
using testfamily::TestFamily;

// Throws when the record yields no chain, so a broken setup fails the test at once instead of
// dereferencing an error. Fixture members call this in their initialisers, where a gtest ASSERT
// can't be used.
std::vector<CertBytes> chain_of(const FamilyRecord& r, const DeviceId& d) {
  auto c = family::cert_chain(r, d);
  if (!c) throw std::runtime_error(c.error().message());
  return *c;
}

// Only the family and chain are filled in, and major keeps its default, which the admission rules
// accept. Tests that want a bad version overwrite major afterwards.
msg::Hello hello(const FamilyId& family, std::vector<CertBytes> chain = {}) {
  msg::Hello h;
  h.family = family;
  h.certs = std::move(chain);
  return h;
}

// Flattens both outcomes into one string so that a table row can state either. An error gives its
// bare name, such as "not_member", and a success gives the admission kind and the role code, such
// as "Member 2" for the mirror or "Provisional 3" for a viewer.
std::string result_text(const std::expected<Admitted, ErrorCode>& r) {
  if (!r) return std::string(r.error().name());
  return std::string(admission_name(r->first)) + " " + std::to_string(r->second);
}

// The Photo home's record, taken before a Viewer "x" was added elsewhere
// and before the viewer was removed: x is unknown to it, the viewer removed.
struct AdmitFixture : ::testing::Test {
  // Members initialise in declaration order, and that order is the scenario: the viewer's chain is
  // built, the viewer is removed, the home's record is taken, and only then is x added. Moving
  // record below x_chain would make x a listed member, and the provisional cases would lose their
  // meaning.
  TestFamily f;
  const Key x = testfamily::key(0x71);
  const Key y = testfamily::key(0x72);
  DeviceId home = TestFamily::id(f.home);
  std::vector<CertBytes> viewer_chain = chain_of(f.whole(), TestFamily::id(f.viewer));
  shared::SharedRecord record{[&] {
    f.write(f.home, {TestFamily::removal(TestFamily::id(f.viewer))});
    return f.record_for(home);
  }()};
  // Writes x's addition to the family after record was built. The chain therefore comes from
  // f.whole(), which lists x, while record still doesn't.
  std::vector<CertBytes> x_chain = [&] {
    f.write(f.home, {f.device_added(f.home, x, testfamily::kViewer)});
    return chain_of(f.whole(), TestFamily::id(x));
  }();
  FamilyId family = f.genesis->family();
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::");

  // Drops whatever was captured before the test body starts, since log is a reference obtained
  // from get() and not a capture owned by this fixture.
  AdmitFixture() { log.clear(); }

  std::expected<Admitted, ErrorCode> admit_as(const DeviceId& peer, Alpn alpn, msg::Hello h,
                                              Role own = Role::photo_home) {
    return admit_in(record, family, peer, alpn, h, own);
  }
};

// Pins which refusal wins when several could apply. A removed device is refused although its chain
// passes, and a foreign device naming its own family gets not_member, while a listed member naming
// that same family gets wrong_family. An unlisted peer with its own chain is let in provisionally
// on record, but on fetch it is told membership_pending.
TEST_F(AdmitFixture, WhoIsAdmitted) {
  TestFamily other({.root_seed = 0x09});
  const Key z = testfamily::key(0x73);
  other.write(other.home, {other.device_added(other.home, z, testfamily::kViewer)});
  const auto z_chain = chain_of(other.whole(), TestFamily::id(z));

  struct Case {
    const char* name;
    DeviceId peer;
    Alpn alpn;
    msg::Hello hello;
    std::string expected;
    // True where exactly one "certificate chain refused" line must be logged. It stays false for y
    // presenting x's chain: that ends in not_member too, but without the log line, unlike a
    // missing chain or one from another family.
    bool refused_chain_line = false;
  };
  // The peer that sends this is the mirror, a listed member, so the version is the only thing left
  // to refuse.
  msg::Hello version2 = hello(family);
  version2.major = 2;
  const Case cases[] = {
      {"a member with an empty chain", TestFamily::id(f.mirror), Alpn::record, hello(family),
       "Member 2"},
      {"a phone backing up", TestFamily::id(f.phone), Alpn::backup, hello(family), "Member 4"},
      {"a removed peer with a passing chain", TestFamily::id(f.viewer), Alpn::record,
       hello(family, viewer_chain), "device_removed"},
      {"an unlisted peer's own chain on record", TestFamily::id(x), Alpn::record,
       hello(family, x_chain), "Provisional 3"},
      {"an unlisted peer's own chain on fetch", TestFamily::id(x), Alpn::fetch,
       hello(family, x_chain), "membership_pending"},
      {"a chain naming another device", TestFamily::id(y), Alpn::record, hello(family, x_chain),
       "not_member"},
      {"no chain at all", TestFamily::id(y), Alpn::record, hello(family), "not_member", true},
      {"version 2", TestFamily::id(f.mirror), Alpn::record, version2, "malformed"},
      {"another family's device", TestFamily::id(z), Alpn::record,
       hello(other.genesis->family(), z_chain), "not_member", true},
      {"a member naming another family", TestFamily::id(f.mirror), Alpn::record,
       hello(other.genesis->family()), "wrong_family"},
      {"a member the role table refuses", TestFamily::id(f.mirror), Alpn::backup, hello(family),
       "role_not_allowed"},
  };
  for (const Case& c : cases) {
    // Cleared for each row, because the count below must cover this row's call alone.
    log.clear();
    EXPECT_EQ(result_text(admit_as(c.peer, c.alpn, c.hello)), c.expected) << c.name;
    EXPECT_EQ(log.with_message("certificate chain refused").size(), c.refused_chain_line ? 1u : 0u)
        << c.name;
  }
}

TEST_F(AdmitFixture, MalformedBeforeTheRecordIsRead) {
  msg::Hello h = hello(family);
  h.major = 2;
  auto guard = record.lock();  // a read now would wait for ever
  // std::launch::async forces a second thread. With a deferred call, wait_for would report
  // deferred and not ready, and the lock held by this thread would prove nothing.
  auto r = std::async(std::launch::async,
                      [&] { return admit_as(TestFamily::id(f.mirror), Alpn::record, h); });
  ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result_text(r.get()), "malformed");
}

// Runs each row through both directions of the rule, which must agree: the acceptor judging the
// dialler's code, and the dialler judging the acceptor's code. For example, a phone (4) may back
// up to a viewer or photo home but not to a mirror, whichever side asks.
TEST(RoleTable, BothSides) {
  using R = Role;
  struct Case {
    R acceptor;
    std::uint64_t dialler;
    Alpn alpn;
    bool allowed;
  };
  const Case cases[] = {
      {R::viewer, 4, Alpn::backup, true},      {R::mirror, 4, Alpn::backup, false},
      {R::photo_home, 4, Alpn::backup, true},  {R::photo_home, 3, Alpn::backup, false},
      {R::viewer, 1, Alpn::replica, true},     {R::viewer, 2, Alpn::replica, false},
      {R::mirror, 2, Alpn::replica, true},     {R::mirror, 3, Alpn::replica, false},
      {R::photo_home, 3, Alpn::replica, true}, {R::photo_home, 3, Alpn::fetch, true},
      {R::photo_home, 2, Alpn::fetch, false},  {R::mirror, 4, Alpn::fetch, true},
      {R::photo_home, 4, Alpn::diag, true},    {R::viewer, 4, Alpn::diag, false},
      {R::photo_home, 3, Alpn::diag, false},   {R::phone, 1, Alpn::record, false},
      {R::viewer, 5, Alpn::record, true},      {R::photo_home, 1, Alpn::pair, false},
      {R::photo_home, 1, Alpn::drop, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acceptor_allows(c.acceptor, c.dialler, c.alpn), c.allowed)
        << static_cast<int>(c.acceptor) << " from " << c.dialler << " on " << c.alpn.name();
    // role_of_code is dereferenced below, so codes outside 1 to 5 must not reach it. Codes 0 and 6
    // are tested after the loop instead.
    if (c.dialler >= 1 && c.dialler <= 5) {
      EXPECT_EQ(dialer_may_use(static_cast<std::uint64_t>(c.acceptor),
                               *qor_record::state::role_of_code(c.dialler), c.alpn),
                c.allowed)
          << "dialling side of the same case";
    }
  }
  // A role code 0 (no role recorded): accepted on record only; a dialler
  // never opens anything to it.
  for (const Alpn a : codes::Alpn::all()) {
    EXPECT_EQ(acceptor_allows(Role::photo_home, 0, a), a == Alpn::record) << a.name();
    EXPECT_FALSE(dialer_may_use(0, Role::viewer, a)) << a.name();
    // 6 lies past the codes used in the table. A dialler treats such an acceptor like one with no
    // role and opens nothing to it.
    EXPECT_FALSE(dialer_may_use(6, Role::viewer, a)) << a.name();
  }
}

// local_in supplies this node's own role and chain for a session. A device that finds itself
// removed still gets both for record, with its former role, but is refused for fetch.
TEST_F(AdmitFixture, LocalOfAMemberAndOfARemovedDevice) {
  auto mine = local_in(record, home, Alpn::backup);
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->role, Role::photo_home);
  // The chain from the home's older record equals the one from the whole family, so adding x later
  // didn't alter the home's own chain.
  EXPECT_EQ(mine->chain, chain_of(f.whole(), home));

  shared::SharedRecord viewers{f.record_for(TestFamily::id(f.viewer))};
  auto removed = local_in(viewers, TestFamily::id(f.viewer), Alpn::record);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->role, Role::viewer);
  auto refused = local_in(viewers, TestFamily::id(f.viewer), Alpn::fetch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "family record: this device is not a member of its family record");
  // The code is internal and not not_member, which is what the admission cases use for a peer.
  EXPECT_EQ(refused.error().error_code(), ErrorCode::internal);
}

// nullopt as the result means the peer may stay. The record is not the only evidence: unlisted x
// counts as gone without a chain but stays with its own, while y can't stay on x's chain. A
// removed device is reported as device_removed, not not_member.
TEST_F(AdmitFixture, PeerGone) {
  EXPECT_EQ(peer_gone(record, TestFamily::id(f.mirror), std::nullopt), std::nullopt);
  EXPECT_EQ(peer_gone(record, TestFamily::id(f.viewer), std::nullopt), ErrorCode::device_removed);
  EXPECT_EQ(peer_gone(record, TestFamily::id(x), std::nullopt), ErrorCode::not_member);
  EXPECT_EQ(peer_gone(record, TestFamily::id(x), x_chain), std::nullopt);
  EXPECT_EQ(peer_gone(record, TestFamily::id(y), x_chain), ErrorCode::not_member);
}

// A newcomer holds no family record, only the family id and root public key, so the role has to
// come out of the chain: the phone's yields 4. The other calls each spoil one thing, namely the
// device, the version or the family id, and each gives its own error.
TEST(Newcomer, JudgedByTheRootKeyAlone) {
  TestFamily f;
  Newcomer n;
  n.family = f.genesis->family();
  n.root = f.root.public_key();
  const auto phone_chain = chain_of(f.whole(), TestFamily::id(f.phone));
  EXPECT_EQ(newcomer_admit(n, TestFamily::id(f.phone), hello(n.family, phone_chain)), 4u);
  EXPECT_EQ(newcomer_admit(n, TestFamily::id(f.mirror), hello(n.family, phone_chain)).error(),
            ErrorCode::not_member);
  msg::Hello v2 = hello(n.family, phone_chain);
  v2.major = 2;
  EXPECT_EQ(newcomer_admit(n, TestFamily::id(f.phone), v2).error(), ErrorCode::malformed);
  TestFamily other({.root_seed = 0x09});
  EXPECT_EQ(newcomer_admit(n, TestFamily::id(f.phone), hello(other.genesis->family(), phone_chain))
                .error(),
            ErrorCode::wrong_family);
}

// A node context over a real endpoint on 127.0.0.1 and a manual clock.
struct CtxFixture : ::testing::Test {
  // Declared before ctx, so it is destroyed after it and the executor given to the endpoint
  // outlives that endpoint.
  boost::asio::io_context ioc;
  TestFamily f;
  // The endpoint and the node context share this one clock, so advancing it moves time for both.
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::unique_ptr<node::NodeCtx> ctx = [&] {
    qor_quic::EndpointConfig c;
    c.secret_key.fill(0x31);
    // Port 0 lets the system pick a free port, so two endpoints can be bound at once, as the
    // removal sink test does.
    c.ipv4 = qor_quic::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
    c.clock = clock;
    return std::make_unique<node::NodeCtx>(
        *qor_quic::Endpoint::bind(ioc.get_executor(), c), f.home_keys, f.genesis->family(),
        shared::SharedRecord{f.record_for(TestFamily::id(f.home))}, clock,
        node::NetConfig::computer(1, "home"), std::nullopt,
        std::map<Alpn, std::shared_ptr<node::SessionHandler>>{});
  }();
  ~CtxFixture() override { ctx->endpoint.close(); }
};

// Times run from the first answer to a. At 9.9 s a is refused, and at exactly 10 s it is answered
// again, so the limit itself is enough. The refusal at 9.9 s must not restart the wait, or the
// answer at 10 s would fail.
TEST_F(CtxFixture, NotMemberAnswersAtMostOnceInTenSeconds) {
  const DeviceId a = testfamily::id_of(testfamily::key(0x61));
  const DeviceId b = testfamily::id_of(testfamily::key(0x62));
  EXPECT_TRUE(may_answer_not_member(*ctx, a));
  clock->advance(9'900ms);
  EXPECT_FALSE(may_answer_not_member(*ctx, a));
  EXPECT_TRUE(may_answer_not_member(*ctx, b));  // another device has its own
  clock->advance(100ms);                        // 10 s after the answered one
  EXPECT_TRUE(may_answer_not_member(*ctx, a));
  // No time has passed since the answer above, which started a new wait for a.
  EXPECT_FALSE(may_answer_not_member(*ctx, a));
  // b's entry (answered 9.9 s in, now 0.1 s old) stays; old ones go.
  EXPECT_EQ(ctx->not_member_answers.size(), 2u);
}

TEST_F(CtxFixture, NotesAndOwnAddresses) {
  const DeviceId phone = TestFamily::id(f.phone);
  const auto addr = addrbook::parse_addr("198.51.100.20:50000");
  // Neither this call, with 2 as its fourth argument, nor the next, with no address, may leave an
  // entry. The later call with 1 and the same address does.
  note_incoming_phone(*ctx, addr, phone, 2u, 1000);
  note_incoming_phone(*ctx, std::nullopt, phone, std::nullopt, 1000);
  EXPECT_EQ(ctx->addresses.entries(phone), nullptr);
  note_incoming_phone(*ctx, addr, phone, 1u, 1000);
  ASSERT_NE(ctx->addresses.entries(phone), nullptr);

  // One past 86'400'000 counts as skewed and marks the mirror. The next call differs by exactly
  // 86'400'000, with the clocks the other way round; that is still within the limit, and it clears
  // the earlier mark.
  note_clock(*ctx, TestFamily::id(f.mirror), clocks_skewed(0, 86'400'001), 5);
  EXPECT_EQ(ctx->record.clock_skewed_peers().size(), 1u);
  note_clock(*ctx, TestFamily::id(f.mirror), clocks_skewed(86'400'000, 0), 6);
  EXPECT_TRUE(ctx->record.clock_skewed_peers().empty());

  // Loopback is never announced; without announce nothing is looked at.
  EXPECT_TRUE(own_addrs(*ctx).empty());
}

TEST_F(CtxFixture, OnlyANodeThatServesOthersHasARemovalSink) {
  EXPECT_TRUE(RemovalSink::of(*ctx));
  qor_quic::EndpointConfig c;
  c.secret_key.fill(0x32);
  c.ipv4 = qor_quic::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
  c.clock = clock;
  auto config = node::NetConfig::computer(1, "home");
  // The only setting changed from the fixture's configuration, so announce alone decides whether
  // there is a sink.
  config.announce = false;
  node::NodeCtx quiet(*qor_quic::Endpoint::bind(ioc.get_executor(), c), f.home_keys,
                      f.genesis->family(), ctx->record, clock, config, std::nullopt, {});
  EXPECT_FALSE(RemovalSink::of(quiet));
  EXPECT_TRUE(own_addrs(quiet).empty());
  // The fixture's destructor closes only ctx's endpoint, so this one is closed by hand. The checks
  // above are EXPECTs, which let the test run on to this line.
  quiet.endpoint.close();
}

TEST(SessionSteps, SmallOperations) {
  EXPECT_EQ(close_code(12), 12u);
  EXPECT_EQ(close_code((std::uint64_t{1} << 62) - 1), (std::uint64_t{1} << 62) - 1);
  // QUIC carries close codes as integers of at most 2^62 - 1. That largest value passes unchanged,
  // and the first one beyond it becomes 0.
  EXPECT_EQ(close_code(std::uint64_t{1} << 62), 0u);
  EXPECT_EQ(agreed_minor(), 0u);
  EXPECT_EQ(dial_time(), 20s);

  msg::ErrorMsg warning(ErrorCode::clock_skew, false);
  msg::ErrorMsg fatal(ErrorCode::clock_skew, true);
  msg::ErrorMsg other(ErrorCode::busy, false);
  // Only a clock_skew error that isn't fatal counts as a warning. The last map has text under key
  // 1, which must give false and not throw.
  EXPECT_TRUE(is_clock_warning(warning.to_map()));
  EXPECT_FALSE(is_clock_warning(fatal.to_map()));
  EXPECT_FALSE(is_clock_warning(other.to_map()));
  EXPECT_FALSE(is_clock_warning(msg::Bye{}.to_map()));
  EXPECT_FALSE(is_clock_warning(qor_cbor::Map{}.with(0u, 3u).with(1u, "fifteen")));

  using P = codes::PathClass;
  // The worse of the two sides wins: 3 turns direct into relayed, 2 turns it into mixed, and 1
  // can't improve a relayed path. 0 leaves the dialler's own class as it is.
  EXPECT_EQ(dialer_path(P::direct, 3), P::relayed);
  EXPECT_EQ(dialer_path(P::relayed, 1), P::relayed);
  EXPECT_EQ(dialer_path(P::direct, 2), P::mixed);
  EXPECT_EQ(dialer_path(P::direct, 1), P::direct);
  EXPECT_EQ(dialer_path(P::direct, 0), P::direct);

  const qor_quic::PathInfo relayed{1, qor_quic::RelayAddr{"https://r.example/"}, {}, {}};
  const qor_quic::PathInfo ip{
      2, qor_quic::SocketAddr(boost::asio::ip::make_address("198.51.100.4"), 9), {}, {}};
  // A relay address is never returned, so a list holding only the relayed path gives nullopt. With
  // both paths the IP one is used, even though it comes second and the list's number, 1, matches
  // the relayed entry.
  EXPECT_EQ(connection_addr(qor_quic::PathList{{relayed}, 1}), std::nullopt);
  EXPECT_EQ(addrbook::addr_text(*connection_addr(qor_quic::PathList{{relayed, ip}, 1})),
            "198.51.100.4:9");
  EXPECT_EQ(addrbook::addr_text(*connection_addr(qor_quic::PathList{{ip}, 2})), "198.51.100.4:9");
}

}  // namespace
}  // namespace qor_net::session
