// A restore into a folder without a family waits for one of the family's
// phones: the family's root comes from the recovery words typed here, its
// phone's node (or a bare endpoint of the phone speaking frame by frame)
// dials the restore's listener on 127.0.0.1, and the wait's deadline runs
// on the family's hand-set clock while QUIC keeps real time. The entries
// the root key signs are read back by an outside CBOR and Ed25519.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "held_port.hpp"
#include "make_family_fixture.hpp"
#include "qor/async/task.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/recordsync/exchange.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/restore_wait.hpp"
#include "qor/testkit/hex.hpp"
#include "root_entries.hpp"
#include "write_code.hpp"

namespace qor_state::testing {
namespace {

using namespace std::chrono_literals;
using qor_net::codes::ErrorCode;
using qor_net::testfamily::TestFamily;
using qor_record::ids::DeviceId;
using qor_testkit::to_hex;
namespace node = qor_net::node;
namespace msg = qor_net::msg;

// Polls on the steady clock, because the family's clock stands still until a test moves it. The
// condition is called again every 5 ms for up to 120 seconds, so it must be repeatable and must
// read state that other threads change in a way that allows for that.
template <class F>
bool soon_true(F done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Loopback only, with port 0 so that the system picks a free one and tests don't collide. The node
// itself is started on the hand-set family clock, so the transport gets a clock that moves by
// itself.
node::NetConfig phone_config() {
  node::NetConfig c = node::NetConfig::computer(1, "phone");
  c.ipv4 = {127, 0, 0, 1};
  c.port = 0;
  c.ipv6 = false;
  c.transport_clock = qor_clock::SystemClock::shared();
  return c;
}

// The member's side: a dialled session and one record round, then the
// orderly end.
boost::asio::awaitable<
    std::expected<qor_net::recordsync::RecordSyncReport, qor_net::error::NetError>>
send_whole(std::shared_ptr<node::NodeCtx> ctx, DeviceId to, SharedRecord record,
           qor_clock::SharedClock clock, DeviceId own) {
  // The parameters are taken by value: they live in the coroutine's frame, and the shared context
  // stays alive across each suspension even after the caller has returned.
  auto s = co_await qor_net::session::dial(*ctx, to, qor_net::codes::Alpn::record);
  if (!s) co_return std::unexpected(std::move(s.error()));
  qor_net::recordsync::RecordExchange ex(
      std::make_unique<qor_net::recordsync::SessionPort>(std::move(*s)), std::move(record),
      std::move(clock), own);
  auto r = co_await ex.first_round();
  if (!r) {
    // The other side is told the error's code before the session goes. The code is read here,
    // before the next line moves the error out.
    co_await qor_net::recordsync::RecordExchange::fail(std::move(ex), r.error().error_code());
    co_return std::unexpected(std::move(r.error()));
  }
  co_return co_await qor_net::recordsync::RecordExchange::finish(std::move(ex));
}

// A device speaking for itself on a bare endpoint.
struct Bare {
  // The endpoint, the connection and the control stream are kept together, so the connection
  // outlives the helper that opened it and the test can go on reading and writing frames.
  qor_quic::Endpoint endpoint;
  qor_quic::Connection conn;
  qor_quic::BiStream control;
};

// Plays both sides of a restore. The engine state is the new computer; the phone is either a whole
// node (phone_sends) or a bare endpoint whose frames the test writes itself (bare_phone). Both
// find the listener through the addresses that the restore_link seam stores. Tests usually call
// waiting(), let a phone act, then call ended() and look at the record, the folder, the log and
// the events.
class RestoreWaitTest : public MakeFamilyTest {
 protected:
  void SetUp() override {
    MakeFamilyTest::SetUp();
    std::array<std::uint8_t, 16> raw{};
    // The bytes 0x30 to 0x3f: a fixed secret, so the words and the family id are the same in each
    // run.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0x30 + i);
    words.emplace(*RecoverySecret::from_bytes(raw));
    const auto root = words->family_root_key();
    std::array<std::uint8_t, 32> seed{};
    std::copy(root.seed().begin(), root.seed().end(), seed.begin());
    // The test family is built on the root key that the words give. With another seed the phone
    // would hold a different family's record, and the words typed here could not continue it; the
    // check below compares the two family ids.
    f.emplace(qor_net::testfamily::Options{.root_seed_bytes = seed});
    ASSERT_EQ(f->genesis->family(), words->family_id());
    home = TestFamily::id(f->home);
    // The last entry number of the Photo home that is to be removed. The tests expect the removal
    // to cut its log exactly there.
    home_seq = qor_net::family::highest_seq(f->whole(), home);

    StateSeams seams;
    seams.transport_clock = qor_clock::SystemClock::shared();
    // Called with the addresses the listener is bound to, which are stored for the phones to dial.
    // The fixed link also lets a wait begin on loopback: without this seam such a request ends
    // with no_address, as a later test shows.
    seams.restore_link = [this](const std::vector<qor_quic::SocketAddr>& bound) {
      std::lock_guard lock(mu);
      listener_addrs = bound;
      return std::optional<std::string>("qor-test-link");
    };
    // The hook is looked up at each call, so a test can set it after the state is made. It has to
    // be set before a phone sends, because the restore then calls it from its own thread.
    seams.record_files = [this](std::string_view, const fs::path&) -> std::error_code {
      if (record_files) return record_files();
      return {};
    };
    make_state(std::move(seams), nullptr, 0, f->clock);
    auto loaded = rt.block_on(qor_state::online::load_device(state));
    ASSERT_TRUE(loaded && *loaded);
    my_keys = (*loaded)->device.keys;
    // The id the phones dial, taken from the keys this state loaded, so the handshake meets the
    // right device.
    me = my_keys->device_id();
    fs::create_directories(photos);
  }
  void TearDown() override {
    // The phones go first, then a wait that may still run is cancelled and awaited. The seams hold
    // a pointer to this fixture, so no wait may outlive it.
    if (phone_node) (void)rt.block_on(phone_node->shutdown_within(10s));
    for (auto& b : bares) b.endpoint.close();
    if (state) {
      state->setup_restore_cancel();
      (void)rt.block_on(state->end_restore_wait());
    }
    MakeFamilyTest::TearDown();
  }

  // A complete request without a family code. The default reason is the one the record stores as
  // code 2.
  nlohmann::json body(std::string reason = "lost_or_stolen") const {
    nlohmann::json list = nlohmann::json::array();
    for (std::string_view w : words->to_words().words()) list.push_back(std::string(w));
    return {{"removal_reason", reason}, {"folder", photos.string()}, {"recovery_words", list}};
  }
  static EngineState::FolderCheck check(bool writable = true) {
    return [writable](const std::string&) -> std::expected<nlohmann::json, ApiError> {
      return nlohmann::json{{"writable", writable}};
    };
  }
  std::expected<nlohmann::json, ApiError> request(nlohmann::json b,
                                                  EngineState::FolderCheck c = check()) {
    // value() unwraps block_on's own result; what is left is the answer or the ApiError of the
    // request.
    return rt.block_on(state->setup_restore(std::move(b), std::move(c))).value();
  }
  nlohmann::json waiting() {
    auto answer = request(body());
    EXPECT_TRUE(answer) << answer.error().body();
    // A refused request has already failed the test at this point; a null JSON is returned so that
    // the caller still gets a value.
    return answer ? *answer : nlohmann::json();
  }
  std::vector<qor_quic::SocketAddr> addrs() {
    std::lock_guard lock(mu);
    return listener_addrs;
  }
  // An empty string means there is no restore at all, which differs from each of the state words.
  std::string live_state() const {
    auto live = state->restore_live();
    return live ? live->state : std::string();
  }
  // Waits until the restore is done or failed and returns a copy, so later changes to the live
  // restore don't alter what the test compares.
  RestoreLive ended() {
    EXPECT_TRUE(soon_true([&] {
      const auto s = live_state();
      return s == kRestoreDone || s == kRestoreFailed;
    }));
    return *state->restore_live();
  }
  // Takes the events off the queue, so a second call gives only what was published in between.
  std::vector<std::pair<std::string, nlohmann::json>> restore_events() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    while (auto e = rx.try_recv()) {
      if ((*e)->type == "setup.restore") out.emplace_back((*e)->data["state"], (*e)->data);
    }
    return out;
  }
  // The tests take this folder as the sign that something of the family was written to the disk.
  bool hidden_folder_here() const { return fs::exists(qor_library::qordir::QorPaths(photos).root); }

  // The family's phone's node, holding the whole record, learns the
  // listener's address and sends its copy.
  qor_async::JoinHandle<
      std::expected<qor_net::recordsync::RecordSyncReport, qor_net::error::NetError>>
  phone_sends() {
    // The node and its record are made at the first call and used again after that. A test that
    // adds entries to the family writes them before this call.
    if (!phone_node) {
      phone_record.emplace(f->record_for(TestFamily::id(f->phone)));
      auto started = rt.block_on(
          node::Node::start_with(phone_config(), {}, f->phone_keys, *phone_record, f->clock));
      EXPECT_TRUE(started && *started);
      phone_node.emplace(std::move(**started));
    }
    {
      // The running node uses the same address book from its own threads, hence its lock.
      std::lock_guard lock(phone_node->ctx()->addresses_mu);
      for (const auto& a : addrs()) {
        // The address is put into the book by hand, so the dial doesn't depend on any discovery.
        phone_node->ctx()->addresses.learn(me, qor_net::endpoint::to_book(a), 2,
                                           f->clock->wall_ms());
      }
    }
    // The dial runs on the runtime while the test watches the restore. The handle gives the
    // phone's own view of the exchange, which can be an error although the restore is done.
    return rt.spawn(
        send_whole(phone_node->ctx(), me, *phone_record, f->clock, TestFamily::id(f->phone)));
  }

  // The phone on a bare endpoint: its Hello sent and the listener's Welcome
  // read.
  Bare& bare_phone() {
    auto c = qor_net::endpoint::free_builder(*f->phone_keys, false, {},
                                             qor_clock::SystemClock::shared());
    c.ipv4 = qor_quic::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto ep = *qor_quic::Endpoint::bind(rt.executor(), c);
    // Only the record protocol is asked for, the same one that a whole node's record dial uses.
    auto conn = rt.block_on(ep.connect(me, addrs(), "qor/record/1")).value();
    EXPECT_TRUE(conn) << conn.error().message();
    msg::Hello h;
    h.name = "phone";
    h.device_kind = 2;
    h.role = 3;
    h.family = f->genesis->family();
    // The chain comes from the family's whole record, so the phone presents itself as a true
    // member and its session is accepted, whatever it sends afterwards.
    h.certs = *qor_net::family::cert_chain(f->whole(), TestFamily::id(f->phone));
    h.clock_ms = f->clock->wall_ms();
    auto bi = rt.block_on([](qor_quic::Connection c,
                             qor_cbor::Map hello) -> boost::asio::awaitable<qor_quic::BiStream> {
                  // The phone opens the stream and writes its Hello first; the Welcome is read
                  // only after that. The connection and the map are parameters, so they live in
                  // the coroutine's frame.
                  auto s = co_await c.open_bi();
                  (void)co_await qor_net::frame::write_frame(s->send, hello);
                  co_return std::move(*s);
                }(*conn, h.to_map()))
                  .value();
    // A deque keeps references to its elements valid when more are added at the end, so the
    // returned Bare& stays good after another phone is made.
    auto& b = bares.emplace_back(Bare{ep, *conn, std::move(bi)});
    auto welcome = read(b);
    EXPECT_TRUE(welcome && msg::Welcome::from_map(*welcome));
    return b;
  }
  std::optional<qor_cbor::Map> read(Bare& b) {
    auto r =
        rt.block_on(qor_net::frame::read_frame(b.control.recv, qor_net::frame::max_frame)).value();
    // A failed read and an ended stream both come out as nullopt; callers only ask whether a frame
    // came.
    return r ? *r : std::nullopt;
  }
  void send(Bare& b, const qor_cbor::Map& m) {
    auto r = rt.block_on(qor_net::frame::write_frame(b.control.send, m)).value();
    // In a helper an ASSERT leaves only the helper: the test is marked as failed but runs on.
    ASSERT_TRUE(r);
  }
  // A summary that lists no logs at all: the phone has nothing to offer, not even the family's
  // first entry.
  static qor_cbor::Map empty_summary() {
    return msg::Summary::make({}, msg::Summary::kind_all_logs).to_map();
  }
  // No frame and a frame that is no error message both give nullopt, so a comparison with an
  // expected code fails in either case.
  static std::optional<ErrorCode> error_code_of(const std::optional<qor_cbor::Map>& m) {
    if (!m) return std::nullopt;
    auto e = msg::ErrorMsg::from_map(*m);
    if (!e) return std::nullopt;
    return e->code;
  }

  std::optional<RecoverySecret> words;
  std::optional<TestFamily> f;
  DeviceId home;
  DeviceId me;
  qor_crypto::device::SharedDeviceKeys my_keys;
  std::uint64_t home_seq = 0;
  // Guards listener_addrs, which the seam writes and the test thread reads through addrs().
  std::mutex mu;
  std::vector<qor_quic::SocketAddr> listener_addrs;
  std::function<std::error_code()> record_files;
  std::optional<SharedRecord> phone_record;
  std::optional<node::Node> phone_node;
  std::deque<Bare> bares;
  qor_api::events::Receiver rx = bus->subscribe();
};

TEST_F(RestoreWaitTest, ThePhonesCopyMakesThisComputerTheFamilysPhotoHome) {
  if (!outside_reader()) GTEST_SKIP() << "python3-nacl or python3-cbor2 missing";
  const auto answer = waiting();
  EXPECT_TRUE(std::regex_match(answer.value("restore_id", ""), std::regex("rs_[0-9a-f]{1,4}")))
      << answer;
  EXPECT_EQ(answer["state"], "waiting_for_phone");
  EXPECT_EQ(answer["link"], "qor-test-link");
  EXPECT_NE(answer.value("qr_svg", "").find("<svg"), std::string::npos);
  EXPECT_EQ(answer["family_name"], nullptr);
  EXPECT_EQ(answer["removed_devices"], nlohmann::json::array());
  // While the restore waits, the chosen folder is left as it was.
  EXPECT_FALSE(hidden_folder_here());

  auto sending = phone_sends();
  const RestoreLive done = ended();
  ASSERT_EQ(done.state, kRestoreDone) << done.json();
  EXPECT_EQ(done.restore_id, answer["restore_id"]);
  // A record without a family name gives the word "Family" instead.
  EXPECT_EQ(done.family_name, f->whole().state().family_name().value_or("Family"));
  EXPECT_EQ(done.phone_name, "device " + TestFamily::id(f->phone).short_text());
  EXPECT_EQ(done.removed_devices, std::vector<std::string>{"device " + home.short_text()});
  EXPECT_EQ(done.json()["reason"], nullptr);

  // The phone had this computer's entries in the closing round.
  auto sent = sending.wait_blocking();
  // Two results are checked: that the task ran to its end, and that the exchange inside it
  // succeeded.
  ASSERT_TRUE(sent && *sent) << (sent && !*sent ? (*sent).error().message() : "");
  // This is the phone's own copy of the record, so it shows that the entries appended here
  // travelled back in the same session.
  EXPECT_TRUE(phone_record->read([&](const qor_record::record::FamilyRecord& r) {
    return qor_net::family::member_role(r, me) == qor_record::state::Role::photo_home;
  }));

  // The family lives here: the lost Photo home removed by the root, cut
  // after its last entry; this computer its Photo home with a node.
  const auto record = *state->record();
  record.read([&](const qor_record::record::FamilyRecord& r) {
    // The request said lost_or_stolen, hence code 2, and the cut is the last entry the phone's
    // copy had from the old Photo home.
    EXPECT_EQ(r.state().removal(home), (qor_record::state::Removal{2, home_seq, true}));
    EXPECT_EQ(qor_net::family::member_role(r, me), qor_record::state::Role::photo_home);
  });
  const auto entries = root_entries(record, words->family_root_key().public_key(), dir.path());
  // Both lines must be among the root's entries; their places are not compared.
  for (const std::string& line :
       {"added " + to_hex(me.bytes) + " role=1 platform=5",
        "removed " + to_hex(home.bytes) + " reason=2 cut=" + std::to_string(home_seq)}) {
    EXPECT_NE(std::find(entries.begin(), entries.end(), line), entries.end())
        << line << " not among\n"
        << ::testing::PrintToString(entries);
  }
  const auto paths = qor_library::qordir::QorPaths(photos);
  EXPECT_EQ(read_json(paths.root / "family.json")["family"], f->genesis->family().text());
  EXPECT_EQ(read_json(paths.root / "family.json")["role"], "photo_home");
  EXPECT_EQ(state->step(), Step::done);
  EXPECT_EQ(words_state(), "saved");
  EXPECT_TRUE(state->installed_node());
  EXPECT_EQ(state->remembered_folder(), photos);

  // What the page was told, in order.
  std::vector<std::string> seen;
  for (const auto& [word, data] : restore_events()) {
    EXPECT_EQ(data["restore_id"], answer["restore_id"]);
    seen.push_back(word);
  }
  // The waiting state is given by the request's answer and is not published, so the page sees two
  // events for a restore that goes straight through.
  EXPECT_EQ(seen, (std::vector<std::string>{"setting_up", "done"}));
}

TEST_F(RestoreWaitTest, CopiesThatDoNotGiveTheFamilyAndRefusalsKeepTheWaitGoing) {
  const auto answer = waiting();

  // A phone that refused this computer: the words are not the family's
  // current ones, the page is told while it waits.
  {
    auto& b = bare_phone();
    send(b, msg::ErrorMsg(ErrorCode::not_member, true).to_map());
    // The refusal is handled on the runtime, so the reason shows up some time after the frame was
    // sent.
    ASSERT_TRUE(soon_true([&] { return state->restore_live()->reason.has_value(); }));
    const auto live = state->restore_live()->json();
    EXPECT_EQ(live["reason"], "words_not_current");
    EXPECT_EQ(live["state"], "waiting_for_phone");
  }
  // A copy with no genesis: refused back as not a member, nothing written,
  // the same wait goes on.
  {
    auto& b = bare_phone();
    send(b, empty_summary());
    EXPECT_EQ(error_code_of(read(b)), ErrorCode::not_member);
    // The state was waiting_for_phone before the copy as well, so the state alone would prove
    // nothing. The log line shows that the copy was handled; only then does the return to waiting
    // mean something.
    ASSERT_TRUE(soon_true([&] {
      return log().with_message("a record copy that does not give the family: refused").size() == 1;
    }));
    ASSERT_TRUE(soon_true([&] { return live_state() == kWaitingForPhone; }));
    const auto live = state->restore_live()->json();
    // The id and the link are unchanged, so a phone that has the link already can still use it.
    EXPECT_EQ(live["restore_id"], answer["restore_id"]);
    EXPECT_EQ(live["link"], answer["link"]);
    EXPECT_FALSE(hidden_folder_here());
  }
  // A copy while setting up hides the refusal's reason; the right copy
  // ends it.
  auto sending = phone_sends();
  // The two earlier phones don't stand in the way: the wait still takes the whole copy from a
  // third connection.
  EXPECT_EQ(ended().state, kRestoreDone);
  EXPECT_EQ(state->restore_live()->json()["reason"], nullptr);
  EXPECT_TRUE(sending.wait_blocking());
}

TEST_F(RestoreWaitTest, TheWaitEndsAfterHalfAnHourOfRefusedCopies) {
  waiting();
  // The half hour is 1800 seconds on the family's clock. The refused copy comes at 1000; at 1000 +
  // 799 = 1799 the wait must still stand, and one second more ends it. Had the refusal started the
  // time again, the wait would go on until 2800.
  f->clock->advance(std::chrono::seconds(1000));
  {
    auto& b = bare_phone();
    send(b, empty_summary());
    EXPECT_EQ(error_code_of(read(b)), ErrorCode::not_member);
    ASSERT_TRUE(soon_true([&] { return live_state() == kWaitingForPhone; }));
  }
  // The refused copy did not start the half hour again.
  f->clock->advance(std::chrono::seconds(799));
  // Real time for the runtime to act on the moved clock. A wait that ended one second too early
  // would show up in the next check.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(live_state(), kWaitingForPhone);
  f->clock->advance(std::chrono::seconds(1));
  const RestoreLive over = ended();
  EXPECT_EQ(over.state, kRestoreFailed);
  EXPECT_EQ(over.error, "timeout");
  EXPECT_EQ(
      log().with_message("continue this family: the wait for a phone ended")[0].fields.at("reason"),
      "timeout");
}

TEST_F(RestoreWaitTest, ACancelAndASecondRequestEndTheWait) {
  const auto first = waiting();
  // A second request ends the first wait and waits anew.
  f->clock->advance(std::chrono::milliseconds(7));
  // The id is made from the wall clock's milliseconds, so without the 7 ms step both waits would
  // have the same id and could not be told apart.
  const auto second = waiting();
  EXPECT_EQ(second["state"], "waiting_for_phone");
  EXPECT_NE(second["restore_id"], first["restore_id"]);
  auto events = restore_events();
  // By the time the second request is answered, the first wait has ended and published its
  // failure. The second has published nothing yet, so there is exactly one event and it names the
  // first id.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second,
            (nlohmann::json{
                {"restore_id", first["restore_id"]}, {"state", "failed"}, {"error", "cancelled"}}));

  // The page's cancel.
  state->setup_restore_cancel();
  // The cancel only gives notice and the wait ends on the runtime, so the end is polled for.
  const RestoreLive over = ended();
  EXPECT_EQ(over.error, "cancelled");
  EXPECT_EQ(over.restore_id, second["restore_id"]);
  // Ending a wait that is over already succeeds too, so a caller needn't know whether one still
  // runs.
  EXPECT_TRUE(rt.block_on(state->end_restore_wait()).value());
  EXPECT_FALSE(hidden_folder_here());
}

TEST_F(RestoreWaitTest, APhoneLeavingDuringTheFinishStillEndsDone) {
  waiting();
  // The phone goes while this computer writes the family's record.
  std::promise<void> gone;
  // A shared future can be waited on from another thread without being used up, while the test
  // keeps the promise that releases it.
  auto gone_now = gone.get_future().share();
  // Has two uses: it tells the test that the writing has begun, and it lets only the first call of
  // the hook block.
  std::atomic<bool> once{false};
  record_files = [&]() -> std::error_code {
    if (!once.exchange(true)) gone_now.wait();
    return {};
  };
  auto sending = phone_sends();
  // The phone may leave only after its copy has arrived and the writing has begun. Leaving earlier
  // would break off the copy itself, and the restore would go back to waiting or fail instead of
  // finishing.
  ASSERT_TRUE(soon_true([&] { return once.load(); }));
  ASSERT_TRUE(rt.block_on(phone_node->shutdown_within(10s)).value());
  // Cleared so that TearDown doesn't shut the same node down a second time.
  phone_node.reset();
  gone.set_value();
  // The fallback is a successful exchange, so a task without a result fails this check; only an
  // exchange that really ended in an error passes.
  EXPECT_FALSE(sending.wait_blocking().value_or(
      std::expected<qor_net::recordsync::RecordSyncReport, qor_net::error::NetError>{}));
  // The family is complete on this computer at this point, so the lost closing round is logged and
  // doesn't turn the restore into a failure.
  EXPECT_EQ(ended().state, kRestoreDone);
  EXPECT_EQ(log().with_message("the phone left before it had this computer's entries").size(), 1u);
  EXPECT_TRUE(state->installed_node());
}

TEST_F(RestoreWaitTest, AFailureWritingTheRecordLeavesNoHiddenFolder) {
  waiting();
  // Each call fails here, unlike the hook of the test before, which only delays the first.
  record_files = [] { return std::make_error_code(std::errc::io_error); };
  auto sending = phone_sends();
  const RestoreLive over = ended();
  EXPECT_EQ(over.state, kRestoreFailed);
  // The page gets the general word "internal"; the I/O error itself is not passed on.
  EXPECT_EQ(over.error, "internal");
  EXPECT_FALSE(hidden_folder_here());
  EXPECT_EQ(log().with_message("continue this family: failed after the phone's copy").size(), 1u);
  // The phone is told.
  auto sent = sending.wait_blocking();
  // The task itself ended in order; the exchange inside it carries the error code that this
  // computer sent.
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().error_code(), ErrorCode::internal);
  EXPECT_FALSE(state->installed_node());
}

TEST_F(RestoreWaitTest, TheRequestsFieldsAreReadInOrder) {
  const auto list = body()["recovery_words"];
  const std::string folder = photos.string();
  // The details for a field problem: a list with one entry that names the field and what is wrong
  // with it.
  const auto fields = [](std::string field, std::string problem) {
    return nlohmann::json{
        {"fields", nlohmann::json::array({{{"field", field}, {"problem", problem}}})}};
  };
  // Problems with the family code take another form, with a reason and the field next to each
  // other.
  const auto code = [](std::string reason) {
    return nlohmann::json{{"reason", reason}, {"field", "family_code"}};
  };
  const auto reason_problem =
      fields("removal_reason", "must be lost_or_stolen or sold_or_replaced");
  struct Case {
    nlohmann::json body;
    std::string message;
    nlohmann::json details;
  };
  // Several bodies have more than one fault, and the answer shows which is read first: the removal
  // reason, then the folder, then the family code, then the words. With a reason of "stolen" and a
  // folder of 7 only the reason is named; a family code of 5 is not looked at until there is a
  // folder. Blank text counts as missing. "ABC" is malformed, while thirty '2's can be read as a
  // code and fail only at its checksum.
  const std::vector<Case> cases{
      {nlohmann::json::object(), "removal_reason", reason_problem},
      {{{"removal_reason", "stolen"}, {"folder", 7}}, "removal_reason", reason_problem},
      {{{"removal_reason", 2}}, "removal_reason", reason_problem},
      {{{"removal_reason", "lost_or_stolen"}, {"family_code", 5}},
       "folder",
       fields("folder", "required")},
      {{{"removal_reason", "sold_or_replaced"}, {"folder", " \t"}},
       "folder",
       fields("folder", "required")},
      {{{"removal_reason", "lost_or_stolen"}, {"folder", folder}, {"family_code", 5}},
       "family_code",
       code("malformed")},
      {{{"removal_reason", "lost_or_stolen"}, {"folder", folder}, {"family_code", "  "}},
       "family_code",
       code("malformed")},
      {{{"removal_reason", "lost_or_stolen"}, {"folder", folder}, {"family_code", "ABC"}},
       "family_code",
       code("malformed")},
      {{{"removal_reason", "lost_or_stolen"},
        {"folder", folder},
        {"family_code", std::string(30, '2')}},
       "family_code",
       code("checksum_failed")},
      // The words are read after the try is counted.
      {{{"removal_reason", "lost_or_stolen"}, {"folder", folder}, {"recovery_words", {"abandon"}}},
       "recovery_words",
       {{"reason", "wrong_count"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto answer = request(c.body);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status(), 422);
    EXPECT_EQ(answer.error().code(), "validation_failed");
    EXPECT_EQ(answer.error().message(), c.message);
    EXPECT_EQ(answer.error().details(), std::optional<nlohmann::json>(c.details));
  }
  // A request refused for one of its fields leaves no live restore behind.
  EXPECT_FALSE(state->restore_live());

  // Four tries were used by the unreadable words; a folder with no family
  // uses none, even with another family's words and a code of its own.
  for (int i = 0; i < 3; ++i) {
    // One counted try in the loop above and three here make four. The cases before the words don't
    // count, as they are refused earlier.
    EXPECT_EQ(request(cases.back().body).error().status(), 422);
  }
  auto other = body();
  const std::array<std::uint8_t, 16> raw{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const auto stranger = *RecoverySecret::from_bytes(raw);
  other["recovery_words"] = nlohmann::json::array();
  for (std::string_view w : stranger.to_words().words()) {
    other["recovery_words"].push_back(std::string(w));
  }
  // The code belongs to the same stranger as the words, so the request is consistent in itself.
  other["family_code"] = qor_family_code::testing::write_code(stranger.family_id());
  // The folder holds no family to compare the words with, so they can't be wrong here: the wait
  // starts and the count stays at four.
  auto started = request(other);
  ASSERT_TRUE(started) << started.error().body();
  EXPECT_EQ(started->at("state"), "waiting_for_phone");
  // The fifth counted try still gets the usual 422; the sixth is the first to be held back.
  EXPECT_EQ(request(cases.back().body).error().status(), 422);
  const auto limited = request(cases.back().body);
  EXPECT_EQ(limited.error().status(), 429);
  // The clock hasn't moved, so the oldest try has age zero and the whole window of 600,000 ms is
  // left.
  EXPECT_EQ(limited.error().retry_after_ms(), 600000u);
}

TEST_F(RestoreWaitTest, AFolderThatCannotBeWrittenOrNoAddressEndsTheRequest) {
  // The folder check answers in order but says the folder is not writable, and the request turns
  // that into a problem with the folder field.
  const auto writable = request(body(), check(false));
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().status(), 422);
  EXPECT_EQ(
      writable.error().details(),
      std::optional<nlohmann::json>(ApiError::validation_fields({{"folder", "not_writable"}})));
  // A refusal of the folder check is the answer as it gives it.
  const auto refused = request(body(), [](const std::string&) {
    // Here the check succeeds as a call and names a refusal in its JSON; the word it gives becomes
    // the reason in the details.
    return std::expected<nlohmann::json, ApiError>(nlohmann::json{{"refused", "system_folder"}});
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().details(),
            std::optional<nlohmann::json>(
                nlohmann::json{{"reason", "system_folder"}, {"fields", {{"folder", "refused"}}}}));

  // Bound to loopback alone, the listener has no address a phone could
  // dial: no wait, and the listener is closed.
  StateSeams seams;
  seams.transport_clock = qor_clock::SystemClock::shared();
  // This state replaces the fixture's and has no restore_link seam, so the real search for a
  // dialable address runs.
  make_state(std::move(seams), nullptr, 0, f->clock);
  const auto nowhere = request(body());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().status(), 409);
  EXPECT_EQ(nowhere.error().message(), "this computer has no address a phone could dial");
  EXPECT_EQ(nowhere.error().details(),
            std::optional<nlohmann::json>(nlohmann::json{{"reason", "no_address"}}));
  EXPECT_FALSE(state->restore_live());
}

TEST_F(RestoreWaitTest, RestoreIdsAreTheWallClocksLastSixteenBits) {
  // 65536 * 27,000,000 has sixteen zero bits at its end and gives "rs_0". Adding 0x0a gives
  // "rs_a", without padding. In the last case one more multiple of 65536 changes nothing and
  // 0xbeef stays.
  for (const auto& [wall, id] : std::vector<std::pair<std::uint64_t, std::string>>{
           {65536ULL * 27'000'000, "rs_0"},
           {65536ULL * 27'000'000 + 0x0a, "rs_a"},
           {65536ULL * 27'000'001 + 0xbeef, "rs_beef"}}) {
    f->clock->set_wall_ms(wall);
    // Each request ends the wait that the round before began, so one state serves for all three
    // times.
    EXPECT_EQ(waiting()["restore_id"], id);
  }
}

TEST_F(RestoreWaitTest, AComputerThatIsAMemberAlreadyAppendsOnlyTheRemoval) {
  // The family took this computer in before its old Photo home was lost.
  f->write(f->root,
           {f->device_added(f->root, my_keys->signing_key(), qor_net::testfamily::kPhotoHome)});
  const DeviceId root{words->family_root_key().public_key()};
  // Counted after this computer was added to the family and before the restore, so the growth of
  // the root's log is the restore's alone.
  const auto before = f->whole().log(root).size();
  waiting();
  auto sending = phone_sends();
  const RestoreLive done = ended();
  ASSERT_EQ(done.state, kRestoreDone) << done.json();
  EXPECT_EQ(done.removed_devices, std::vector<std::string>{"device " + home.short_text()});
  state->record()->read([&](const qor_record::record::FamilyRecord& r) {
    const auto& log = r.log(root);
    // Exactly one entry more: the removal. A second "added" entry for this computer would make it
    // two.
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(r.state().removal(home), (qor_record::state::Removal{2, home_seq, true}));
  });
  EXPECT_TRUE(sending.wait_blocking());
}

TEST_F(RestoreWaitTest, ANodeThatNeverStartsIsTriedTenTimesAndTheFamilyStands) {
  // The only port the node may take is held already.
  const HeldUdpPort held;
  StateSeams seams;
  seams.transport_clock = qor_clock::SystemClock::shared();
  // The state is limited to the held port, so each start of its node has to fail for as long as
  // `held` lives.
  make_state(std::move(seams), nullptr, held.port(), f->clock);
  const SharedRecord record{f->record_for(me)};
  // The start is called directly, without a wait or a phone, so only its repeats are under test.
  auto starting = rt.spawn(qor_state::online::start_restored_node(state, my_keys, record));
  // Each pause between two starts passes on the family's clock.
  while (!starting.is_finished()) {
    // The pause passes only when the clock is moved, and a step taken before the task has begun
    // its pause may not count towards it. So the clock is moved again and again, with a short real
    // sleep to let the task go on, until the task ends.
    f->clock->advance(qor_state::online::kRestoreNodePause);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Ten failed starts are logged one by one, then a single line says that the node did not start.
  // The task ends normally after that, only without a node in place.
  EXPECT_EQ(log().with_message(qor_state::online::kStartFailed).size(), 10u);
  EXPECT_EQ(log().with_message("continue this family: the network node did not start").size(), 1u);
  EXPECT_FALSE(state->installed_node());
}

}  // namespace
}  // namespace qor_state::testing
