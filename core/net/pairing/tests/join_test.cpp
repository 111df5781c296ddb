// Joining with a pairing code over real QUIC on 127.0.0.1: the joining side
// against a real Photo home node, and against scripted Photo homes for the
// answers a real one gives only rarely. The join's waits run on the manual
// clock.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "qor/net/family/membership.hpp"
#include "qor/net/pairing/home.hpp"
#include "qor/record/family/store/memory.hpp"
#include "talk_support.hpp"

namespace qor_net::pairing::testing {
namespace {

using Result = std::expected<Joined, JoinError>;

// The joining device's side of each test: its keys, its endpoint and the test's ends of the two
// channels a join uses, one bringing events out and one taking commands in. A test builds a
// JoinInputs, starts it with joining(), watches events through shown(), steers with command() and
// collects the outcome with result().
struct JoinTest : TalkFixture {
  const qor_crypto::device::SharedDeviceKeys joiner_keys = testfamily::device_keys(0x40);
  qor_quic::Endpoint joiner_ep = endpoint_of(*joiner_keys);
  std::optional<qor_async::mpsc::Receiver<JoinEvent>> events;
  std::optional<qor_async::mpsc::Sender<JoinCommand>> commands;

  // Every call makes a fresh pair of channels and replaces the ends held by the fixture. With two
  // joins alive, command() and seen() therefore reach only the one whose inputs were built last;
  // the earlier one can still be waited for through its handle.
  JoinInputs inputs(qor_crypto::qr::PairingLink link, std::string name = "Study") {
    auto [etx, erx] = qor_async::mpsc::channel<JoinEvent>(kUnbounded);
    auto [ctx, crx] = qor_async::mpsc::channel<JoinCommand>(kUnbounded);
    events.emplace(std::move(erx));
    commands.emplace(std::move(ctx));
    JoinRequest req;
    req.device_name = std::move(name);
    req.model = "Desktop";
    req.kind = 1;
    req.platform = static_cast<std::uint8_t>(testfamily::kComputerPlatform - 1);
    req.clock_ms = clock->wall_ms();
    req.free_bytes = 1'000'000'000;
    return JoinInputs{joiner_ep,
                      clock,
                      std::move(link),
                      joiner_keys->device_id(),
                      joiner_keys->x25519_public(),
                      std::move(req),
                      {},
                      {},
                      false,
                      std::move(etx),
                      std::move(crx)};
  }
  qor_async::JoinHandle<Result> joining(JoinInputs in) {
    return rt.spawn(join_full(std::move(in)));
  }
  // Two layers of failure are kept apart here. A task that itself failed throws and ends the test,
  // while a join that ended with a JoinError is returned, because that error is what many tests
  // compare.
  Result result(qor_async::JoinHandle<Result>& h) {
    EXPECT_TRUE(eventually([&] { return h.is_finished(); }, 30s));
    auto r = h.wait_blocking();
    if (!r) throw std::runtime_error("the join failed: " + r.error().message());
    return std::move(*r);
  }
  void command(JoinCommand c) { (void)commands->try_send(c); }
  // The events sent so far.
  std::vector<JoinEvent> taken;
  // Drains the channel into taken and returns the whole list, so an event stays visible to later
  // calls. Nothing but the test empties taken: before a second join it must be cleared, or shown()
  // succeeds at once on the earlier join's Waiting event.
  std::vector<JoinEvent>& seen() {
    while (auto e = events->try_recv()) taken.push_back(std::move(*e));
    return taken;
  }
  std::optional<JoinEvent::Waiting> waiting_event() {
    for (const auto& e : seen()) {
      if (const auto* w = std::get_if<JoinEvent::Waiting>(&e.what)) return *w;
    }
    return std::nullopt;
  }
  bool shown() {
    return eventually([&] { return waiting_event().has_value(); });
  }
};

TEST_F(JoinTest, AComputerJoinsAsMirror) {
  auto home = start_home();
  // The number given here travels to the joining side and comes back in its Waiting event below,
  // so it is set before the join starts.
  home.set_library_bytes(std::make_shared<const node::LibraryBytes>(
      [] { return std::optional<std::uint64_t>(123'456); }));
  const auto offer = open_code(home);
  auto h = joining(inputs(link_of(offer, home)));
  ASSERT_TRUE(shown());
  ASSERT_TRUE(state_is(home, SessionState::waiting_for_user));
  const auto w = *waiting_event();
  const auto st = home.pairing_status();
  ASSERT_TRUE(st->code);
  EXPECT_EQ(st->code->value(), w.code);  // both show the same four digits
  EXPECT_EQ(w.library_bytes, std::optional<std::uint64_t>(123'456));
  EXPECT_EQ(st->device->device, joiner_keys->device_id());
  EXPECT_EQ(st->device->clock_ok, std::optional<bool>(true));

  command(1);  // the user proposes Mirror
  // The proposal goes through the command channel and over the connection before the home's status
  // shows it, hence the polling. Command 1 is seen by the home as role 2.
  ASSERT_TRUE(eventually([&] {
    auto s = home.pairing_status();
    return s->device && s->device->proposed_role == std::optional<std::uint64_t>(2);
  }));
  // The confirming side states the role itself. A proposal is not needed for this: another test
  // here confirms a viewer without one.
  PairDecision as_mirror;
  as_mirror.role = Role::mirror;
  ASSERT_TRUE(home.confirm_pairing(offer.id, as_mirror));

  auto r = result(h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->code, w.code);
  EXPECT_EQ(r->home, TestFamily::id(f.home));
  // Dialling, Waiting and Welcomed, and no event for the proposed role. The call to seen() also
  // moves the last events into taken, which the two lines after it index directly.
  ASSERT_EQ(seen().size(), 3u);
  EXPECT_TRUE(std::holds_alternative<JoinEvent::Dialling>(taken[0].what));
  EXPECT_TRUE(std::holds_alternative<JoinEvent::Welcomed>(taken[2].what));
  // The role is read from a record built out of what the joiner received, not from the home's own
  // record, so this shows that the membership really arrived.
  auto rec = r->into_record(std::make_unique<qor_record::store::MemoryStorage>(),
                            joiner_keys->device_id(), *clock);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(family::member_role(*rec, joiner_keys->device_id()), Role::mirror);
  ASSERT_TRUE(state_is(home, SessionState::done));
  EXPECT_EQ(home.pairing_status()->added, joiner_keys->device_id());
  EXPECT_TRUE(eventually([&] { return home.ctx()->pairings.handshakes->size() == 0; }));
}

// Each way of ending a join once the code is shown, with what it does to the home's code:
// differing numbers and a rejection burn it, while a cancel leaves it open for another try.
TEST_F(JoinTest, TheUsersAnswersEndTheJoin) {
  auto home = start_home();
  struct Case {
    const char* what;
    std::function<void(JoinTest&, const node::Node&, const PairingOffer&)> act;
    std::string error;
    SessionState then;
  };
  const std::vector<Case> cases{
      {"numbers differ", [](JoinTest& t, const node::Node&, const PairingOffer&) { t.command(5); },
       "pairing ended: numbers_differ (6)", SessionState::burned},
      {"cancelled here", [](JoinTest& t, const node::Node&, const PairingOffer&) { t.command(9); },
       "pairing ended: cancelled (13)", SessionState::open},
      {"rejected on the computer",
       [](JoinTest&, const node::Node& n, const PairingOffer& o) {
         // A failed ASSERT inside a lambda returns from the lambda only; the test body goes on to
         // wait for the join.
         ASSERT_TRUE(n.reject_pairing(o.id));
       },
       "pairing ended: rejected_on_computer (7)", SessionState::burned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The home closes a further start within the same second without a word, so each round first
    // moves the clock on by one second.
    clock->advance(1s);
    taken.clear();
    const auto offer = open_code(home);
    auto h = joining(inputs(link_of(offer, home)));
    ASSERT_TRUE(shown());
    ASSERT_TRUE(state_is(home, SessionState::waiting_for_user));
    c.act(*this, home, offer);
    auto r = result(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(state_is(home, c.then));
  }
}

// The name is plain ASCII, so 64 characters and 64 bytes are the same here; the test does not tell
// the two limits apart.
TEST_F(JoinTest, ANameOfSeventyCharactersArrivesAsItsFirstSixtyFour) {
  auto home = start_home();
  const auto offer = open_code(home);
  const std::string name(70, 'n');
  auto h = joining(inputs(link_of(offer, home), name));
  ASSERT_TRUE(shown());
  EXPECT_EQ(home.pairing_status()->device->device_name, std::string(64, 'n'));
  command(kCancel);
  EXPECT_FALSE(result(h));
}

TEST_F(JoinTest, ABusyHomeAndABrokenConnectionAfterTheCode) {
  auto home = start_home();
  const auto offer = open_code(home);
  auto h = joining(inputs(link_of(offer, home)));
  ASSERT_TRUE(shown());

  // A second device while the first is shown.
  clock->advance(1s);
  auto other_keys = testfamily::device_keys(0x41);
  // This takes over the fixture's channels, so from here the first join is followed only through
  // h. The endpoint and the device id are then changed together, so that the hello names the
  // device whose keys made the connection.
  auto other = inputs(link_of(offer, home));
  other.endpoint = endpoint_of(*other_keys);
  other.me = other_keys->device_id();
  auto busy = rt.spawn(join_full(std::move(other)));
  auto b = result(busy);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "pairing ended: busy (3)");

  // The Photo home's node stops while the code is shown.
  ASSERT_TRUE(run(home.shutdown_within(5s)));
  auto r = result(h);
  ASSERT_FALSE(r);
  // The code had already been shown, so the loss is reported as a broken connection and not as a
  // computer that did not answer.
  EXPECT_EQ(r.error().message(), "the connection broke after the code");

  // A new node over the same record opens a new code; the pairing succeeds.
  auto again = start_home();
  const auto offer2 = open_code(again);
  // The first join's Waiting event is still in the list and would make shown() true before the new
  // join had got anywhere.
  taken.clear();
  auto h2 = joining(inputs(link_of(offer2, again)));
  ASSERT_TRUE(shown());
  ASSERT_TRUE(state_is(again, SessionState::waiting_for_user));
  PairDecision as_viewer;
  as_viewer.role = Role::viewer;
  ASSERT_TRUE(again.confirm_pairing(offer2.id, as_viewer));
  auto r2 = result(h2);
  ASSERT_TRUE(r2) << r2.error().message();
}

TEST_F(JoinTest, NoAddressAndASourceThatNeverGivesOne) {
  auto home = start_home();
  auto link = link_of(open_code(home), home);
  link.addresses.clear();
  {
    auto h = joining(inputs(link));
    auto r = result(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the computer did not answer: no address is known for this device");
  }
  auto in = inputs(link);
  auto asked = std::make_shared<std::atomic<int>>(0);
  // The counter is atomic and shared because the join calls the source from its own task while the
  // test reads the count.
  in.source = [asked] {
    ++*asked;
    return std::vector<addrbook::SocketAddr>{};
  };
  auto h = joining(std::move(in));
  // It gives up once nothing ran and nothing came for about a second.
  std::this_thread::sleep_for(20ms);
  int steps = 0;
  // Each step moves the clock by 100 ms and then waits until the source has been asked at least
  // that many times, so the clock does not run ahead of the join. The limit of 50 steps keeps a
  // join that never gives up from looping here for ever.
  while (!h.is_finished() && steps < 50) {
    ++steps;
    clock->advance(100ms);
    eventually([&] { return h.is_finished() || asked->load() >= steps; }, 2s);
  }
  // Ten to twelve steps of 100 ms are 1.0 to 1.2 seconds on the manual clock.
  EXPECT_GE(steps, 10);
  EXPECT_LE(steps, 12);
  auto r = result(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the computer did not answer: no address is known for this device");
  EXPECT_GE(asked->load(), 10);
}

TEST_F(JoinTest, ALateAddressStartsASecondDialThatWins) {
  auto home = start_home();
  const auto offer = open_code(home);
  auto link = link_of(offer, home);
  // Taken before the link's addresses are overwritten, since the source hands out these working
  // ones later.
  const auto real = link_addrs(link);
  // The link names an address where nothing answers.
  asio::ip::udp::socket sink(rt.executor(),
                             asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The socket stays bound for the whole test, so packets to its port are swallowed instead of
  // being refused, and the first dial stays pending.
  link.addresses = {
      qor_crypto::qr::SocketAddress::v4({127, 0, 0, 1}, sink.local_endpoint().port())};
  auto give = std::make_shared<std::atomic<bool>>(false);
  auto in = inputs(link);
  in.source = [give, real] { return give->load() ? real : std::vector<addrbook::SocketAddr>{}; };
  auto h = joining(std::move(in));
  std::this_thread::sleep_for(20ms);
  walk(300ms, 100ms);
  // A pending dial keeps the join alive even though the source has given nothing yet.
  EXPECT_FALSE(h.is_finished());
  give->store(true);
  walk(200ms, 100ms);
  ASSERT_TRUE(shown());
  command(kCancel);
  auto r = result(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pairing ended: cancelled (13)");
}

// A Photo home of the test's own takes the connection and its stream, reads
// the PairHello and then closes or says nothing.
TEST_F(JoinTest, AHomeThatClosesOrGoesSilentBeforeItsAnswer) {
  // It uses the home's own keys, so the joiner meets the device its link names. Port 0 lets the
  // system choose a free port, which is read back for the link below.
  auto home_ep = [&] {
    auto c = endpoint::free_builder(*f.home_keys, true, {"qor/pair/1"},
                                    qor_clock::SystemClock::shared());
    c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    auto ep = *qor_quic::Endpoint::bind(rt.executor(), c);
    eps.push_back(ep);
    return ep;
  }();
  // A real node opens a code only to obtain a well-formed link. The link's addresses are then
  // replaced, so the join reaches the scripted endpoint and not that node.
  auto link = [&] {
    auto n = start_home();
    auto l = link_of(open_code(n), n);
    l.addresses = {
        qor_crypto::qr::SocketAddress::v4({127, 0, 0, 1}, home_ep.local_addrs().front().port())};
    return l;
  }();
  struct Case {
    const char* what;
    bool close;
    std::string error;
  };
  for (const Case& c :
       {Case{"closed", true, "the computer did not answer: the computer closed the connection"},
        Case{"silent", false, "pairing ended: timeout (10)"}}) {
    SCOPED_TRACE(c.what);
    auto h = joining(inputs(link));
    // The lambda captures by reference and its coroutine runs within this one expression, so the
    // captures live until run() returns. The connection and stream are handed out together to keep
    // both open for the silent case.
    auto kept = run([&]() -> asio::awaitable<std::pair<qor_quic::Connection, qor_quic::BiStream>> {
      auto in = co_await home_ep.accept();
      auto acc = co_await in->handshake();
      auto bi = co_await acc->connection.accept_bi();
      (void)co_await frame::read_frame(bi->recv, frame::max_frame);
      co_return std::pair{acc->connection, std::move(*bi)};
    }());
    if (c.close) {
      kept.first.close(0, "");
    } else {
      // The join must have begun its wait before the clock moves, or its deadline would be counted
      // from the later time. After that, 29.9 seconds must not end it and the last 0.1 second,
      // making 30, must.
      std::this_thread::sleep_for(20ms);
      clock->advance(29'900ms);
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(h.is_finished());
      clock->advance(100ms);
    }
    auto r = result(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    if (!c.close) {
      // The joiner does not just give up locally: it sends a PairAbort with the timeout reason,
      // which is still readable on the kept stream. The check covers both a failed read and a
      // stream that ended without a frame.
      auto got = run(frame::read_frame(kept.second.recv, frame::max_frame));
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(msg::PairMsg::decode(**got)->msg,
                (msg::PairMsg{msg::PairAbort{AbortReason::timeout}}.msg));
    }
  }
}

}  // namespace
}  // namespace qor_net::pairing::testing
