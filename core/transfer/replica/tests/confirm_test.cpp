// The pulling side's shared pieces and the held-file confirmation against a
// scripted serving side over QUIC on 127.0.0.1, and the confirmation
// against the real serving session.

#include "serve_fixture.hpp"

namespace replica_test {
namespace {

class PullTest : public ::testing::Test {
 protected:
  PullTest() {
    pair.connect(kViewerCode);
    idle_listeners = pair.pclock->listener_count();
  }

  // The serving side's next message (the test plays it).
  std::optional<Map> home_next() {
    auto r = pair.run(pair.home->recv());
    if (!r) return std::nullopt;
    return *r;
  }
  void home_send(const Map& m) {
    auto r = pair.run(pair.home->send(m));
    ASSERT_TRUE(r) << r.error().message();
  }
  template <class T>
  qor_async::JoinHandle<T> puller_task(asio::awaitable<T> a) {
    return qor_async::spawn(pair.ioc.get_executor(), std::move(a));
  }
  template <class T>
  T finish(qor_async::JoinHandle<T>& h) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!h.is_finished() && std::chrono::steady_clock::now() < until) pair.ioc.run_for(2ms);
    if (!h.is_finished()) throw std::runtime_error("the puller did not end");
    return std::move(*h.wait_blocking());
  }
  // How many waits have begun on the puller's clock so far.
  std::uint64_t waits_begun() const { return pair.pclock->listeners_added(); }
  // Runs the loop until the puller waits on a deadline begun after the
  // `begun`-th wait, so that the next move of its clock counts against it.
  void until_waiting(std::uint64_t begun) {
    pair.until_waiting(*pair.pclock, begun, idle_listeners);
  }
  void settle() { pair.settle(); }
  static std::vector<Hash32> hashes(std::uint32_t n) {
    std::vector<Hash32> out;
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(hash_n(i));
    return out;
  }

  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  SessionPair pair{clock};
  std::size_t idle_listeners = 0;
};

TEST_F(PullTest, AnswerSkipsNonFatalErrorsWithAFreshWait) {
  auto begun = waits_begun();
  auto h = puller_task(answer(*pair.puller, "replica_accept"));
  until_waiting(begun);
  pair.pclock->advance(100s);
  settle();
  begun = waits_begun();
  home_send(qor_net::msg::ErrorMsg(ErrorCode::busy, false).to_map());
  until_waiting(begun);
  pair.pclock->advance(100s);  // 200 s in all, 100 s since the Error
  settle();
  EXPECT_FALSE(h.is_finished());
  home_send(rm::ReplicaAccept{}.to_map());
  auto a = finish(h);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, rm::kind::replica_accept);
  EXPECT_EQ(a->map, rm::ReplicaAccept{}.to_map());

  // 120 s of silence.
  begun = waits_begun();
  h = puller_task(answer(*pair.puller, "inventory"));
  until_waiting(begun);
  pair.pclock->advance(120s);
  auto late = finish(h);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "no answer in time: inventory");
}

TEST_F(PullTest, AnswerEndsOnFatalErrorsByeAndUnreadableMessages) {
  struct Case {
    Map message;
    const char* text;
  };
  for (const Case& c : {Case{qor_net::msg::ErrorMsg(ErrorCode::from_code(99), true).to_map(),
                             "refused: other (99)"},
                        Case{qor_net::msg::ErrorMsg(ErrorCode::role_not_allowed, true).to_map(),
                             "refused: role_not_allowed"},
                        Case{qor_net::msg::Bye{}.to_map(), "protocol: bye before list_page"},
                        Case{Map{}.with(1u, 2u), "protocol: "},
                        Case{Map{}.with(0u, 3u).with(1u, "x"), "protocol: "}}) {
    auto h = puller_task(answer(*pair.puller, "list_page"));
    home_send(c.message);
    auto r = finish(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, std::string_view(c.text).size()), c.text);
  }
  // Another type goes back to the caller.
  auto h = puller_task(answer(*pair.puller, "list_page"));
  home_send(Map{}.with(0u, 99u));
  auto other = finish(h);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->type, 99u);
  // The peer's end of the stream.
  h = puller_task(answer(*pair.puller, "list_page"));
  pair.run([&]() -> asio::awaitable<void> {
    co_await qor_net::session::Session::close(std::move(*pair.home), ErrorCode::from_code(0));
  }());
  pair.home.reset();
  auto closed = finish(h);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "protocol: bye before list_page");
}

TEST_F(PullTest, EndEarlySendsMissingAtLeastOneAndWaitsForTheClose) {
  PullReport report;
  report.listing_ms = 4242;
  report.mass_change = true;
  auto begun = waits_begun();
  auto h = puller_task(end_early(*pair.puller, report, 0));
  auto end = rm::PassEnd::from_map(*home_next());
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (rm::PassEnd{false, 4242, 1, true}));
  // Messages in the close wait are dropped; 30 s after the last it ends.
  until_waiting(begun);
  for (int i = 0; i < 2; ++i) {
    begun = waits_begun();
    home_send(rm::ReplicaAccept{}.to_map());
    until_waiting(begun);
    pair.pclock->advance(29s);
    settle();
  }
  EXPECT_FALSE(h.is_finished());
  pair.pclock->advance(1s);
  auto r = finish(h);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, report);

  report.asked = 5;
  report.mass_change = false;
  h = puller_task(end_early(*pair.puller, report, 3));
  end = rm::PassEnd::from_map(*home_next());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->missing, 8u);
  EXPECT_FALSE(end->mass_change);
  pair.run([&]() -> asio::awaitable<void> {
    co_await qor_net::session::Session::close(std::move(*pair.home), ErrorCode::from_code(0));
  }());
  pair.home.reset();
  EXPECT_TRUE(finish(h));
}

TEST_F(PullTest, ConfirmEmptyListAsksNothing) {
  auto h = puller_task(confirm_held_scope(std::move(*pair.puller), {}, rm::scope::fetch_back));
  auto start = home_next();
  ASSERT_TRUE(start);
  // Scope 5 with no hash: no key 3.
  EXPECT_EQ(*start, Map{}.with(0u, 16u).with(1u, 5u));
  home_send(rm::ReplicaAccept{}.to_map());
  auto end = rm::PassEnd::from_map(*home_next());
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (rm::PassEnd{false, 0, 0, false}));
  pair.run([&]() -> asio::awaitable<void> {
    co_await qor_net::session::Session::close(std::move(*pair.home), ErrorCode::from_code(0));
  }());
  pair.home.reset();
  auto r = finish(h);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(PullTest, ConfirmAsksInQueriesOf500AndTrustsOnlyWhatItAsked) {
  const auto all = hashes(1001);
  auto h = puller_task(confirm_held_scope(std::move(*pair.puller), all, rm::scope::fetch_back));
  auto start = rm::ReplicaStart::from_map(*home_next());
  ASSERT_TRUE(start);
  EXPECT_EQ(start->scope, 5u);
  EXPECT_EQ(start->photos, (std::vector<Hash32>{all[0]}));
  EXPECT_FALSE(start->first_copy);
  EXPECT_TRUE(start->albums.empty());
  // A non-fatal Error before the accept is passed over.
  home_send(qor_net::msg::ErrorMsg(ErrorCode::busy, false).to_map());
  home_send(rm::ReplicaAccept{}.to_map());
  std::vector<std::size_t> sizes;
  for (int q = 0; q < 3; ++q) {
    auto query = rm::ConfirmQuery::from_map(*home_next());
    ASSERT_TRUE(query);
    sizes.push_back(query->hashes.size());
    rm::ConfirmAnswer a;
    if (q == 0) {
      // The first query's first two, one named twice, one of the next query
      // and one nobody asked about.
      a.held = {all[0], all[1], all[1], all[600], hash_n(5000)};
    } else if (q == 2) {
      a.held = {all[1000]};
      a.not_held = {all[7]};
    }
    home_send(a.to_map());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 1}));
  auto end = rm::PassEnd::from_map(*home_next());
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (rm::PassEnd{false, 0, 0, false}));
  // The serving side closes right after: the close wait ends at once.
  pair.run([&]() -> asio::awaitable<void> {
    co_await qor_net::session::Session::close(std::move(*pair.home), ErrorCode::from_code(0));
  }());
  pair.home.reset();
  auto r = finish(h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::set<Hash32>{all[0], all[1], all[1000]}));
}

TEST_F(PullTest, ConfirmFailures) {
  struct Case {
    std::vector<Map> answers;  // the accept's place, then the first answer's
    const char* text;
  };
  for (const Case& c : {
           Case{{rm::ConfirmAnswer{}.to_map()}, "protocol: expected replica_accept, got 27"},
           Case{{Map{}.with(0u, 17u)}, "protocol: expected replica_accept, got 17"},
           Case{{rm::ReplicaAccept{}.to_map(), rm::ReplicaAccept{}.to_map()},
                "protocol: expected confirm_answer, got 17"},
           Case{{rm::ReplicaAccept{}.to_map(), Map{}.with(0u, 27u).with(1u, 5u)},
                "protocol: key 1 "},
           Case{{qor_net::msg::ErrorMsg(ErrorCode::role_not_allowed, true).to_map()},
                "refused: role_not_allowed"},
       }) {
    pair.connect(kViewerCode);
    auto h = puller_task(confirm_carried(std::move(*pair.puller), hashes(3)));
    auto start = rm::ReplicaStart::from_map(*home_next());
    ASSERT_TRUE(start);
    EXPECT_EQ(start->scope, 4u);
    EXPECT_TRUE(start->photos.empty());
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      if (i == 1) {
        ASSERT_TRUE(rm::ConfirmQuery::from_map(*home_next()));
      }
      home_send(c.answers[i]);
    }
    auto r = finish(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, std::string_view(c.text).size()), c.text);
  }
  // 120 s without the answer.
  pair.connect(kViewerCode);
  const auto begun = waits_begun();
  auto h = puller_task(confirm_carried(std::move(*pair.puller), hashes(3)));
  (void)home_next();
  until_waiting(begun);
  pair.pclock->advance(120s);
  auto r = finish(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no answer in time: replica_accept");
}

// The lowering of a computer's own role asks in the fetch-back scope and
// counts a holder only when its conversation ends in order: a farewell in
// place of an answer, or no close within 30 s of pass_end, fails it.
TEST_F(PullTest, ConfirmWithTheCloseRequired) {
  struct Case {
    const char* name;
    bool required;
    bool farewell;
    bool closes;
    const char* error;  // none: the three hashes held
  };
  for (const Case& c : {
           Case{"closed in order", true, false, true, nullptr},
           Case{"never closing, close not required", false, false, false, nullptr},
           Case{"never closing", true, false, false, "protocol: the session did not end"},
           Case{"a farewell mid-turn", true, true, true, "protocol: bye before confirm_answer"},
       }) {
    pair.connect(kHomeCode);
    auto h = puller_task(
        confirm_held_scope(std::move(*pair.puller), hashes(3), rm::scope::fetch_back, c.required));
    auto start = rm::ReplicaStart::from_map(*home_next());
    ASSERT_TRUE(start) << c.name;
    EXPECT_EQ(start->scope, rm::scope::fetch_back) << c.name;
    EXPECT_EQ(start->photos, std::vector<Hash32>{hash_n(0)}) << c.name;
    home_send(rm::ReplicaAccept{}.to_map());
    auto query = rm::ConfirmQuery::from_map(*home_next());
    ASSERT_TRUE(query) << c.name;
    if (c.farewell) {
      home_send(qor_net::msg::Bye{}.to_map());
    } else {
      rm::ConfirmAnswer answer;
      answer.held = query->hashes;
      home_send(answer.to_map());
      ASSERT_TRUE(rm::PassEnd::from_map(*home_next())) << c.name;
      if (c.closes) {
        pair.run([&]() -> asio::awaitable<void> {
          co_await qor_net::session::Session::close(std::move(*pair.home), ErrorCode::from_code(0));
        }());
        pair.home.reset();
      } else {
        // A second at a time: on a loaded machine the wait may start a
        // little after pass_end arrived here, never before.
        int waited = 0;
        for (; waited < 120 && !h.is_finished(); ++waited) {
          pair.pump();
          pair.pclock->advance(1s);
          pair.pump();
        }
        EXPECT_GE(waited, 30) << c.name;
      }
    }
    auto r = finish(h);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message().substr(0, std::string_view(c.error).size()), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, (std::set<Hash32>{hash_n(0), hash_n(1), hash_n(2)})) << c.name;
    }
  }
}

TEST_F(PullTest, ConfirmAgainstTheServingSession) {
  auto source = std::make_shared<TestSource>();
  source->originals[hash_n(1)] = "/nonexistent/but/listed";
  source->originals[hash_n(700)] = "/nonexistent/too";
  pair.connect(kViewerCode);
  auto serving = qor_async::spawn(
      pair.ioc.get_executor(),
      ReplicaHandler(role::photo_home, source, clock).serve(std::move(*pair.home)));
  pair.home.reset();
  auto h = puller_task(confirm_carried(std::move(*pair.puller), hashes(1001)));
  auto r = finish(h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::set<Hash32>{hash_n(1), hash_n(700)}));
}

}  // namespace
}  // namespace replica_test
