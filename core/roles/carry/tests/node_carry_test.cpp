// The carry pulls over real nodes of one family on 127.0.0.1: the Photo
// home's round reads its role and its Viewers from the family record, pulls
// a Viewer's real carry folder into its own library and saves its address
// book; and the record readings it makes.

#include <gtest/gtest.h>

#include "carry_fixture.hpp"
#include "no_power.hpp"
#include "qor/async/runtime.hpp"
#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/testfamily/loopback.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/roles/carry/carry_pulls.hpp"
#include "qor/transfer/replica/handler.hpp"

namespace node_carry_test {
namespace {

using namespace carry_test;
using namespace qor_roles::carry;
using qor_net::codes::Alpn;
using qor_net::node::Node;
using qor_net::shared::SharedRecord;
using qor_net::testfamily::TestFamily;
namespace tf = qor_net::testfamily;
namespace replica = qor_transfer::replica;

std::vector<DeviceId> ids(const std::vector<std::pair<DeviceId, std::string>>& list) {
  std::vector<DeviceId> out;
  for (const auto& [id, name] : list) out.push_back(id);
  return out;
}

TEST(CarryReadings, TheViewersAreTheCurrentMemberViewersInListOrder) {
  TestFamily fam;
  const DeviceId home = TestFamily::id(fam.home), viewer = TestFamily::id(fam.viewer);
  const auto second = tf::key(0x06), former = tf::key(0x07);
  fam.write(fam.root, {fam.device_added(fam.root, second, tf::kViewer),
                       fam.device_added(fam.root, former, tf::kViewer)});
  // The device removed here is left out of the expected list below, so the check fails if a Viewer
  // that has left the family is still returned.
  fam.write(fam.root, {TestFamily::removal(TestFamily::id(former))});
  const auto& state = fam.whole().state();

  // The expected order is taken from the state's own device list, not from the order of the writes
  // above, because that is the order the reading has to keep.
  std::vector<DeviceId> want;
  for (const auto& d : state.devices()) {
    if (d.id == viewer || d.id == TestFamily::id(second)) want.push_back(d.id);
  }
  ASSERT_EQ(want.size(), 2U);
  EXPECT_EQ(ids(viewers(state, home)), want);
  for (const auto& [id, name] : viewers(state, home)) {
    for (const auto& d : state.devices()) {
      if (d.id == id) {
        // A device with no name in the record comes back with an empty string as its name.
        EXPECT_EQ(name, d.name.value_or(""));
      }
    }
  }
  // A Viewer never lists itself.
  EXPECT_EQ(ids(viewers(state, viewer)), std::vector<DeviceId>{TestFamily::id(second)});
}

TEST(CarryReadings, APhonesPersonIsReadFromTheRecordAtEachCall) {
  TestFamily fam;
  const DeviceId home = TestFamily::id(fam.home), phone = TestFamily::id(fam.phone);
  const SharedRecord record{fam.record_for(home)};
  // The hook is made once, before the phone leaves. The last check calls this same hook, so a
  // person remembered from an earlier call would make it fail.
  const auto hook = phone_person(record);
  EXPECT_EQ((*hook)(phone), fam.person);
  // Computers, and devices the family does not know, have no person.
  EXPECT_EQ((*hook)(TestFamily::id(fam.viewer)), std::nullopt);
  EXPECT_EQ((*hook)(home), std::nullopt);
  DeviceId stranger;
  stranger.bytes.fill(0x99);
  EXPECT_EQ((*hook)(stranger), std::nullopt);

  // Once the phone has left, the same lookup gives none.
  const auto written = fam.write(fam.home, {TestFamily::removal(phone)});
  // `record` was built before the removal was written, so it gets the new entries here in their
  // byte form. The hook sees them because it reads through the same shared record.
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto& e : written) bytes.emplace_back(e.bytes().begin(), e.bytes().end());
  record.receive(home, bytes, home, fam.clock->wall_ms());
  EXPECT_EQ((*hook)(phone), std::nullopt);
}

// A Photo home node with its own library, and a Viewer node whose replica
// service serves the fixture's library with its carry folder.
class NodeCarryTest : public CarryTest {
 protected:
  void SetUp() override {
    // The base fixture goes first: the Viewer's handler below serves its `lib`, and the home's
    // library is made from its config with another folder and device.
    CarryTest::SetUp();
    // The Photo home's library beside the Viewer's.
    auto c = config();
    c.photo_folder = dir.path() / "Home";
    c.device = TestFamily::id(fam.home);
    home_paths.emplace(c.photo_folder);
    fs::create_directories(home_paths->root);
    // The family file names the same device as the config and is in place before the library is
    // opened.
    ASSERT_TRUE(sfs.write_json(home_paths->family_json, family_of(c.device)).has_value());
    auto opened = open(std::move(c));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    home_lib.emplace(std::move(opened->library));

    auto handler =
        std::make_shared<replica::ReplicaHandler>(replica::role::viewer, *lib, net_clock);
    auto v = run(
        Node::start_with(tf::loopback_node("Viewer"), {{Alpn::replica, handler}}, fam.viewer_keys,
                         SharedRecord{fam.record_for(TestFamily::id(fam.viewer))}, net_clock));
    ASSERT_TRUE(v) << v.error().message();
    viewer.emplace(std::move(*v));
    // The home node gets no handlers: in these tests it is the side that asks, and the Viewer's
    // node is the side that answers.
    auto h =
        run(Node::start_with(tf::loopback_node("Home"), {}, fam.home_keys,
                             SharedRecord{fam.record_for(TestFamily::id(fam.home))}, net_clock));
    ASSERT_TRUE(h) << h.error().message();
    home.emplace(std::move(*h));
    // Without this the home would not know where to find the Viewer. Only the Viewer's addresses
    // are learnt, and the test of an unreachable member depends on that.
    for (const auto& a : viewer->bound_addrs()) {
      home->ctx()->addresses.learn(TestFamily::id(fam.viewer), qor_net::endpoint::to_book(a), 2,
                                   net_clock->wall_ms());
    }
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT ended SetUp early, so either node may be absent. The home,
    // which does the pulling, stops before the Viewer that serves it.
    if (home) {
      EXPECT_TRUE(run(home->shutdown_within(std::chrono::seconds(10))));
    }
    if (viewer) {
      EXPECT_TRUE(run(viewer->shutdown_within(std::chrono::seconds(10))));
    }
  }

  // Starts the coroutine on the runtime and blocks the test thread until it ends, so locals of the
  // caller stay alive for as long as the coroutine uses them.
  template <class T>
  T run(qor_async::asio::awaitable<T> body) {
    return *rt.spawn(std::move(body)).wait_blocking();
  }
  void pull(const DeviceId& from, std::set<DeviceId>& retry) {
    auto round = node_carry_round(*home, *home_lib, net_clock);
    // The lambda captures nothing and takes what it needs as parameters, which live in the
    // coroutine's own frame; captures would die with the temporary lambda. `retry` goes by pointer
    // so that the caller's set is filled. `env` is a copy, yet the tests read the result from the
    // fixture's `env.carriers`, so copies of the carriers must share their entries.
    run([](CarryEnv env, std::unique_ptr<CarryRound> round, DeviceId from,
           std::set<DeviceId>* retry) -> qor_async::asio::awaitable<void> {
      co_await pull_viewer(env, *round, from, "Cabin", *retry);
    }(env, std::move(round), from, &retry));
  }

  // Declared before the nodes and so destroyed after them, since members are destroyed in reverse
  // order.
  qor_async::Runtime rt{{.workers = 2}};
  TestFamily fam;
  qor_clock::SharedClock net_clock = qor_clock::SystemClock::shared();
  std::optional<qor_library::qordir::QorPaths> home_paths;
  std::optional<Library> home_lib;
  std::optional<Node> viewer;
  std::optional<Node> home;
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(net_clock);
  int arrivals = 0;
  // Declared after the bus, the clock and `arrivals`, because its initializer uses the first two
  // and its callback counts into the third.
  CarryEnv env{
      Carriers{}, bus, net_clock, [this] { ++arrivals; },
      qor_transfer::sleep_guard::SleepGuard::start_with(net_clock, std::make_unique<NoPower>())};
};

TEST_F(NodeCarryTest, TheRoundReadsTheRecordAndSavesTheAddressBook) {
  auto round = node_carry_round(*home, *home_lib, net_clock);
  EXPECT_EQ(round->own_role(), Role::photo_home);
  EXPECT_EQ(ids(round->viewers()), std::vector<DeviceId>{TestFamily::id(fam.viewer)});
  round->save_addresses();
  EXPECT_TRUE(fs::exists(home_lib->paths().cache / "addresses.cbor"));
}

TEST_F(NodeCarryTest, AViewersCarriedPhotosArePulledIntoTheHomesLibrary) {
  const Hash32 a =
      carry("photo a from the family's phone", std::nullopt, TestFamily::id(fam.phone));
  const Hash32 b =
      carry("photo b from the family's phone", 1'700'000'000'000, TestFamily::id(fam.phone));
  std::set<DeviceId> retry;
  pull(TestFamily::id(fam.viewer), retry);
  const PullLive live = env.carriers.entries().at(TestFamily::id(fam.viewer));
  EXPECT_EQ(live.state, "done");
  // The message is evaluated only when the check fails, and then `live.error` holds a value, so
  // the dereference is sound.
  EXPECT_EQ(live.error, std::nullopt) << *live.error;
  EXPECT_EQ(live.name, "Cabin");
  EXPECT_EQ(live.report.copied, 2U);
  EXPECT_TRUE(live.report.complete);
  EXPECT_TRUE(retry.empty());
  // One pull that copied two photos calls the arrival callback once, not once for each photo.
  EXPECT_EQ(arrivals, 1);
  EXPECT_EQ(home_lib->holds(a), true);
  EXPECT_EQ(home_lib->holds(b), true);

  // Pulled again, the Viewer gives nothing new: nothing arrives.
  pull(TestFamily::id(fam.viewer), retry);
  // The entry under the same Viewer now describes the second pull: `copied` is 0, not still 2, and
  // the arrival count has not moved.
  const PullLive again = env.carriers.entries().at(TestFamily::id(fam.viewer));
  EXPECT_EQ(again.state, "done");
  EXPECT_EQ(again.report.copied, 0U);
  EXPECT_EQ(arrivals, 1);
}

TEST_F(NodeCarryTest, AViewerThatCannotBeReachedIsWaitingAndTriedAgain) {
  // A member whose address the home never learnt.
  std::set<DeviceId> retry;
  pull(TestFamily::id(fam.mirror), retry);
  const PullLive live = env.carriers.entries().at(TestFamily::id(fam.mirror));
  // A member that cannot be reached counts as waiting, with a reason in `error`, and its id goes
  // into `retry`. The successful pull above leaves that set empty.
  EXPECT_EQ(live.state, "waiting");
  ASSERT_TRUE(live.error.has_value());
  EXPECT_FALSE(live.error->empty());
  EXPECT_EQ(retry, std::set<DeviceId>{TestFamily::id(fam.mirror)});
}

TEST(RunCarryPulls, WithoutItsNodeTheTaskEndsAtItsFirstRound) {
  qor_async::TestLoop loop;
  auto clock = qor_clock::ManualClock::shared();
  CarryEnv env{
      Carriers{}, std::make_shared<qor_api::events::EventBus>(clock), clock, [] {},
      qor_transfer::sleep_guard::SleepGuard::start_with(clock, std::make_unique<NoPower>())};
  auto task = qor_async::spawn(loop.ex(), run_carry_pulls({}, {}, env));
  loop.drain();
  // Everything ready to run has run, and the task is still waiting on the manual clock. Moving the
  // clock by exactly the first wait wakes it, and with no node to work with it ends instead of
  // waiting for another round.
  EXPECT_FALSE(task.is_finished());
  clock->advance(kCarryFirstWait);
  loop.drain();
  EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace node_carry_test
