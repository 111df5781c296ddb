// A real ReplicaHandler serving a scripted puller over QUIC on 127.0.0.1:
// the start and its scope table, inventories, pages, files, stored
// messages, confirmations and the end.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "serve_fixture.hpp"

namespace replica_test {
namespace {

// Runs a ReplicaHandler as a task on the pair's loop while the test plays the puller through the
// pair. A session goes connect, serve, a start message, its answer, then whatever the test sends;
// serve takes the pair's home session, so the next session needs a new connect. The handler reads
// its photos from the shared source and reports through an observer into the event list. Both
// sides share one loop that advances just while a helper runs it, and the serving side's time
// moves when the test moves the manual clock.
class ServeTest : public ::testing::Test {
 protected:
  // The capture is held by reference and is not the fixture's own, so lines from an earlier test
  // could still be in it and upset the exact counts.
  ServeTest() { log.clear(); }
  ~ServeTest() override {
    // Whatever a test left running ends before the connection goes.
    if (serving.valid() && !serving.is_finished()) {
      // The task must have ended before the members go. The event list and its mutex are declared
      // after the pair and so are destroyed before it, while the pair's destructor still runs the
      // loop; a live session could then call the observer on destroyed members.
      serving.abort();
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!serving.is_finished() && std::chrono::steady_clock::now() < until) {
        pair.ioc.run_for(2ms);
      }
    }
  }

  // The observer captures the fixture itself and appends under the lock. Tests that need a path
  // probe or a first-copy check add them to the returned handler before serving.
  ReplicaHandler handler(std::uint8_t own) {
    auto obs = std::make_shared<const std::function<void(const ReplicaEvent&)>>(
        [this](const ReplicaEvent& e) {
          std::lock_guard l(events_mu);
          events.push_back(e);
        });
    return ReplicaHandler(own, source, clock).with_observer(obs);
  }
  // Serves the pair's session with `h`.
  void serve(const ReplicaHandler& h) {
    // The session moves into the task. A moved-from optional still counts as filled, hence the
    // reset after it. The assignment replaces the previous handle, so an earlier session should be
    // waited for first.
    serving = qor_async::spawn(pair.ioc.get_executor(), h.serve(std::move(*pair.home)));
    pair.home.reset();
  }
  // Leaves the answer unread, so that a caller can expect either an accept or a refusal. The own
  // role is a plain role value, while role_code is the peer's code, which is one higher.
  void start(std::uint64_t role_code, rm::ReplicaStart s, std::uint8_t own = role::photo_home) {
    pair.connect(role_code);
    serve(handler(own));
    pair.send(s.to_map());
  }
  // Starts and takes the replica_accept.
  void accepted(std::uint64_t role_code, std::uint64_t scope, std::uint8_t own = role::photo_home) {
    rm::ReplicaStart s;
    s.scope = scope;
    start(role_code, s, own);
    auto a = pair.next();
    ASSERT_TRUE(a);
    // Comparing whole maps also catches an extra or missing field in the accept.
    ASSERT_EQ(*a, rm::ReplicaAccept{}.to_map());
  }
  void wait_served() {
    // The limit is real time and just stops a hanging test; the manual clock does not move here,
    // so a session waiting for a deadline needs the clock advanced before this call.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!serving.is_finished() && std::chrono::steady_clock::now() < until) {
      pair.ioc.run_for(2ms);
    }
    ASSERT_TRUE(serving.is_finished());
  }
  // Returns a copy, so callers can walk the events without holding the lock the observer needs.
  std::vector<ReplicaEvent> seen() {
    std::lock_guard l(events_mu);
    return events;
  }
  // Keeps the order of arrival, so back() on the result is the latest event of that kind.
  template <class E>
  std::vector<E> seen_of() {
    std::vector<E> out;
    for (const auto& e : seen()) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  // A photo file of `size` bytes in the temporary folder, listed as an item.
  ReplicaItem photo(std::uint32_t n, std::size_t size, std::string rel = {}) {
    std::string bytes(size, '\0');
    // The content depends on n, so small different numbers give different files and hashes: n = 1
    // starts 1, 132, 7 and n = 2 starts 2, 133, 8.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + n) & 0xff);
    const fs::path file = dir.path() / ("photo" + std::to_string(n) + ".jpg");
    qor_testkit::write_file(file, bytes);
    ReplicaItem it;
    // Hashed from the real bytes, so what a puller receives can be checked against the listed
    // hash.
    it.hash = qor_record::crypto::blake3_256(bytes);
    it.size = size;
    it.rel_path = rel.empty() ? "Sam/Phone/2024/05/IMG_" + std::to_string(n) + ".jpg" : rel;
    it.capture_local = "2024-05-01T10:00:00.000";
    // The same moment as capture_local when that is read as UTC.
    it.capture_ms = 1'714'557'600'000;
    // The item goes into the listing and its path into the lookup table. A test can later change
    // one without the other, for instance rewrite the file while the listed size stays.
    source->items.push_back(it);
    source->originals[it.hash] = file;
    return it;
  }
  // The messages up to and including the first of `type`.
  Map until_type(std::uint64_t type) {
    // Messages of other types are dropped on the way and cannot be read again, so a test that
    // needs two types in unknown order has to read them with next(). The bound turns an endless
    // stream of other messages into a failure.
    for (int i = 0; i < 10000; ++i) {
      auto m = pair.next();
      if (!m) throw std::runtime_error("the stream ended");
      if (type_of(*m) == type) return *m;
    }
    throw std::runtime_error("no such message");
  }

  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_");
  qor_testkit::TempDir dir{"qor-replica"};
  // Declared before the pair, whose initialiser takes it: the handler and the serving side's
  // session share this clock, and the puller has its own.
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<TestSource> source = std::make_shared<TestSource>();
  SessionPair pair{clock};
  qor_async::JoinHandle<void> serving;
  std::mutex events_mu;
  std::vector<ReplicaEvent> events;
};

// The capture takes in more than the replica's own lines, so a test that expects silence from the
// replica has to filter by target.
std::vector<qor_testkit::LoggedEvent> replica_lines(qor_testkit::LogCapture& log) {
  std::vector<qor_testkit::LoggedEvent> out;
  for (auto& e : log.all()) {
    if (e.target == kTarget) out.push_back(e);
  }
  return out;
}

TEST_F(ServeTest, SilentStartEndsWithoutMessageLogOrEvent) {
  pair.connect(kMirrorCode);
  // Both counts are taken before serving starts. until_waiting then returns once a new listener
  // stands beyond those that connect left behind; a clock move made earlier would not count
  // towards the start's deadline.
  const auto idle = clock->listener_count();
  const auto begun = clock->listeners_added();
  serve(handler(role::photo_home));
  pair.until_waiting(*clock, begun, idle);
  // The wait for the start lasts 120 seconds: after 119 the session must still be running, and one
  // more second ends it. Settling in between gives a too early end the chance to show.
  clock->advance(119s);
  pair.settle();
  EXPECT_FALSE(serving.is_finished());
  clock->advance(1s);
  wait_served();
  // Nothing came: the stream ends (or the connection with it).
  auto r = pair.run(pair.puller->recv());
  EXPECT_TRUE(!r || !*r);
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(replica_lines(log).empty());
}

TEST_F(ServeTest, TheScopeTableRowByRow) {
  struct Row {
    std::uint8_t own;
    std::uint64_t peer_code;
    std::uint64_t scope;
    bool named;
    std::optional<ErrorCode> code;  // none: accepted
    const char* text;
  };
  // This local shares its name with the role namespace. The rows below can still write
  // role::photo_home, because a name before :: is looked up among namespaces and types and skips
  // variables.
  const ErrorCode role = ErrorCode::role_not_allowed;
  const char* role_text = "this role may not copy this scope from here";
  // Accepted are scope 1 from a Photo home to a Mirror or another home, scope 2 from a Viewer to a
  // home, scopes 3 and 4 from a Photo home to a Viewer, and scope 5 from a Photo home or Mirror to
  // a home when files are named. Scopes 0 and 6 give feature_missing although the same pair of
  // roles is accepted for scope 1.
  const std::vector<Row> rows = {
      {role::photo_home, kMirrorCode, 1, false, {}, ""},
      {role::photo_home, kHomeCode, 1, false, {}, ""},
      {role::photo_home, kViewerCode, 1, false, role, role_text},
      {role::mirror, kMirrorCode, 1, false, role, role_text},
      {role::viewer, kHomeCode, 2, false, {}, ""},
      {role::photo_home, kHomeCode, 2, false, role, role_text},
      {role::photo_home, kViewerCode, 3, false, {}, ""},
      {role::photo_home, kViewerCode, 4, false, {}, ""},
      {role::photo_home, kMirrorCode, 3, false, role, role_text},
      {role::mirror, kViewerCode, 4, false, role, role_text},
      {role::photo_home, kHomeCode, 5, true, {}, ""},
      {role::mirror, kHomeCode, 5, true, {}, ""},
      {role::mirror, kHomeCode, 5, false, ErrorCode::malformed, "scope 5 names no file"},
      {role::viewer, kHomeCode, 5, true, role, role_text},
      {role::photo_home, kMirrorCode, 5, true, role, role_text},
      {role::photo_home, kPhoneCode, 1, false, role, role_text},
      {role::photo_home, 0, 1, false, role, role_text},  // no role code
      {role::photo_home, kMirrorCode, 0, false, ErrorCode::feature_missing,
       "this scope is not built"},
      {role::photo_home, kMirrorCode, 6, false, ErrorCode::feature_missing,
       "this scope is not built"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << "own " << int(r.own) << " peer " << r.peer_code << " scope " << r.scope);
    // The expectations below are exact counts, so each row starts with no lines and no events.
    log.clear();
    {
      std::lock_guard l(events_mu);
      events.clear();
    }
    rm::ReplicaStart s;
    s.scope = r.scope;
    // The source is empty in this test, so an accepted scope 5 shows that a named hash is enough
    // at the start, whether or not the file exists.
    if (r.named) s.photos = {hash_n(1)};
    start(r.peer_code, s, r.own);
    auto m = pair.next();
    ASSERT_TRUE(m);
    if (!r.code) {
      EXPECT_EQ(*m, rm::ReplicaAccept{}.to_map());
      EXPECT_EQ(log.with_message("replica session accepted").size(), 1u);
      // The accepted session has to end here: the next row replaces the handle and clears the
      // events, and a session still running could add its own to that row.
      pair.send(qor_net::msg::Bye{}.to_map());
      wait_served();
      continue;
    }
    auto e = qor_net::msg::ErrorMsg::from_map(*m);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->fatal);
    EXPECT_EQ(e->code, *r.code);
    EXPECT_EQ(e->message, r.text);
    wait_served();
    // A refused session tells no observer.
    EXPECT_TRUE(seen().empty());
    const auto refused = log.with_message("replica refused: the roles do not fit this scope");
    // The log line belongs to role refusals alone; malformed and feature_missing rows must leave
    // none.
    EXPECT_EQ(refused.size(), *r.code == role ? 1u : 0u);
    if (!refused.empty()) {
      EXPECT_EQ(refused[0].level, qor_applog::Level::Info);
      EXPECT_EQ(refused[0].fields.at("peer"), pair.puller_ep->id().short_text());
      EXPECT_EQ(refused[0].fields.at("scope"), std::to_string(r.scope));
    }
  }
}

TEST_F(ServeTest, OtherFirstMessagesAndAnUnreadableList) {
  // Three ways to be wrong: a known message that is not a start, the start's own type number 16
  // with text in field 1, and a map without a type. All get the same fatal answer.
  for (const Map& first :
       {rm::InventoryRequest{}.to_map(), Map{}.with(0u, 16u).with(1u, "x"), Map{}.with(1u, 1u)}) {
    pair.connect(kMirrorCode);
    serve(handler(role::photo_home));
    pair.send(first);
    auto e = qor_net::msg::ErrorMsg::from_map(*pair.next());
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->fatal);
    EXPECT_EQ(e->code, ErrorCode::malformed);
    EXPECT_EQ(e->message, "the first message must be replica_start");
    wait_served();
  }
  // The start itself is good this time, so the refusal comes from reading the items. It happens
  // before any event, and the last check covers all four sessions because the events are not
  // cleared between them.
  source->items_fail = true;
  rm::ReplicaStart s;
  start(kMirrorCode, s);
  auto e = qor_net::msg::ErrorMsg::from_map(*pair.next());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ErrorCode::internal);
  EXPECT_EQ(e->message, "the catalogue could not be read");
  wait_served();
  EXPECT_TRUE(seen().empty());
}

TEST_F(ServeTest, EmptyLibraryGivesOneEmptyInventory) {
  // The manual clock stands still, so the listing time in every answer can be compared exactly.
  clock->set_wall_ms(1'800'000'000'123);
  accepted(kMirrorCode, 1);
  for (std::uint64_t level : {1u, 2u, 7u}) {
    rm::InventoryRequest req;
    req.level = level;
    pair.send(req.to_map());
    auto inv = rm::Inventory::from_map(*pair.next());
    ASSERT_TRUE(inv);
    // Level 7 is unknown and is answered as level 1 instead of being refused.
    EXPECT_EQ(inv->level, level == 2 ? 2u : 1u);
    EXPECT_TRUE(inv->buckets.empty());
    EXPECT_FALSE(inv->more);
    EXPECT_EQ(inv->listed_ms, 1'800'000'000'123u);
  }
  const auto opened = seen_of<event::Opened>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].scope, 1u);
  EXPECT_EQ(opened[0].peer, pair.puller_ep->id());
}

TEST_F(ServeTest, ManyOwnersAndMonthsInRunsOf5000) {
  // 12,001 buckets: one owner per item.
  for (std::uint32_t n = 0; n < 12'001; ++n) {
    ReplicaItem it;
    it.hash = hash_n(n);
    it.size = 10;
    qor_library::replica::Owner o{};
    // Two bytes are enough to keep the owners distinct: the last n, 12,000, is 0x2ee0 and gives
    // 0x2e and 0xe0.
    o[0] = static_cast<std::uint8_t>(n >> 8);
    o[1] = static_cast<std::uint8_t>(n);
    o[2] = 1;
    PersonId p;
    std::copy(o.begin(), o.end(), p.bytes.begin());
    it.person = p;
    // Each owner has a single item and so a single year and month. Both levels therefore have the
    // same 12,001 buckets and must be split alike.
    it.capture_local = n % 2 ? "2021-03-01T00:00:00.000" : "2022-11-01T00:00:00.000";
    it.rel_path = "p/" + std::to_string(n);
    source->items.push_back(it);
  }
  accepted(kMirrorCode, 1);
  for (std::uint64_t level : {1u, 2u}) {
    rm::InventoryRequest req;
    req.level = level;
    pair.send(req.to_map());
    std::vector<std::size_t> sizes;
    std::vector<bool> more;
    for (;;) {
      auto inv = rm::Inventory::from_map(*pair.next());
      ASSERT_TRUE(inv);
      sizes.push_back(inv->buckets.size());
      more.push_back(inv->more);
      // The more flag is what ends a run; one read beyond the last part would wait for a message
      // that does not come.
      if (!inv->more) break;
    }
    // 5000 + 5000 + 2001 = 12,001, with the flag off on the last part alone.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5000, 2001}));
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  }
  // A month request limited to one (owner, year): one bucket.
  rm::InventoryRequest req;
  req.level = 2;
  // Item 1 has an odd n and so lies in March 2021, which gives month 3 below. An even item lies in
  // 2022 and would have nothing for this filter.
  req.filter = {{source->items[1].bucket_key().owner, 2021}};
  pair.send(req.to_map());
  auto inv = rm::Inventory::from_map(*pair.next());
  ASSERT_TRUE(inv);
  ASSERT_EQ(inv->buckets.size(), 1u);
  EXPECT_EQ(inv->buckets[0].key.month, 3u);
}

TEST_F(ServeTest, PagesByCountByBytesAndAnyCursor) {
  for (std::uint32_t n = 0; n < 4500; ++n) {
    ReplicaItem it;
    // hash_n puts n into the first bytes, highest first, so the items stand in the same order by
    // hash as by insertion and page positions can be compared with the source's.
    it.hash = hash_n(n);
    it.size = 100 + n;
    it.capture_local = "2024-05-01T00:00:00.000";
    it.rel_path = "Sam/" + std::to_string(n) + ".jpg";
    source->items.push_back(it);
  }
  accepted(kMirrorCode, 1);
  const auto key = source->items[0].bucket_key();
  rm::ListRequest req;
  req.keys = {key};
  pair.send(req.to_map());
  auto page = rm::ListPage::from_map(*pair.next());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2000u);
  EXPECT_EQ(page->items[0].hash, source->items[0].hash);
  ASSERT_TRUE(page->cursor);
  // The cursor is the index of the next item as eight bytes, highest first: 0x07d0 is 2000, the
  // number of items already sent.
  EXPECT_EQ(*page->cursor, (qor_cbor::Bytes{0, 0, 0, 0, 0, 0, 0x07, 0xd0}));
  // Counted once, for the request without a cursor.
  auto progress = seen_of<event::Progress>();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].counters.listed_files, 4500u);

  req.cursor = page->cursor;
  pair.send(req.to_map());
  page = rm::ListPage::from_map(*pair.next());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.front().hash, source->items[2000].hash);
  // Built by hand to show that a position can be asked for directly. From item 4000 of 4500 there
  // are 500 left, which fit on one page, so no cursor follows.
  req.cursor = qor_cbor::Bytes{0, 0, 0, 0, 0, 0, 0x0f, 0xa0};  // 4000
  pair.send(req.to_map());
  page = rm::ListPage::from_map(*pair.next());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 500u);
  EXPECT_FALSE(page->cursor);
  EXPECT_EQ(seen_of<event::Progress>().size(), 1u);

  // Cursors of other lengths are served from the first item.
  for (std::size_t len : {0u, 5u, 9u}) {
    // Filled with 0xff so that a cursor read as a number in spite of its length would point far
    // beyond the list and the first item would not come back.
    req.cursor = qor_cbor::Bytes(len, 0xff);
    pair.send(req.to_map());
    page = rm::ListPage::from_map(*pair.next());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->items.front().hash, source->items[0].hash) << len;
  }
  // A bucket nobody has: an empty page.
  req.keys = {qor_library::replica::BucketKey{{}, 1999, 1}};
  req.cursor.reset();
  pair.send(req.to_map());
  page = rm::ListPage::from_map(*pair.next());
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->items.empty());
  EXPECT_FALSE(page->cursor);
}

TEST_F(ServeTest, PagesStopAt900KiB) {
  for (std::uint32_t n = 0; n < 400; ++n) {
    ReplicaItem it;
    it.hash = hash_n(n);
    it.capture_local = "2024-05-01T00:00:00.000";
    // 1000 + n stays at four digits up to 1399, so every path has 3994 bytes and all items encode
    // to the same length. The 400 paths alone make 1,597,600 bytes, while 400 items are far below
    // the 2000 a page may hold, so it is the byte limit that ends the page.
    it.rel_path = std::string(3990, 'a') + std::to_string(1000 + n);
    ASSERT_EQ(it.rel_path.size(), 3994u);
    source->items.push_back(it);
  }
  accepted(kMirrorCode, 1);
  rm::ListRequest req;
  req.keys = {source->items[0].bucket_key()};
  pair.send(req.to_map());
  auto page = rm::ListPage::from_map(*pair.next());
  ASSERT_TRUE(page);
  std::size_t bytes = 0;
  for (const auto& it : page->items)
    bytes += qor_cbor::Value(rm::item_to_value(it)).encode().size();
  const std::size_t one = qor_cbor::Value(rm::item_to_value(page->items[0])).encode().size();
  // The limit is tested after an item is added: the page reaches it with its last item and was
  // below it before. As the items are equally long, the first one's length stands for the last
  // one's.
  EXPECT_GE(bytes, kPageBytes);
  EXPECT_LT(bytes - one, kPageBytes);
  ASSERT_TRUE(page->cursor);
  EXPECT_LT(page->items.size(), 400u);
}

TEST_F(ServeTest, FilesEqualTheirSources) {
  // Three blocks of 65,536 bytes and 17 more, so the last piece is a short one; the second file is
  // a single byte.
  const ReplicaItem a = photo(1, 3 * 65536 + 17);
  const ReplicaItem b = photo(2, 1);
  const fs::path small = dir.path() / "small.jpg";
  qor_testkit::write_file(small, std::string(999, 's'));
  // Part 3 is served from the 320 pixel preview, so the same hash can be asked for twice with
  // different bytes behind it.
  source->previews[{a.hash, 320}] = small;
  accepted(kMirrorCode, 1);
  rm::Need need;
  need.items = {{a.hash, 1, 0}, {b.hash, 1, 0}, {a.hash, 3, 0}};
  pair.send(need.to_map());
  // The streams may arrive in any order, so each file is found by the hash and part in its header
  // and not by its position in the request.
  std::map<std::pair<Hash32, std::uint64_t>, GotFile> got;
  for (int i = 0; i < 3; ++i) {
    GotFile f = pair.take_file();
    EXPECT_TRUE(f.ended);
    got[{f.header.hash, f.header.part}] = f;
  }
  std::set<std::pair<Hash32, std::uint64_t>> done;
  // The confirmations travel on the message stream, apart from the file streams, and are likewise
  // collected without regard to order.
  for (int i = 0; i < 3; ++i) {
    auto d = rm::FileDone::from_map(until_type(rm::kind::file_done));
    ASSERT_TRUE(d);
    done.insert({d->hash, d->part});
  }
  EXPECT_EQ(done.size(), 3u);
  // Each received file hashes like its source under b3sum.
  const auto b3 = [&](const fs::path& p) {
    // An outside program does the hashing, so the check does not lean on the library under test.
    // The b3sum command must be installed.
    auto r = qor_testkit::run_command("b3sum --no-names '" + p.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  int n = 0;
  for (const auto& [key, f] : got) {
    const fs::path out = dir.path() / ("got" + std::to_string(n++));
    qor_testkit::write_file(out, f.bytes);
    const fs::path src = key.second == 3 ? small : source->originals.at(key.first);
    EXPECT_EQ(b3(out), b3(src));
    EXPECT_EQ(f.header.size, fs::file_size(src));
    EXPECT_EQ(f.header.offset, 0u);
    // A preview carries the path of its original, not that of the preview file.
    EXPECT_EQ(f.header.path, key.first == a.hash ? a.rel_path : b.rel_path);
  }
  // Previews are left out of these counters: three files were asked for, but just the two
  // originals count, with 196,625 + 1 bytes.
  EXPECT_EQ(seen_of<event::Progress>().back().counters.asked_files, 2u);
  EXPECT_EQ(seen_of<event::Progress>().back().counters.asked_bytes, a.size + b.size);
}

TEST_F(ServeTest, OffsetsSizesAndRefusals) {
  const ReplicaItem a = photo(1, 5000);
  const ReplicaItem changed = photo(2, 300);
  accepted(kMirrorCode, 1);
  // The original grows after the list was taken.
  qor_testkit::write_file(source->originals.at(changed.hash), std::string(301, 'x'));

  rm::Need need;
  // An offset equal to the size is valid: the stream has a header and no bytes, ends normally and
  // is confirmed like any other.
  need.items = {{a.hash, 1, 5000}};
  pair.send(need.to_map());
  GotFile f = pair.take_file();
  EXPECT_TRUE(f.ended);
  EXPECT_TRUE(f.bytes.empty());
  EXPECT_EQ(f.header.offset, 5000u);
  EXPECT_EQ(f.header.size, 5000u);
  EXPECT_EQ(*rm::FileDone::from_map(until_type(rm::kind::file_done)), (rm::FileDone{a.hash, 1}));

  need.items = {{a.hash, 1, 1200}};
  pair.send(need.to_map());
  f = pair.take_file();
  // 5000 - 1200 = 3800: the stream carries what follows the offset, not the whole file.
  EXPECT_EQ(f.bytes.size(), 3800u);
  (void)until_type(rm::kind::file_done);

  struct Case {
    rm::NeedItem item;
    std::uint64_t code, advice;
  };
  // In turn: an offset one past the end, a file whose size on disk (301) differs from the listed
  // 300, a hash the source does not know, and a preview that does not exist. The last two are
  // answered alike.
  for (const Case& c : {Case{{a.hash, 1, 5001}, 42, 1}, Case{{changed.hash, 1, 0}, 36, 2},
                        Case{{hash_n(77), 1, 0}, 40, 3}, Case{{a.hash, 2, 0}, 40, 3}}) {
    need.items = {c.item};
    pair.send(need.to_map());
    auto failed = rm::FileFailed::from_map(until_type(rm::kind::file_failed));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->hash, c.item.hash);
    EXPECT_EQ(failed->code, c.code);
    EXPECT_EQ(failed->advice, c.advice);
  }
}

TEST_F(ServeTest, ScopesAllowTheirKindsOnly) {
  const ReplicaItem a = photo(1, 10);
  const fs::path small = dir.path() / "small.jpg";
  qor_testkit::write_file(small, "ssss");
  // Both previews exist, so a refusal below comes from the scope's rule with code 14 and not from
  // a missing file, which would give 40.
  source->previews[{a.hash, 320}] = small;
  source->previews[{a.hash, 1600}] = small;
  struct Case {
    std::uint64_t scope, kind;
    bool allowed;
  };
  // Scope 3 gives out part 3 alone; scope 4 adds the originals, part 1. Part 2 is refused in both.
  for (const Case& c : {Case{3, 1, false}, Case{3, 2, false}, Case{3, 3, true}, Case{4, 1, true},
                        Case{4, 2, false}, Case{4, 3, true}}) {
    SCOPED_TRACE(testing::Message() << "scope " << c.scope << " kind " << c.kind);
    accepted(kViewerCode, c.scope);
    rm::Need need;
    need.items = {{a.hash, c.kind, 0}};
    pair.send(need.to_map());
    if (c.allowed) {
      (void)pair.take_file();
      (void)until_type(rm::kind::file_done);
    } else {
      auto failed = rm::FileFailed::from_map(until_type(rm::kind::file_failed));
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->code, 14u);
      EXPECT_EQ(failed->advice, 3u);
    }
    pair.send(qor_net::msg::Bye{}.to_map());
    wait_served();
  }
}

TEST_F(ServeTest, RelayedPathsAndTheFirstCopy) {
  const ReplicaItem a = photo(1, 3 * 1024 * 1024);
  auto relayed = std::make_shared<const std::function<PathClass(const DeviceId&, PathClass)>>(
      [](const DeviceId&, PathClass) { return PathClass::relayed; });
  // The check denies a first copy in both runs, so what differs is the claim in the start; the
  // second run shows that the claim alone is enough.
  auto no_first = std::make_shared<const std::function<bool(const DeviceId&)>>(
      [](const DeviceId&) { return false; });
  const auto serve_with = [&](bool claim) {
    pair.connect(kMirrorCode);
    serve(handler(role::photo_home).with_path_probe(relayed).with_first_copy_check(no_first));
    rm::ReplicaStart s;
    s.first_copy = claim;
    pair.send(s.to_map());
    ASSERT_EQ(type_of(*pair.next()), rm::kind::replica_accept);
    rm::Need need;
    // There is no preview for this photo. In the second run it still fails with 22 and not with
    // 40, so the path is judged before the file is looked for.
    need.items = {{a.hash, 1, 0}, {a.hash, 3, 0}};
    pair.send(need.to_map());
  };
  // Not a first copy: relayed paths carry files.
  serve_with(false);
  GotFile f = pair.take_file();
  EXPECT_EQ(f.bytes.size(), a.size);
  (void)until_type(rm::kind::file_done);
  pair.send(qor_net::msg::Bye{}.to_map());
  wait_served();
  // A first copy over a relayed path: every file is refused, to try later.
  serve_with(true);
  for (int i = 0; i < 2; ++i) {
    auto failed = rm::FileFailed::from_map(until_type(rm::kind::file_failed));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, 22u);
    EXPECT_EQ(failed->advice, 2u);
  }
}

TEST_F(ServeTest, ADirectOnlyPathIsTestedAgainAfterEachMiB) {
  // Three MiB leave room for a path test after the first MiB, well before the file's end.
  const ReplicaItem a = photo(1, 3 * 1024 * 1024);
  // Direct when the file starts, relayed from then on.
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto turning = std::make_shared<const std::function<PathClass(const DeviceId&, PathClass)>>(
      [asked](const DeviceId&, PathClass live) {
        // The first call passes on the session's own path class, which the pair sets to direct;
        // every later call answers relayed.
        return (*asked)++ == 0 ? live : PathClass::relayed;
      });
  pair.connect(kMirrorCode);
  serve(handler(role::photo_home).with_path_probe(turning));
  rm::ReplicaStart s;
  // Without this claim the path would not matter and the file would be sent whole.
  s.first_copy = true;
  pair.send(s.to_map());
  ASSERT_EQ(type_of(*pair.next()), rm::kind::replica_accept);
  rm::Need need;
  need.items = {{a.hash, 1, 0}};
  pair.send(need.to_map());
  GotFile f = pair.take_file();
  EXPECT_EQ(f.reset, std::optional<std::uint64_t>(22u));
  EXPECT_FALSE(f.ended);
  // A reset may discard bytes that were already sent, so the received length has just an upper
  // bound and is not compared with one MiB.
  EXPECT_LT(f.bytes.size(), a.size);
  auto failed = rm::FileFailed::from_map(until_type(rm::kind::file_failed));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, 22u);
  EXPECT_EQ(failed->advice, 2u);
  // Once at the start and once after the first MiB; the failed test stops the file, so no third
  // call is made.
  EXPECT_EQ(asked->load(), 2);
}

TEST_F(ServeTest, APhotoHomeIsAFirstCopyOnlyWhenItSaysSo) {
  const ReplicaItem a = photo(1, 100);
  auto relayed = std::make_shared<const std::function<PathClass(const DeviceId&, PathClass)>>(
      [](const DeviceId&, PathClass) { return PathClass::relayed; });
  // The path is relayed in both rounds. Without the claim the 100 bytes arrive; with it the same
  // request fails with code 22.
  for (bool claim : {false, true}) {
    pair.connect(kHomeCode);
    // The check would call every Mirror a first copy; it is not asked for
    // a Photo home.
    serve(handler(role::photo_home).with_path_probe(relayed));
    rm::ReplicaStart s;
    s.first_copy = claim;
    pair.send(s.to_map());
    ASSERT_EQ(type_of(*pair.next()), rm::kind::replica_accept);
    rm::Need need;
    need.items = {{a.hash, 1, 0}};
    pair.send(need.to_map());
    if (claim) {
      EXPECT_EQ(rm::FileFailed::from_map(until_type(rm::kind::file_failed))->code, 22u);
    } else {
      EXPECT_EQ(pair.take_file().bytes.size(), 100u);
    }
    pair.send(qor_net::msg::Bye{}.to_map());
    wait_served();
  }
}

TEST_F(ServeTest, The4001stAskedFileIsRefusedAtOnce) {
  // A file far larger than the stream windows: sends stall while nobody
  // reads them.
  const fs::path big = dir.path() / "big.jpg";
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the test does not have to fill 256 MiB on disk.
    ASSERT_EQ(::ftruncate(fd, 256ll << 20), 0);
    ::close(fd);
  }
  ReplicaItem it;
  // A made-up hash will do, as the content is not read back here.
  it.hash = hash_n(9);
  it.size = 256ull << 20;
  it.rel_path = "Sam/big.jpg";
  source->items.push_back(it);
  source->originals[it.hash] = big;
  accepted(kMirrorCode, 1);
  for (int m = 0; m < 8; ++m) {
    rm::Need need;
    // Eight messages of 500 fill the limit of 4000 exactly. One message cannot carry more than 500
    // entries.
    need.items.assign(500, {it.hash, 1, 0});
    pair.send(need.to_map());
  }
  rm::Need last;
  last.items = {{it.hash, 1, 0}, {it.hash, 3, 0}};
  pair.send(last.to_map());
  // The refusals arrive although none of the 4000 files has been taken, so they do not wait behind
  // them. Part 3 gets code 7 and not the 40 of a missing preview: the limit is tested first.
  for (std::uint64_t kind : {1u, 3u}) {
    auto failed = rm::FileFailed::from_map(until_type(rm::kind::file_failed));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->part, kind);
    EXPECT_EQ(failed->code, 7u);
    EXPECT_EQ(failed->advice, 2u);
  }
  // Counted once: the same pair asked 4,002 times.
  EXPECT_EQ(seen_of<event::Progress>().back().counters.asked_files, 1u);
  // The asked files are still stalled at this point; the session must end without the puller
  // reading them.
  pair.send(qor_net::msg::Bye{}.to_map());
  wait_served();
}

TEST_F(ServeTest, UnknownAndUnreadableMessagesDoNotEndTheSession) {
  accepted(kMirrorCode, 1);
  struct Case {
    Map message;
    std::uint64_t code, type;
  };
  rm::ReplicaStart again;
  Map long_need = rm::Need{}.to_map();
  qor_cbor::Array many;
  // One entry over the limit of 500. Each entry is well formed by itself, so the count is what
  // makes the message unreadable.
  for (int i = 0; i < 501; ++i) {
    many.push_back(qor_cbor::Value(Map{}.with(1u, qor_cbor::Bytes(32, 1)).with(2u, 1u)));
  }
  long_need = Map{}.with(0u, 22u).with(1u, many);
  // Code 1 answers a type that has no place here, be it a second start or the unknown 99; code 2
  // answers a known type whose content cannot be read. The error's number repeats the type it
  // answers.
  for (const Case& c :
       {Case{again.to_map(), 1, 16}, Case{Map{}.with(0u, 99u), 1, 99},
        Case{Map{}.with(0u, 18u).with(1u, "x"), 2, 18}, Case{Map{}.with(0u, 20u), 2, 20},
        Case{long_need, 2, 22}, Case{Map{}.with(0u, 26u).with(1u, 5u), 2, 26}}) {
    pair.send(c.message);
    auto e = qor_net::msg::ErrorMsg::from_map(*pair.next());
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->fatal);
    EXPECT_EQ(e->code.code(), c.code);
    EXPECT_EQ(e->number, c.type);
  }
  // Unanswered: a map without a type, a non-fatal Error, file_failed, an
  // unreadable stored.
  pair.send(Map{}.with(1u, 1u));
  pair.send(qor_net::msg::ErrorMsg(ErrorCode::busy, false).to_map());
  pair.send(rm::FileFailed::of(hash_n(1), 1, 33).to_map());
  pair.send(Map{}.with(0u, 25u));
  // Still serving.
  pair.send(rm::InventoryRequest{}.to_map());
  // This also proves the silence: a reply to any of the four messages before would be read here in
  // place of the inventory.
  EXPECT_EQ(type_of(*pair.next()), rm::kind::inventory);
  // A fatal Error ends it.
  pair.send(qor_net::msg::ErrorMsg(ErrorCode::internal, true).to_map());
  wait_served();
  EXPECT_EQ(seen_of<event::Closed>().size(), 1u);
}

TEST_F(ServeTest, PassEndIsCheckedAgainstListingAskedAndStored) {
  const ReplicaItem a = photo(1, 10);
  const ReplicaItem b = photo(2, 20);
  clock->set_wall_ms(1'800'000'000'000);
  struct Case {
    // None leaves the count out of the message, which is not the same as reporting zero.
    std::optional<std::uint64_t> missing;
    std::int64_t listing_shift;
    bool store_all;
    bool checked;
  };
  // Just the first case is checked. Each of the others breaks one condition: no missing count, a
  // listing time that is not this session's, one photo missing, and one asked file not reported as
  // stored.
  for (const Case& c :
       {Case{0, 0, true, true}, Case{std::nullopt, 0, true, false}, Case{0, -1, true, false},
        Case{1, 0, true, false}, Case{0, 0, false, false}}) {
    log.clear();
    {
      std::lock_guard l(events_mu);
      events.clear();
    }
    accepted(kMirrorCode, 1);
    pair.send(rm::InventoryRequest{}.to_map());
    auto inv = rm::Inventory::from_map(*pair.next());
    ASSERT_TRUE(inv);
    rm::Need need;
    need.items = {{a.hash, 1, 0}, {b.hash, 1, 0}};
    pair.send(need.to_map());
    (void)pair.take_file();
    (void)pair.take_file();
    rm::Stored stored;
    stored.entries = {{a.hash, 1}};
    // With both photos the message has three entries, a, b and a again: the event counts 3, the
    // counters 2 files and 10 + 20 = 30 bytes. Without b they are 2, 1 and 10.
    if (c.store_all) stored.entries.push_back({b.hash, 1});
    stored.entries.push_back({a.hash, 1});  // repeats count in the total only
    pair.send(stored.to_map());
    rm::PassEnd end;
    end.complete = true;
    // The shift of -1 wraps in the cast, and the unsigned addition wraps back, so the result is
    // one millisecond before the listing.
    end.listed_ms = inv->listed_ms + static_cast<std::uint64_t>(c.listing_shift);
    end.missing = c.missing;
    pair.send(end.to_map());
    // No Bye is sent by the puller: the pass end by itself finishes the session.
    wait_served();
    const auto lines = log.with_message("replica pass ended");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields.at("checked"), c.checked ? "true" : "false");
    EXPECT_EQ(lines[0].fields.at("complete"), "true");
    const auto ended = seen_of<event::PassEnded>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].checked, c.checked);
    EXPECT_EQ(ended[0].scope, 1u);
    EXPECT_EQ(ended[0].pass_end, end);
    const auto st = seen_of<event::Stored>();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].originals, c.store_all ? 3u : 2u);
    EXPECT_EQ(seen_of<event::Progress>().back().counters.stored_files, c.store_all ? 2u : 1u);
    EXPECT_EQ(seen_of<event::Progress>().back().counters.stored_bytes, c.store_all ? 30u : 10u);
    // The end: Closed last, then a Bye.
    ASSERT_TRUE(std::holds_alternative<event::Closed>(seen().back()));
    bool bye = false;
    // Reads to the end of the stream, because the confirmations of the two files are still unread
    // in front of the Bye.
    for (auto m = pair.next(); m; m = pair.next()) bye = bye || type_of(*m) == 4;
    EXPECT_TRUE(bye);
    // Another session after the first: the listing time moves on.
    clock->advance(5ms);
  }
}

TEST_F(ServeTest, ConfirmQueriesWithFailingLookups) {
  source->lookups_fail = true;
  // When the lookup fails, a Mirror is told that everything is held and a Viewer that nothing is.
  for (auto [code, held] : {std::pair{kMirrorCode, true}, std::pair{kViewerCode, false}}) {
    accepted(code, code == kMirrorCode ? 1 : 4);
    rm::ConfirmQuery q;
    q.hashes = {hash_n(1), hash_n(2)};
    pair.send(q.to_map());
    auto a = rm::ConfirmAnswer::from_map(*pair.next());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->held.size(), held ? 2u : 0u);
    EXPECT_EQ(a->not_held.size(), held ? 0u : 2u);
    pair.send(qor_net::msg::Bye{}.to_map());
    wait_served();
  }
  // With working lookups: the index for a Mirror, the file for a Viewer.
  source->lookups_fail = false;
  const ReplicaItem a = photo(1, 10);
  // The two lookups are set to disagree: the first photo has a file but is not in the held table,
  // and hash 2 is in the table but has no file. Each answer thus shows which lookup was used; hash
  // 3 is in neither.
  source->held[hash_n(2)] = true;
  accepted(kMirrorCode, 1);
  rm::ConfirmQuery q;
  q.hashes = {a.hash, hash_n(2), hash_n(3)};
  pair.send(q.to_map());
  auto ans = rm::ConfirmAnswer::from_map(*pair.next());
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->held, (std::vector<Hash32>{hash_n(2)}));
  pair.send(qor_net::msg::Bye{}.to_map());
  wait_served();
  accepted(kViewerCode, 3);
  pair.send(q.to_map());
  ans = rm::ConfirmAnswer::from_map(*pair.next());
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->held, (std::vector<Hash32>{a.hash}));
  EXPECT_EQ(ans->not_held, (std::vector<Hash32>{hash_n(2), hash_n(3)}));
}

TEST_F(ServeTest, CarriedPhotosAreFreedOnceStoredAtHome) {
  const fs::path file = dir.path() / "carried.jpg";
  qor_testkit::write_file(file, std::string(40, 'c'));
  ReplicaItem it;
  it.hash = qor_record::crypto::blake3_256(std::string(40, 'c'));
  it.size = 40;
  it.rel_path = "carry/x.jpg";
  source->carried.push_back(it);
  source->carry_files[it.hash] = file;
  accepted(kHomeCode, 2, role::viewer);
  rm::Need need;
  // Part 3 is not allowed in this scope and fails with code 14, while the photo itself is sent.
  need.items = {{it.hash, 1, 0}, {it.hash, 3, 0}};
  pair.send(need.to_map());
  EXPECT_EQ(pair.take_file().bytes, std::string(40, 'c'));
  // The refusal of the preview comes at once, the file's end when it is sent.
  std::multiset<std::uint64_t> types;
  for (int i = 0; i < 2; ++i) {
    auto m = pair.next();
    ASSERT_TRUE(m);
    types.insert(type_of(*m));
    if (type_of(*m) == rm::kind::file_failed) {
      EXPECT_EQ(rm::FileFailed::from_map(*m)->code, 14u);
    }
  }
  EXPECT_EQ(types, (std::multiset<std::uint64_t>{rm::kind::file_done, rm::kind::file_failed}));
  rm::Stored stored;
  // The second hash is not among the carried photos, so it must appear neither in the freed list
  // nor in the event's count.
  stored.entries = {{it.hash, 1}, {hash_n(5), 1}};
  stored.copy = rm::copy_kind::mirror;  // not the home's own library: nothing freed
  pair.send(stored.to_map());
  stored.copy = rm::copy_kind::own_library;
  pair.send(stored.to_map());
  // Messages are handled in order, so once the inventory arrives both stored messages have been
  // dealt with and the freed list can be read.
  pair.send(rm::InventoryRequest{}.to_map());
  (void)until_type(rm::kind::inventory);
  EXPECT_EQ(source->freed, (std::vector<Hash32>{it.hash}));
  const auto freed = seen_of<event::CarryFreed>();
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0].files, 1u);
  EXPECT_EQ(freed[0].bytes, 40u);
}

TEST_F(ServeTest, FifteenMinutesOfSilenceEndTheSession) {
  // The start's own wait has ended once the accept came: what waits then
  // is the silence.
  const auto idle = clock->listener_count();
  const auto begun = clock->listeners_added();
  accepted(kMirrorCode, 1);
  pair.until_waiting(*clock, begun, idle);
  clock->advance(899s);
  pair.settle();
  EXPECT_FALSE(serving.is_finished());
  // Any message starts the silence anew. Reading the answer shows that the request was handled
  // before the clock moves again; without the new start, the next 899 seconds would pass the
  // limit.
  pair.send(rm::InventoryRequest{}.to_map());
  (void)pair.next();
  clock->advance(899s);
  pair.settle();
  EXPECT_FALSE(serving.is_finished());
  // 899 + 1 = 900 seconds since the request, which is exactly the 15 minutes. Unlike a start that
  // never came, this end is logged and reported as Closed.
  clock->advance(1s);
  wait_served();
  EXPECT_EQ(log.with_message("replica session: the receiver said nothing for 15 minutes").size(),
            1u);
  EXPECT_EQ(seen_of<event::Closed>().size(), 1u);
}

}  // namespace
}  // namespace replica_test
