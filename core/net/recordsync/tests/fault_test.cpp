// A connection cut in the middle of an answer: the round fails with a
// network error, the receiving record keeps only whole batches, and the
// next round makes the two records equal.

#include <gtest/gtest.h>

#include "wire.hpp"

namespace qor_net::recordsync::testing {
namespace {

using Result = std::expected<void, NetError>;

TEST_F(Wire, ACutAfterTheThirdOfTwentyBatches) {
  f.bulk(f.viewer, 20'000);
  shared::SharedRecord a{f.record_for(home)};
  shared::SharedRecord b{holding(mirror, viewer, 0)};
  const auto viewer_count = [&](const shared::SharedRecord& r) {
    return r.read([&](const FamilyRecord& rec) { return rec.log(viewer).size(); });
  };
  const auto digest = [](const shared::SharedRecord& r) { return summary_of(r).digest; };

  connect(home, mirror);
  SpyPort* sa = nullptr;
  auto ea = exchange_a(a, home, &sa);
  auto eb = exchange_b(b, mirror);
  // The seam: the answering side's connection is cut right after its third
  // batch of entries went out.
  int batches = 0;
  sa->after_send = [&](SessionPort& port, const Map& m) {
    if (*msg::message_type(m) != msg::Entries::type || ++batches != 3) return;
    qor_quic::Connection conn = port.session().connection();
    conn.close(session::close_code(codes::ErrorCode::io_error.code()), "");
  };
  // Twenty thousand entries take a while under the sanitizers on a busy
  // machine: the waits get room well beyond that.
  constexpr auto kRoom = std::chrono::seconds(300);
  auto ha = qor_async::spawn(ioc.get_executor(), ea.first_round());
  auto hb = qor_async::spawn(ioc.get_executor(), eb.first_round());
  const Result rb = finish(hb, kRoom);
  (void)finish(ha, kRoom);
  ASSERT_FALSE(rb);
  EXPECT_TRUE(rb.error().kind() == NetError::Kind::frame ||
              rb.error().kind() == NetError::Kind::peer_closed)
      << rb.error().message();
  // A write may still be taken in while the close goes out.
  EXPECT_GE(batches, 3);
  const auto kept = viewer_count(b);
  EXPECT_LE(kept, 3000u);
  EXPECT_EQ(kept % 1000, 0u) << "a batch was kept in part";
  EXPECT_NE(digest(a), digest(b));

  // The next round, on a new connection, brings the rest.
  a_session.reset();
  b_session.reset();
  connect(home, mirror);
  auto ea2 = exchange_a(a, home);
  auto eb2 = exchange_b(b, mirror);
  auto ha2 = qor_async::spawn(ioc.get_executor(), ea2.first_round());
  auto hb2 = qor_async::spawn(ioc.get_executor(), eb2.first_round());
  ASSERT_TRUE(finish(hb2, kRoom));
  ASSERT_TRUE(finish(ha2, kRoom));
  EXPECT_EQ(viewer_count(b), 20'000u);
  EXPECT_EQ(eb2.report().received.stored, 20'000u - kept);
  EXPECT_EQ(digest(a), digest(b));
}

}  // namespace
}  // namespace qor_net::recordsync::testing
