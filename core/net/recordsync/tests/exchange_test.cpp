// Record conversations over a real QUIC connection on 127.0.0.1: two
// exchanges with each other, or one exchange and the test speaking frames
// for the peer. Waits run on a manual clock.

#include <gtest/gtest.h>

#include <algorithm>

#include "qor/net/family/membership.hpp"
#include "qor/record/family/store/tag.hpp"
#include "wire.hpp"

namespace qor_net::recordsync::testing {
namespace {

using codes::ErrorCode;
using Result = std::expected<void, NetError>;

// The viewer's entries 1 to n, written into the family's whole copy.
std::vector<Entry> viewer_writes(TestFamily& f, std::size_t n) { return f.bulk(f.viewer, n); }

// An entry with one bit of its signature flipped.
std::vector<std::uint8_t> forged(const Entry& e) {
  auto b = bytes_of(e);
  b.back() ^= 0x01;
  return b;
}

constexpr std::uint64_t kSummary = msg::Summary::type;
constexpr std::uint64_t kWant = msg::Want::type;
constexpr std::uint64_t kEntries = msg::Entries::type;
constexpr std::uint64_t kSynced = msg::Synced::type;
constexpr std::uint64_t kError = msg::ErrorMsg::type;

// ---- two exchanges ----

TEST_F(Wire, EqualRecordsCostFourMessages) {
  connect(home, mirror);
  shared::SharedRecord a{f.record_for(home)}, b{f.record_for(mirror)};
  SpyPort *sa = nullptr, *sb = nullptr;
  auto ea = exchange_a(a, home, &sa);
  auto eb = exchange_b(b, mirror, &sb);
  auto ha = qor_async::spawn(ioc.get_executor(), ea.first_round());
  auto hb = qor_async::spawn(ioc.get_executor(), eb.first_round());
  EXPECT_TRUE(finish(ha));
  EXPECT_TRUE(finish(hb));
  EXPECT_EQ(sa->sent_types(), (std::vector<std::uint64_t>{kSummary, kSynced}));
  EXPECT_EQ(sb->sent_types(), (std::vector<std::uint64_t>{kSummary, kSynced}));
  EXPECT_EQ(sa->received_types(), (std::vector<std::uint64_t>{kSummary, kSynced}));
  EXPECT_TRUE(ea.report().already_equal);
  EXPECT_TRUE(eb.report().already_equal);
  auto ra = run(RecordExchange::finish(std::move(ea)));
  auto rb = run(RecordExchange::finish(std::move(eb)));
  EXPECT_EQ(ra.entries_sent, 0u);
  EXPECT_EQ(rb.received.stored, 0u);
}

TEST_F(Wire, TheShorterSideAsksFromItsNextEntry) {
  viewer_writes(f, 7);
  shared::SharedRecord b{f.record_for(mirror)};
  const auto x = viewer_writes(f, 3);
  shared::SharedRecord a{f.record_for(home)};
  connect(home, mirror);
  SpyPort *sa = nullptr, *sb = nullptr;
  auto ea = exchange_a(a, home, &sa);
  auto eb = exchange_b(b, mirror, &sb);
  auto ha = qor_async::spawn(ioc.get_executor(), ea.first_round());
  auto hb = qor_async::spawn(ioc.get_executor(), eb.first_round());
  ASSERT_TRUE(finish(ha));
  ASSERT_TRUE(finish(hb));

  // A asks nothing; B one Want {X, from 8}, answered by one Entries.
  EXPECT_EQ(sa->sent_types(), (std::vector<std::uint64_t>{kSummary, kSynced, kEntries}));
  EXPECT_EQ(sb->sent_types(), (std::vector<std::uint64_t>{kSummary, kWant, kSynced}));
  auto want = *msg::Want::from_map(sb->sent[1]);
  EXPECT_EQ(want, (msg::Want{{{viewer, 8, std::nullopt}}, false, false}));
  auto entries = *msg::Entries::from_map(sa->sent[2]);
  EXPECT_EQ(entries.log, viewer);
  EXPECT_FALSE(entries.more);
  ASSERT_EQ(entries.entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(entries.entries[i], bytes_of(x[i]));
  EXPECT_FALSE(sa->sent[2].get(3u));  // no `more` key at all
  EXPECT_EQ(ea.report().entries_sent, 3u);
  EXPECT_EQ(eb.report().received.stored, 3u);
  EXPECT_FALSE(eb.report().already_equal);
  EXPECT_EQ(summary_of(a).digest, summary_of(b).digest);
}

TEST_F(Wire, AMembershipOnlyRecordTakesMembershipAndTags) {
  // The phone's record was made before the home wrote more; the home then
  // adds a device (a membership entry) and photos' places (not).
  shared::SharedRecord b{f.phone_record(phone)};
  const auto places = f.bulk(f.home, 5);
  f.write(f.home, {f.device_added(f.home, testfamily::key(0x31), testfamily::kViewer)});
  shared::SharedRecord a{f.record_for(home)};
  connect(home, phone);
  SpyPort* sb = nullptr;
  auto ea = exchange_a(a, home);
  auto eb = exchange_b(b, phone, &sb);
  auto ha = qor_async::spawn(ioc.get_executor(), ea.first_round());
  auto hb = qor_async::spawn(ioc.get_executor(), eb.first_round());
  ASSERT_TRUE(finish(ha));
  ASSERT_TRUE(finish(hb));
  EXPECT_EQ(ea.peer_record_kind(), msg::Summary::kind_own_log);
  // The phone asked membership-only (its tags of the home were not checked
  // yet, so a tags-only Want came too).
  bool membership_only = false;
  for (const auto& m : sb->sent) {
    if (*msg::message_type(m) != kWant) continue;
    const auto w = *msg::Want::from_map(m);
    if (w.members_only && !w.mark_ends) membership_only = true;
  }
  EXPECT_TRUE(membership_only);
  b.read([&](const FamilyRecord& r) {
    // The device added is held whole, the places as tags.
    const auto singles = r.singles(home);
    EXPECT_TRUE(std::ranges::any_of(
        singles, [](const Entry& e) { return e.type() == qor_record::body::code::kDeviceAdded; }));
    EXPECT_FALSE(std::ranges::any_of(
        singles, [](const Entry& e) { return !family::is_membership_type(e.type()); }));
    const auto tags = r.tag_map().find(home);
    ASSERT_NE(tags, r.tag_map().end());
    for (const auto& e : places) {
      EXPECT_TRUE(tags->second.contains({e.seq(), e.hash()})) << e.seq();
    }
    // The tags-only answer covered only what the phone held before the
    // round, and the device added came after: not checked yet.
    EXPECT_FALSE(r.checked_tags().contains(home));
  });
  // Once the home wrote on (a place, kept by the phone as a tag), the next
  // round's tags-only range covers all the phone holds: checked then.
  ASSERT_TRUE(a.append(f.home, TestFamily::bulk_items(1, 7000), *clock));
  ha = qor_async::spawn(ioc.get_executor(), ea.first_round());
  hb = qor_async::spawn(ioc.get_executor(), eb.first_round());
  ASSERT_TRUE(finish(ha));
  ASSERT_TRUE(finish(hb));
  EXPECT_TRUE(b.read([&](const FamilyRecord& r) { return r.checked_tags().contains(home); }));
}

// ---- wants ----

TEST_F(Wire, ForkedCopiesAskFromSixtyFourBack) {
  struct Case {
    std::uint64_t count;
    std::uint64_t from;
  };
  for (const Case c : {Case{10, 1}, Case{64, 1}, Case{65, 1}, Case{66, 2}, Case{100, 36}}) {
    TestFamily g;
    g.bulk(g.viewer, c.count);
    shared::SharedRecord r{g.record_for(home)};
    RecordExchange ex(std::make_unique<QuietPort>(mirror), r, clock, home);
    // The peer holds as many of the viewer's entries, ending elsewhere.
    auto lines = summary_of(r).logs;
    for (auto& line : lines) {
      if (line.log == viewer) line.head.bytes.fill(0xEE);
    }
    const auto wants = ex.wants(msg::Summary::make(lines, 1));
    ASSERT_EQ(wants.size(), 1u) << c.count;
    EXPECT_EQ(wants[0], (msg::Want{{{viewer, c.from, std::nullopt}}, false, false})) << c.count;
    // Equal heads: nothing to ask.
    EXPECT_TRUE(ex.wants(summary_of(r)).empty());
  }
}

TEST_F(Wire, ARefusalFromThisPeerHoldsTheAskBackForADay) {
  const auto x = viewer_writes(f, 10);
  const auto peer_summary = summary_of(f.whole());
  struct Case {
    const char* name;
    std::chrono::milliseconds ago;
    bool from_this_peer;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"23 h ago from this peer", 23h, true, false},
      {"24 h ago from this peer", 24h, true, true},
      {"an hour ago from another peer", 1h, false, true},
  };
  for (const auto& c : cases) {
    // The home holds the viewer's 1 to 7 and refused an 8th.
    auto seven = holding(home, viewer, 7);
    const std::vector<std::vector<std::uint8_t>> bad{forged(x[7])};
    const auto rep =
        seven.receive(viewer, bad, c.from_this_peer ? mirror : phone, clock->wall_ms());
    ASSERT_TRUE(rep.first_rejection) << c.name;
    RecordExchange ex(std::make_unique<QuietPort>(mirror), shared::SharedRecord{std::move(seven)},
                      clock, home);
    clock->advance(c.ago);
    const auto wants = ex.wants(peer_summary);
    const bool asked = !wants.empty() && std::ranges::any_of(wants[0].ranges, [&](const auto& w) {
      return w.log == viewer && w.from == 8;
    });
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST_F(Wire, AnEmptyRecordAsksEveryLogFromOne) {
  auto empty =
      FamilyRecord::make(f.identity(mirror), std::make_unique<qor_record::store::MemoryStorage>());
  RecordExchange ex(std::make_unique<QuietPort>(home), shared::SharedRecord{std::move(empty)},
                    clock, mirror);
  const auto peer = summary_of(f.whole());
  const auto wants = ex.wants(peer);
  ASSERT_EQ(wants.size(), 1u);
  ASSERT_EQ(wants[0].ranges.size(), peer.logs.size());
  for (std::size_t i = 0; i < peer.logs.size(); ++i) {
    EXPECT_EQ(wants[0].ranges[i], (msg::WantRange{peer.logs[i].log, 1, std::nullopt}));
  }
}

// ---- answers and batches ----

TEST_F(Wire, BatchesOnTheWire) {
  shared::SharedRecord a{f.record_for(home)};
  connect(home, mirror);
  auto ea = exchange_a(a, home);
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> batches;
  };
  const std::vector<Case> cases = {
      {"2500 of 10 bytes", std::vector<std::size_t>(2500, 10), {1000, 1000, 500}},
      {"35 of 60,000 bytes", std::vector<std::size_t>(35, 60'000), {17, 17, 1}},
      {"none", {}, {0}},
  };
  for (const auto& c : cases) {
    std::vector<EntryBytes> entries;
    for (auto n : c.lengths) {
      entries.push_back(std::make_shared<const std::vector<std::uint8_t>>(n, std::uint8_t{7}));
    }
    const auto before = ea.report().entries_sent;
    auto h = qor_async::spawn(ioc.get_executor(),
                              ea.send_entries_and_tags(std::move(entries), {}, viewer));
    std::vector<std::size_t> got;
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      auto e = b_reads_a<msg::Entries>();
      got.push_back(e.entries.size());
      EXPECT_EQ(e.more, i + 1 < c.batches.size()) << c.name;
      EXPECT_EQ(e.log, viewer);
    }
    EXPECT_TRUE(finish(h));
    EXPECT_EQ(got, c.batches) << c.name;
    EXPECT_EQ(ea.report().entries_sent - before, c.lengths.size());
  }
}

TEST_F(Wire, AnswersToWants) {
  const auto x = viewer_writes(f, 30);
  shared::SharedRecord a{f.record_for(home)};
  connect(home, mirror);
  auto ea = exchange_a(a, home);
  const DeviceId nobody = TestFamily::id(testfamily::key(0x44));

  // An empty range: one empty Entries without `more`.
  auto h = qor_async::spawn(ioc.get_executor(),
                            ea.answer(msg::Want{{{viewer, 31, std::nullopt}}, false, false}));
  auto e = b_reads_a<msg::Entries>();
  EXPECT_TRUE(finish(h));
  EXPECT_TRUE(e.entries.empty());
  EXPECT_FALSE(e.more);

  // An inverted range is empty too; the next range follows it.
  h = qor_async::spawn(ioc.get_executor(),
                       ea.answer(msg::Want{{{viewer, 20, 10}, {viewer, 29, 30}}, false, false}));
  e = b_reads_a<msg::Entries>();
  EXPECT_TRUE(e.entries.empty());
  e = b_reads_a<msg::Entries>();
  EXPECT_EQ(e.entries, (std::vector<qor_cbor::Bytes>{bytes_of(x[28]), bytes_of(x[29])}));
  EXPECT_TRUE(finish(h));

  // Tags-only on a log not held: one closing Entries with key 5 = 0.
  h = qor_async::spawn(ioc.get_executor(),
                       ea.answer(msg::Want{{{nobody, 1, std::nullopt}}, true, true}));
  auto raw = b_reads();
  EXPECT_TRUE(finish(h));
  ASSERT_TRUE(raw);
  e = *msg::Entries::from_map(*raw);
  EXPECT_EQ(e.range_end, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(e.entries.empty() && e.tags.empty() && !e.more);

  // Tags-only on the viewer's log up to 12: its tags, then the closing one.
  h = qor_async::spawn(ioc.get_executor(), ea.answer(msg::Want{{{viewer, 3, 12}}, true, true}));
  e = b_reads_a<msg::Entries>();
  EXPECT_TRUE(e.more);
  ASSERT_EQ(e.tags.size(), 10u);
  const auto tag = qor_record::store::Tag::of(x[2]).to_wire();
  EXPECT_EQ(e.tags[0], qor_cbor::Bytes(tag.begin(), tag.end()));
  e = b_reads_a<msg::Entries>();
  EXPECT_EQ(e.range_end, std::optional<std::uint64_t>(12));
  EXPECT_TRUE(finish(h));

  // Tags-only without the membership-only flag is an ordinary Want.
  h = qor_async::spawn(ioc.get_executor(), ea.answer(msg::Want{{{viewer, 30, 30}}, false, true}));
  e = b_reads_a<msg::Entries>();
  EXPECT_EQ(e.entries.size(), 1u);
  EXPECT_FALSE(e.range_end);
  EXPECT_TRUE(finish(h));
}

TEST_F(Wire, TagsThroughMarksTagsCheckedOnlyWhenTheyCoverWhatIsHeld) {
  for (const std::uint64_t held : {50u, 60u}) {
    TestFamily g;
    g.bulk(g.viewer, held);
    shared::SharedRecord r{g.record_for(home)};
    RecordExchange ex(std::make_unique<QuietPort>(mirror), r, clock, home);
    msg::Entries closing;
    closing.log = viewer;
    closing.range_end = 50;
    ASSERT_TRUE(run(ex.take(closing)));
    EXPECT_EQ(r.read([&](const FamilyRecord& rec) { return rec.checked_tags().contains(viewer); }),
              held == 50)
        << held;
  }
}

// ---- the round against a scripted peer ----

struct Scripted : Wire {
  shared::SharedRecord a{f.record_for(home)};
  SpyPort* sa = nullptr;
  std::optional<RecordExchange> ea;
  std::optional<qor_async::JoinHandle<Result>> round;

  void start() {
    connect(home, mirror);
    ea.emplace(exchange_a(a, home, &sa));
    round.emplace(qor_async::spawn(ioc.get_executor(), ea->first_round()));
    // A's Summary comes first.
    (void)b_reads_a<msg::Summary>();
  }
  // The peer's Summary equal to A's: A says Synced at once.
  void equal_summary() {
    b_sends(summary_of(a).to_map());
    (void)b_reads_a<msg::Synced>();
  }
  Result end_with_synced() {
    b_sends(msg::synced_map());
    return finish(*round);
  }
};

TEST_F(Scripted, AnOversizedBatchIsAnsweredMalformedAndTheRoundGoesOn) {
  start();
  equal_summary();
  qor_cbor::Array many;
  for (int i = 0; i < 1001; ++i) many.emplace_back(qor_cbor::Bytes{1, 2, 3});
  b_sends(Map{}.with(0u, kEntries).with(1u, viewer.bytes).with(2u, qor_cbor::Value(many)));
  auto err = b_reads_a<msg::ErrorMsg>();
  EXPECT_EQ(err.code, ErrorCode::malformed);
  EXPECT_FALSE(err.fatal);
  const auto warned = log.with_message("malformed record message");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at("peer"), mirror.short_text());
  EXPECT_TRUE(end_with_synced());
}

TEST_F(Scripted, AnUnknownTypeIsNamedBackAndTheRoundGoesOn) {
  start();
  equal_summary();
  b_sends(Map{}.with(0u, 21u));
  auto raw = b_reads();
  ASSERT_TRUE(raw);
  auto err = *msg::ErrorMsg::from_map(*raw);
  EXPECT_EQ(err.code, ErrorCode::unknown_message);
  EXPECT_EQ(err.number, std::optional<std::uint64_t>(21));
  EXPECT_EQ(err.details, std::optional<Map>(Map{}.with(5u, 21u)));
  EXPECT_TRUE(log.with_message("malformed record message").empty());
  EXPECT_TRUE(end_with_synced());
}

TEST_F(Scripted, ASecondSummaryIsIgnored) {
  start();
  equal_summary();
  b_sends(msg::Summary::make({}, 1).to_map());
  EXPECT_TRUE(end_with_synced());
  EXPECT_EQ(log.with_message("a second summary ignored").size(), 1u);
  EXPECT_TRUE(ea->report().already_equal);
  EXPECT_EQ(sa->sent_types(), (std::vector<std::uint64_t>{kSummary, kSynced}));
}

TEST_F(Scripted, HelloAndNonFatalErrorsLeaveTheRoundGoingFatalOnesEndIt) {
  start();
  equal_summary();
  b_sends(msg::Hello{}.to_map());
  EXPECT_EQ(b_reads_a<msg::ErrorMsg>().code, ErrorCode::malformed);
  b_sends(msg::ErrorMsg(ErrorCode::busy, false).to_map());
  b_sends(msg::ErrorMsg(ErrorCode::disk_full, true).to_map());
  auto r = finish(*round);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), NetError::Kind::refused);
  EXPECT_EQ(r.error().error_code(), ErrorCode::disk_full);
  EXPECT_EQ(log.with_message("error from the peer").size(), 1u);
}

TEST_F(Scripted, AByeEndsTheRoundAndSoDoesTheStreamsEnd) {
  start();
  msg::Bye bye;
  bye.code = ErrorCode::busy;
  b_sends(bye.to_map());
  auto r = finish(*round);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), NetError::Kind::peer_closed);
  EXPECT_EQ(r.error().wire_code(), ErrorCode::busy);

  // A new round on the same session: the peer's stream ends.
  round.emplace(qor_async::spawn(ioc.get_executor(), ea->first_round()));
  (void)b_reads_a<msg::Summary>();
  ASSERT_TRUE(run(b_session->send(summary_of(a).to_map())));
  run([&]() -> asio::awaitable<void> {
    // Finishing b's control stream ends a's reader.
    auto s = std::move(*b_session);
    b_session.reset();
    co_await session::Session::close(std::move(s), ErrorCode::from_code(0));
  }());
  r = finish(*round);
  ASSERT_FALSE(r);
  // The Bye that close sends comes first.
  EXPECT_EQ(r.error().kind(), NetError::Kind::peer_closed);
}

TEST_F(Scripted, NoMessageForThirtySecondsEndsTheRound) {
  start();
  advance(29s);
  EXPECT_FALSE(round->is_finished());
  advance(1s);
  auto r = finish(*round);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no answer in time: record exchange");
  EXPECT_EQ(r.error().error_code(), ErrorCode::timeout);
}

TEST_F(Scripted, AGapIsAskedAgainFromFurtherBackOnce) {
  // A holds the viewer's 1 to 29. The peer holds 40 of another history of
  // that log (the same family and keys, the viewer's entries different
  // from its first on), so what it sends does not link.
  viewer_writes(f, 40);
  TestFamily g;
  g.write(g.viewer, TestFamily::bulk_items(1, 500));
  const auto other = g.bulk(g.viewer, 39);
  a = shared::SharedRecord{holding(home, viewer, 29)};
  start();
  b_sends(summary_of(g.whole()).to_map());
  auto want = b_reads_a<msg::Want>();
  EXPECT_EQ(want.ranges, (std::vector<msg::WantRange>{{viewer, 30, std::nullopt}}));

  // Its 30 and 31 do not link to A's 29: asked again from max(1, 30 - 64).
  msg::Entries gap;
  gap.log = viewer;
  gap.entries = {bytes_of(other[28]), bytes_of(other[29])};
  ASSERT_EQ(other[28].seq(), 30u);
  b_sends(gap.to_map());
  want = b_reads_a<msg::Want>();
  EXPECT_EQ(want.ranges, (std::vector<msg::WantRange>{{viewer, 1, std::nullopt}}));
  EXPECT_FALSE(want.members_only);

  // The same again (asked now from 1): no further Want; this answer's end
  // closes the last open range and A says Synced.
  b_sends(gap.to_map());
  (void)b_reads_a<msg::Synced>();
  EXPECT_TRUE(end_with_synced());
  EXPECT_EQ(SpyPort::types(sa->sent),
            (std::vector<std::uint64_t>{kSummary, kWant, kWant, kSynced}));
}

TEST_F(Scripted, UnlinkedEntriesUnderAnotherLogAskNothing) {
  viewer_writes(f, 40);
  TestFamily g;
  g.write(g.viewer, TestFamily::bulk_items(1, 500));
  const auto other = g.bulk(g.viewer, 39);
  a = shared::SharedRecord{holding(home, viewer, 29)};
  start();
  b_sends(summary_of(g.whole()).to_map());
  (void)b_reads_a<msg::Want>();
  // The viewer's unlinked 30 sent as the mirror's: refused (another
  // author's), and no Want follows.
  msg::Entries elsewhere;
  elsewhere.log = mirror;
  elsewhere.entries = {bytes_of(other[28])};
  b_sends(elsewhere.to_map());
  EXPECT_EQ(b_reads_a<msg::Reject>().check, 5u);
  // The viewer's range ends empty: A says Synced.
  msg::Entries end;
  end.log = viewer;
  b_sends(end.to_map());
  (void)b_reads_a<msg::Synced>();
  EXPECT_TRUE(end_with_synced());
  EXPECT_EQ(SpyPort::types(sa->sent),
            (std::vector<std::uint64_t>{kSummary, kWant, msg::Reject::type, kSynced}));
}

TEST_F(Scripted, ABatchWithSeveralRefusalsGetsOneReject) {
  const auto x = viewer_writes(f, 5);
  a = shared::SharedRecord{f.record_for(home)};
  const auto more = viewer_writes(f, 3);
  start();
  equal_summary();
  msg::Entries bad;
  bad.log = viewer;
  bad.entries = {forged(more[0]), forged(more[1]), forged(more[2])};
  b_sends(bad.to_map());
  auto reject = b_reads_a<msg::Reject>();
  EXPECT_EQ(reject.author, viewer);
  EXPECT_EQ(reject.seq, 6u);
  EXPECT_EQ(reject.check, 10u);
  EXPECT_TRUE(end_with_synced());
  const auto warned = log.with_message("entry rejected");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at("check"), "S10");
  EXPECT_EQ(warned[0].fields.at("seq"), "6");
  EXPECT_EQ(warned[0].fields.at("log"), viewer.short_text());
  EXPECT_EQ(ea->report().rejected_here, (std::vector<Refusal>{{viewer, 6, 10}}));
  (void)x;
}

TEST_F(Scripted, AGivenSummaryIsHandledFirst) {
  connect(home, mirror);
  ea.emplace(exchange_a(a, home, &sa));
  round.emplace(qor_async::spawn(ioc.get_executor(), ea->first_round_after(summary_of(a))));
  (void)b_reads_a<msg::Summary>();
  (void)b_reads_a<msg::Synced>();
  EXPECT_TRUE(end_with_synced());
  EXPECT_EQ(sa->received_types(), (std::vector<std::uint64_t>{kSynced}));
}

// ---- the ends ----

TEST_F(Scripted, FinishSaysByeAndFailSaysWhy) {
  start();
  equal_summary();
  ASSERT_TRUE(end_with_synced());
  auto h = qor_async::spawn(ioc.get_executor(), RecordExchange::finish(std::move(*ea)));
  ea.reset();
  auto bye = b_reads_a<msg::Bye>();
  EXPECT_EQ(bye.code.code(), 0u);
  EXPECT_FALSE(b_reads());
  auto report = finish(h);
  EXPECT_TRUE(report.already_equal);
  EXPECT_EQ(run(b_conn->closed()).reason.code, 0u);
}

TEST_F(Wire, FailSendsAFatalErrorAndClosesWithItsCode) {
  shared::SharedRecord a{f.record_for(home)};
  connect(home, mirror);
  auto ea = exchange_a(a, home);
  auto h =
      qor_async::spawn(ioc.get_executor(), RecordExchange::fail(std::move(ea), ErrorCode::timeout));
  auto err = b_reads_a<msg::ErrorMsg>();
  EXPECT_TRUE(err.fatal);
  EXPECT_EQ(err.code, ErrorCode::timeout);
  (void)finish(h);
  EXPECT_EQ(run(b_conn->closed()).reason.code, session::close_code(ErrorCode::timeout.code()));
}

// ---- live ----

struct Live : Scripted {
  std::optional<qor_async::JoinHandle<RecordSyncReport>> live;

  void go_live(std::chrono::seconds idle) {
    start();
    equal_summary();
    ASSERT_TRUE(end_with_synced());
    live.emplace(qor_async::spawn(ioc.get_executor(), RecordExchange::live(std::move(*ea), idle)));
    ea.reset();
    pump();
  }
  std::vector<Entry> home_writes(std::size_t n) {
    auto w = a.append(f.home, TestFamily::bulk_items(n, 5000), *clock);
    if (!w) throw std::runtime_error("not written");
    return *w;
  }
};

TEST_F(Live, SilenceClosesTheSessionAndEachPushStartsTheWaitAgain) {
  go_live(10s);
  advance(9s);
  const auto mine = home_writes(1);
  auto e = b_reads_a<msg::Entries>();
  EXPECT_EQ(e.log, home);
  EXPECT_EQ(e.entries, (std::vector<qor_cbor::Bytes>{bytes_of(mine[0])}));
  advance(9s);
  EXPECT_FALSE(live->is_finished());
  advance(1s);
  auto bye = b_reads_a<msg::Bye>();
  EXPECT_EQ(bye.code.code(), 0u);
  advance(2s);
  auto report = finish(*live);
  EXPECT_EQ(report.pushed, 1u);
  EXPECT_EQ(report.entries_sent, 1u);
  EXPECT_EQ(run(b_conn->closed()).reason.code, 0u);
}

TEST_F(Live, EntriesFromThePeerAreNotPushedBackOthersAre) {
  const auto x = viewer_writes(f, 2);
  a = shared::SharedRecord{holding(home, viewer, 0)};
  go_live(10s);
  // The peer sends the viewer's first entry: stored, not pushed back.
  msg::Entries one;
  one.log = viewer;
  one.entries = {bytes_of(x[0])};
  b_sends(one.to_map());
  pump();
  EXPECT_EQ(a.read([&](const FamilyRecord& r) { return r.log(viewer).size(); }), 1u);
  // The second arrives from another peer: pushed.
  const std::vector<std::vector<std::uint8_t>> second{bytes_of(x[1])};
  (void)a.receive(viewer, second, phone, clock->wall_ms());
  auto e = b_reads_a<msg::Entries>();
  EXPECT_EQ(e.entries, (std::vector<qor_cbor::Bytes>{bytes_of(x[1])}));
  // The peer leaves with a Bye: the phase ends without a close from here.
  b_sends(msg::Bye{}.to_map());
  auto report = finish(*live);
  EXPECT_EQ(report.live_batches, 1u);
  EXPECT_EQ(report.received.stored, 1u);
  EXPECT_EQ(report.pushed, 1u);
}

TEST_F(Live, AMembershipOnlyPeerGetsMembershipWholeAndTagsOfTheRest) {
  start();
  b_sends(msg::Summary::make(summary_of(a).logs, msg::Summary::kind_own_log).to_map());
  (void)b_reads_a<msg::Synced>();
  ASSERT_TRUE(end_with_synced());
  live.emplace(qor_async::spawn(ioc.get_executor(), RecordExchange::live(std::move(*ea), 10s)));
  ea.reset();
  pump();
  // One item: a place (tag), a device added (whole); then one of the
  // peer's own entries, stored from another peer (nothing).
  auto written = a.append(f.home,
                          {TestFamily::bulk_items(1, 9000)[0],
                           f.device_added(f.home, testfamily::key(0x32), testfamily::kViewer)},
                          *clock);
  ASSERT_TRUE(written);
  auto tags = b_reads_a<msg::Entries>();
  EXPECT_EQ(tags.log, home);
  EXPECT_TRUE(tags.entries.empty());
  ASSERT_EQ(tags.tags.size(), 1u);
  const auto tag = qor_record::store::Tag::of((*written)[0]).to_wire();
  EXPECT_EQ(tags.tags[0], qor_cbor::Bytes(tag.begin(), tag.end()));
  auto whole = b_reads_a<msg::Entries>();
  EXPECT_EQ(whole.entries, (std::vector<qor_cbor::Bytes>{bytes_of((*written)[1])}));

  const auto own = f.write(f.mirror, TestFamily::bulk_items(1, 9100));
  const std::vector<std::vector<std::uint8_t>> its{bytes_of(own[0])};
  (void)a.receive(mirror, its, viewer, clock->wall_ms());
  pump();  // the item is taken (and its idle wait starts) before time moves
  advance(10s);
  // Nothing came before the Bye.
  auto bye = b_reads_a<msg::Bye>();
  EXPECT_EQ(bye.code.code(), 0u);
  advance(2s);
  auto report = finish(*live);
  EXPECT_EQ(report.pushed, 1u);
}

}  // namespace
}  // namespace qor_net::recordsync::testing
