// The pulling side's comparison of bucket summaries, its item listing and
// its need lists, against a real serving handler and a scripted sender on
// 127.0.0.1.

#include "qor/transfer/replica/compare.hpp"
#include "pull_fixture.hpp"

namespace replica_test {
namespace {

// Sets a scripted sender against the puller's end of a connected session. The sender keeps the
// messages it receives in sender.got, so a test can check the conversation as well as the result:
// which requests were sent, in what order and with which keys.
class CompareTest : public ::testing::Test {
 protected:
  CompareTest() { pair.connect(kMirrorCode); }

  // Takes own and forced by value, so both live until pair.run has driven the comparison to its
  // end. A smaller cap lets a test reach the listing limit with a handful of items.
  std::expected<Compared, PullError> run_compare(std::vector<ReplicaItem> own,
                                                 std::set<BucketKey> forced = {},
                                                 std::size_t cap = kMaxListed) {
    return pair.run(compare(*pair.puller, own, forced, cap), 120s);
  }
  std::vector<std::uint64_t> types() const {
    std::vector<std::uint64_t> out;
    for (const auto& m : sender.got) out.push_back(type_of(m));
    return out;
  }
  std::vector<rm::ListRequest> list_requests() const {
    std::vector<rm::ListRequest> out;
    for (const auto& m : sender.got) {
      if (type_of(m) == rm::kind::list_request) out.push_back(*rm::ListRequest::from_map(m));
    }
    return out;
  }
  std::vector<Hash32> hashes(const std::vector<ReplicaItem>& items) {
    std::vector<Hash32> out;
    for (const auto& it : items) out.push_back(it.hash);
    return out;
  }

  // The order of these three matters: members are built as declared, the pair needs the clock and
  // the sender needs the pair.
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  SessionPair pair{clock};
  ScriptedSender sender{pair};
};

TEST_F(CompareTest, LibrariesInStepCostOneInventoryExchange) {
  std::vector<ReplicaItem> both = {item_in(1, 2023, 4), item_in(2, 2024, 5)};
  sender.start(ListingSender{both});
  auto got = run_compare(both);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->items.empty());
  EXPECT_EQ(got->listing_ms, 777u);
  // Equal year summaries settle it: no months are asked for and nothing is listed.
  EXPECT_EQ(types(), std::vector<std::uint64_t>{rm::kind::inventory_request});
}

TEST_F(CompareTest, OnlyTheSendersDifferingYearsAndMonthsAreListed) {
  // 2023 only here, 2024 only at the sender, 2025 on both with one month
  // differing.
  std::vector<ReplicaItem> own = {item_in(1, 2023, 1), item_in(3, 2025, 2), item_in(4, 2025, 3)};
  std::vector<ReplicaItem> theirs = {item_in(2, 2024, 7), item_in(3, 2025, 2), item_in(5, 2025, 3),
                                     item_in(6, 2024, 8)};
  sender.start(ListingSender{theirs});
  auto got = run_compare(own);
  ASSERT_TRUE(got) << got.error().message();
  // The items come in the order of `theirs`, not in that of the keys: 2024-08 is asked for before
  // 2025-03, yet hash 6 follows hash 5.
  EXPECT_EQ(hashes(got->items), (std::vector<Hash32>{hash_n(2), hash_n(5), hash_n(6)}));
  ASSERT_EQ(types(),
            (std::vector<std::uint64_t>{rm::kind::inventory_request, rm::kind::inventory_request,
                                        rm::kind::list_request}));
  auto months = *rm::InventoryRequest::from_map(sender.got[1]);
  EXPECT_EQ(months.level, rm::InventoryRequest::months);
  // 2023 is left out because the sender has nothing there to pull.
  EXPECT_EQ(months.filter, (std::vector<YearOf>{{{}, 2024}, {{}, 2025}}));
  // 2025-02 holds the same photo on both sides and drops out at the month level, leaving the two
  // months of 2024 and 2025-03.
  EXPECT_EQ(list_requests()[0].keys,
            (std::vector<BucketKey>{{{}, 2024, 7}, {{}, 2024, 8}, {{}, 2025, 3}}));
}

TEST_F(CompareTest, ForcedMonthsAreListedOnlyWhereTheSenderHasThem) {
  std::vector<ReplicaItem> both = {item_in(1, 2023, 4), item_in(2, 2023, 5)};
  sender.start(ListingSender{both});
  // 2023-04 agrees but is forced; 2019-01 is a year the sender lacks.
  auto got = run_compare(both, {BucketKey{{}, 2023, 4}, BucketKey{{}, 2019, 1}});
  ASSERT_TRUE(got) << got.error().message();
  // Photo 2 lies in 2023-05, which agrees and is not forced, so it stays unlisted.
  EXPECT_EQ(hashes(got->items), std::vector<Hash32>{hash_n(1)});
  ASSERT_EQ(list_requests().size(), 1u);
  EXPECT_EQ(list_requests()[0].keys, (std::vector<BucketKey>{{{}, 2023, 4}}));
  // The year summaries agree here; 2023 is asked for by month only because of the forced bucket.
  EXPECT_EQ(rm::InventoryRequest::from_map(sender.got[1])->filter,
            (std::vector<YearOf>{{{}, 2023}}));
}

// When the one forced bucket falls in a year that the sender lacks, the pass ends after the year
// inventory, just as if nothing had been forced.
TEST_F(CompareTest, ForcedBucketOfAYearTheSenderLacksAsksNoMonths) {
  std::vector<ReplicaItem> both = {item_in(1, 2023, 4)};
  sender.start(ListingSender{both});
  auto got = run_compare(both, {BucketKey{{}, 2019, 1}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->items.empty());
  EXPECT_EQ(types(), std::vector<std::uint64_t>{rm::kind::inventory_request});
}

TEST_F(CompareTest, AnInventoryOverSeveralMessagesIsGatheredWhole) {
  std::vector<ReplicaItem> theirs;
  for (std::uint32_t y = 0; y < 7; ++y) theirs.push_back(item_in(y, 2000 + y, 1));
  ListingSender s{theirs};
  // Seven years at three a message arrive as 3, 3 and 1.
  s.per_inventory = 3;
  sender.start(s);
  auto got = pair.run(inventory(*pair.puller, rm::InventoryRequest::years, {}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->buckets, rx::buckets(theirs, rx::Level::year));
  // Three messages: the last one's listing time.
  EXPECT_EQ(got->listed_ms, 779u);
}

TEST_F(CompareTest, TwelveThousandMonthsAreListedInChunksWithTheirCursorPages) {
  std::vector<ReplicaItem> theirs;
  for (std::uint32_t y = 0; y < 1000; ++y) {
    // y * 12 + m gives each month a hash number of its own, from 1 to 12000, so that every bucket
    // holds exactly one photo.
    for (std::uint32_t m = 1; m <= 12; ++m) theirs.push_back(item_in(y * 12 + m, 1000 + y, m));
  }
  sender.start(ListingSender{theirs});
  auto got = run_compare({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->items.size(), 12'000u);
  // Pages of 2000: 5000 keys take three requests, 2000 keys one.
  const auto reqs = list_requests();
  ASSERT_EQ(reqs.size(), 7u);
  // 12000 keys are split into chunks of 5000, 5000 and 2000. At 2000 items a page these take 3, 3
  // and 1 requests, seven in all.
  const std::vector<std::size_t> sizes = {5000, 5000, 5000, 5000, 5000, 5000, 2000};
  // The first request of a chunk has no cursor; the ones after it continue the same chunk.
  const std::vector<bool> cursors = {false, true, true, false, true, true, false};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].keys.size(), sizes[i]) << i;
    EXPECT_EQ(reqs[i].cursor.has_value(), cursors[i]) << i;
  }
  // Each further page repeats the keys of its chunk beside the cursor, and the fourth request
  // begins the second chunk.
  EXPECT_EQ(reqs[1].keys, reqs[0].keys);
  EXPECT_EQ(reqs[2].keys, reqs[0].keys);
  EXPECT_NE(reqs[3].keys, reqs[0].keys);
}

TEST_F(CompareTest, TheListingCapEndsThePassOneItemPastIt) {
  std::vector<ReplicaItem> theirs;
  // Eleven photos spread over three months: the cap counts the items of the whole pass, not those
  // of one bucket.
  for (std::uint32_t n = 0; n < 11; ++n) theirs.push_back(item_in(n, 2020, 1 + n % 3));
  sender.start(ListingSender{theirs});
  auto over = run_compare({}, {}, 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "protocol: more than 10 list items");
  // Pins the default cap at two million through the text a user of it would see.
  EXPECT_EQ(fmt::format("more than {} list items", kMaxListed), "more than 2000000 list items");
}

// The other side of the boundary: exactly ten items under a cap of ten are no error.
TEST_F(CompareTest, TheListingCapItselfPasses) {
  std::vector<ReplicaItem> theirs;
  for (std::uint32_t n = 0; n < 10; ++n) theirs.push_back(item_in(n, 2020, 1 + n % 3));
  sender.start(ListingSender{theirs});
  auto got = run_compare({}, {}, 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->items.size(), 10u);
}

// The first case answers with a known message of the wrong type, the second with the right type
// and a number where the buckets belong. The second checks only the start of the error, not the
// decoder's wording.
TEST_F(CompareTest, WrongOrUnreadableAnswersEndThePass) {
  struct Case {
    const char* name;
    Map reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a page for an inventory", rm::ListPage{}.to_map(), "protocol: expected inventory, got 21"},
      {"an inventory without buckets", Map{}.with(0u, rm::kind::inventory).with(1u, 1u),
       "protocol: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new connection and a sender of its own, since a failed comparison leaves
    // its conversation broken off midway.
    sender.stop();
    pair.connect(kMirrorCode);
    ScriptedSender s{pair};
    s.start([&](const Map&) { return std::vector<Map>{c.reply}; });
    auto got = run_compare({});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.text)) << got.error().message();
  }
}

TEST_F(CompareTest, AnUnreadablePageEndsThePass) {
  std::vector<ReplicaItem> theirs = {item_in(1, 2020, 1)};
  ListingSender listing{theirs};
  sender.start([&](const Map& m) -> std::vector<Map> {
    if (type_of(m) == rm::kind::list_request) {
      // The type is right and only the body is wrong. The inventory requests go to the ordinary
      // listing, so that the pass gets as far as its first page.
      return {Map{}.with(0u, rm::kind::list_page).with(1u, std::string("not a list"))};
    }
    return listing(m);
  });
  auto got = run_compare({});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("protocol: ")) << got.error().message();
  // 21 is the type of list_page itself, so this text would mean that a page of the right type had
  // been refused for its type.
  EXPECT_NE(got.error().message(), "protocol: expected list_page, got 21");
}

// The real serving side in step and one year ahead.
TEST_F(CompareTest, ARealServingHandlerIsComparedWith) {
  auto source = std::make_shared<TestSource>();
  source->items = {item_in(1, 2023, 4), item_in(2, 2024, 5)};
  // The handler takes the home session over, so the pair's emptied one is dropped right after.
  auto serving = qor_async::spawn(
      pair.ioc.get_executor(),
      ReplicaHandler(role::photo_home, source, clock).serve(std::move(*pair.home)));
  pair.home.reset();
  // compare starts with the inventory and sends no start of its own, so the test opens the pass by
  // hand and reads the accept first.
  pair.send(rm::ReplicaStart{}.to_map());
  ASSERT_EQ(type_of(*pair.next()), rm::kind::replica_accept);
  auto in_step = run_compare(source->items);
  ASSERT_TRUE(in_step) << in_step.error().message();
  EXPECT_TRUE(in_step->items.empty());
  // The second comparison runs over the same session. Without the 2024 photo on this side, that
  // year exists only at the sender and is listed.
  auto behind = run_compare({source->items[0]});
  ASSERT_TRUE(behind) << behind.error().message();
  EXPECT_EQ(hashes(behind->items), std::vector<Hash32>{hash_n(2)});
  // The handler is still serving at this point; it is aborted, and the loop runs a little longer
  // so that it can wind up.
  serving.abort();
  pair.pump(100ms);
}

class TopUpTest : public CompareTest {
 protected:
  // Runs one top_up against a sender that never replies, then reads back the need messages. It
  // waits up to 10 s of real time for the expected number, and 50 ms more so that a message too
  // many would be seen, which is what gives an expected 0 its meaning.
  std::vector<rm::Need> needs_after(std::deque<NeedItem>& queue, AskedSet& asked,
                                    std::size_t expected) {
    sender.start([](const Map&) { return std::vector<Map>{}; });
    auto r = pair.run(top_up(*pair.puller, queue, asked));
    EXPECT_TRUE(r);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (sender.got.size() < expected && std::chrono::steady_clock::now() < until) pair.pump(5ms);
    pair.pump(50ms);
    std::vector<rm::Need> out;
    for (const auto& m : sender.got) out.push_back(*rm::Need::from_map(m));
    return out;
  }
  // Hash numbers start at 100000, clear of those from asked_of, which start at 0. The offset
  // equals the place in the queue and so shows which entries were sent.
  static std::deque<NeedItem> queued(std::uint32_t n) {
    std::deque<NeedItem> q;
    for (std::uint32_t i = 0; i < n; ++i)
      q.push_back({hash_n(100'000 + i), part_kind::original, i});
    return q;
  }
  static AskedSet asked_of(std::uint32_t n) {
    AskedSet a;
    for (std::uint32_t i = 0; i < n; ++i) a.emplace(hash_n(i), part_kind::original);
    return a;
  }
};

// 1000 less the 990 already asked leaves room for 10, taken from the front of the queue: offsets 0
// to 9 go out and 40 entries stay.
TEST_F(TopUpTest, FillsTheAskedSetToOneThousand) {
  auto queue = queued(50);
  auto asked = asked_of(990);
  auto needs = needs_after(queue, asked, 1);
  ASSERT_EQ(needs.size(), 1u);
  ASSERT_EQ(needs[0].items.size(), 10u);
  EXPECT_EQ(needs[0].items[0].hash, hash_n(100'000));
  EXPECT_EQ(needs[0].items[9].offset, 9u);
  EXPECT_EQ(queue.size(), 40u);
  EXPECT_EQ(asked.size(), 1000u);
}

// Two limits act together: the asked set stops at 1000 of the 1200 queued, and those go out as two
// messages of 500, leaving 200.
TEST_F(TopUpTest, SendsAtMostFiveHundredAMessage) {
  auto queue = queued(1200);
  AskedSet asked;
  auto needs = needs_after(queue, asked, 2);
  ASSERT_EQ(needs.size(), 2u);
  EXPECT_EQ(needs[0].items.size(), 500u);
  EXPECT_EQ(needs[1].items.size(), 500u);
  EXPECT_EQ(queue.size(), 200u);
}

TEST_F(TopUpTest, NothingQueuedOrAThousandAskedSendsNothing) {
  struct Case {
    std::uint32_t queued, asked;
  };
  // Either reason alone is enough: an empty queue with room to ask, or five entries queued with no
  // room. In both the queue keeps its length.
  for (const auto c : {Case{0, 10}, Case{5, 1000}}) {
    auto queue = queued(c.queued);
    auto asked = asked_of(c.asked);
    EXPECT_TRUE(needs_after(queue, asked, 0).empty());
    EXPECT_EQ(queue.size(), c.queued);
    sender.stop();
    pair.connect(kMirrorCode);
    // The messages are counted from the start of sender.got, so the next case needs it empty.
    sender.got.clear();
  }
}

// There is nothing to expect here but the return itself: one item that nobody is writing, and an
// incoming store on a path that does not exist.
TEST_F(TopUpTest, SettlingWithoutWritersReturnsAtOnce) {
  qor_library::incoming::Incoming incoming("/nonexistent", nullptr);
  std::vector<ReplicaItem> items = {item_in(1, 2020, 1)};
  pair.run(settle_old_writers(items, incoming, DeviceId{}, clock));
}

}  // namespace
}  // namespace replica_test
