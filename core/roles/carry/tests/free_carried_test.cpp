// Freeing carried photos against a Photo home node of the same family on
// 127.0.0.1: the Viewer's node dials it on the replica protocol and asks
// about each carried photo once; what it holds is freed from the Viewer's
// real carry folder. The Photo home answers from a set of held photos and
// counts what it was asked and the sessions it saw.

#include "qor/roles/carry/free_carried.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "carry_fixture.hpp"
#include "qor/async/runtime.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/testfamily/loopback.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/transfer/replica/handler.hpp"

namespace free_carried_test {
namespace {

using namespace carry_test;
using qor_net::codes::Alpn;
using qor_net::node::Node;
using qor_net::testfamily::TestFamily;
using qor_roles::carry::free_carried;
namespace replica = qor_transfer::replica;
namespace carry = qor_library::core::carry;

constexpr std::string_view kNotHeld =
    "a carried file is not the photo the Photo home holds; it stays";

// The Photo home's side of the confirmation: which photos it holds.
class HeldSource final : public replica::ReplicaSource {
 public:
  std::set<Hash32> held;
  mutable std::mutex mu;
  mutable std::map<Hash32, int> asked;

  Result<std::vector<replica::ReplicaItem>> replica_items() const override { return {}; }
  Result<std::vector<replica::ReplicaItem>> carry_items() const override { return {}; }
  // A Viewer's question is answered by whether the original is here.
  Result<std::optional<std::filesystem::path>> original_file(const Hash32& h) const override {
    std::lock_guard l(mu);
    ++asked[h];
    if (!held.contains(h)) return std::nullopt;
    return std::filesystem::path("/nowhere") / h.text();
  }
  std::optional<std::filesystem::path> carry_file(const Hash32&) const override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> preview_file(const Hash32&, std::uint32_t) const override {
    return std::nullopt;
  }
  Result<bool> holds(const Hash32& h) const override { return held.contains(h); }
  carry::CarryFreed carry_free(const Hash32&) const override { return {}; }
};

class FreeCarriedTest : public CarryTest {
 protected:
  void SetUp() override {
    CarryTest::SetUp();
    auto observer = std::make_shared<const std::function<void(const replica::ReplicaEvent&)>>(
        [this](const replica::ReplicaEvent& e) {
          std::lock_guard l(source->mu);
          if (std::holds_alternative<replica::event::Opened>(e)) ++sessions;
        });
    auto handler = std::make_shared<replica::ReplicaHandler>(
        replica::ReplicaHandler(replica::role::photo_home, source, net_clock)
            .with_observer(observer));
    auto h = run(Node::start_with(
        qor_net::testfamily::loopback_node("Home"), {{Alpn::replica, handler}}, fam.home_keys,
        qor_net::shared::SharedRecord{fam.record_for(TestFamily::id(fam.home))}, net_clock));
    ASSERT_TRUE(h) << h.error().message();
    home.emplace(std::move(*h));
    auto v = run(Node::start_with(
        qor_net::testfamily::loopback_node("Viewer"), {}, fam.viewer_keys,
        qor_net::shared::SharedRecord{fam.record_for(TestFamily::id(fam.viewer))}, net_clock));
    ASSERT_TRUE(v) << v.error().message();
    viewer.emplace(std::move(*v));
    for (const auto& a : home->bound_addrs()) {
      viewer->ctx()->addresses.learn(TestFamily::id(fam.home), qor_net::endpoint::to_book(a), 2,
                                     net_clock->wall_ms());
    }
  }
  void TearDown() override {
    if (viewer) {
      EXPECT_TRUE(run(viewer->shutdown_within(std::chrono::seconds(10))));
    }
    if (home) {
      EXPECT_TRUE(run(home->shutdown_within(std::chrono::seconds(10))));
    }
  }

  template <class T>
  T run(qor_async::asio::awaitable<T> body) {
    return *rt.spawn(std::move(body)).wait_blocking();
  }
  std::expected<std::uint64_t, replica::PullError> free_now() {
    return run(free_carried(*viewer, *lib, TestFamily::id(fam.home)));
  }
  int opened() {
    std::lock_guard l(source->mu);
    return sessions;
  }
  std::map<Hash32, int> asked() {
    std::lock_guard l(source->mu);
    return source->asked;
  }

  qor_async::Runtime rt{{.workers = 2}};
  TestFamily fam;
  qor_clock::SharedClock net_clock = qor_clock::SystemClock::shared();
  std::shared_ptr<HeldSource> source = std::make_shared<HeldSource>();
  int sessions = 0;
  std::optional<Node> home;
  std::optional<Node> viewer;
};

TEST_F(FreeCarriedTest, NothingCarriedDialsNobody) {
  auto freed = free_now();
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_EQ(*freed, 0u);
  EXPECT_EQ(opened(), 0);
  // Stray files are no carried photos either.
  qor_testkit::write_file(paths.carry / phone.text() / "stray.jpg", "stray");
  freed = free_now();
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, 0u);
  EXPECT_EQ(opened(), 0);
}

TEST_F(FreeCarriedTest, EachPhotoIsAskedOnceAndNothingHeldFreesNothing) {
  // Two phones gave the same photo; a third photo beside it.
  const Hash32 twice = carry("one photo from two phones", std::nullopt, phone);
  carry("one photo from two phones", std::nullopt, library_test::device(8));
  const Hash32 once = carry("another photo");
  ASSERT_EQ(lib->carried().size(), 3u);

  auto freed = free_now();
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_EQ(*freed, 0u);
  EXPECT_EQ(asked(), (std::map<Hash32, int>{{twice, 1}, {once, 1}}));
  EXPECT_EQ(lib->carried().size(), 3u);
  EXPECT_TRUE(logged(qor_roles::carry::kFreed).empty());
}

TEST_F(FreeCarriedTest, HeldPhotosAreFreedAndOneThatIsNotItsPhotoStays) {
  const Hash32 a = carry("photo a, held by the home");
  const Hash32 b = carry("photo b, held by the home");
  const Hash32 c = carry("photo c, not held by it");
  const Hash32 changed = carry("photo d, held, but its file changed");
  // The same size, other bytes: the copy is not the photo any more.
  qor_testkit::write_file(*lib->carry_file(changed), "photo d, held, but its file CHANGED");
  source->held = {a, b, changed};

  auto freed = free_now();
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_EQ(*freed, 2u);
  EXPECT_EQ(opened(), 1);
  EXPECT_EQ(lib->carry_file(a), std::nullopt);
  EXPECT_EQ(lib->carry_file(b), std::nullopt);
  EXPECT_NE(lib->carry_file(c), std::nullopt);
  EXPECT_NE(lib->carry_file(changed), std::nullopt);
  EXPECT_EQ(logged(kNotHeld).size(), 1u);
  const auto info = logged(qor_roles::carry::kFreed);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].fields.at("files"), "2");
}

TEST_F(FreeCarriedTest, AHomeThatCannotBeReachedLeavesEverythingCarried) {
  carry("photo a");
  // A device of the family whose address this node never learnt.
  auto freed = run(free_carried(*viewer, *lib, TestFamily::id(fam.mirror)));
  ASSERT_FALSE(freed);
  EXPECT_FALSE(freed.error().message().empty());
  EXPECT_EQ(lib->carried().size(), 1u);
}

}  // namespace
}  // namespace free_carried_test
