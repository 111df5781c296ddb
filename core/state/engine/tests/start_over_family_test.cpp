// A Mirror of a real family starts over and tells the family: its node and
// two Photo homes on 127.0.0.1, one answering and one silent.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "online_fixture.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/state/engine/start_over.hpp"
#include "qor/testkit/files.hpp"

namespace qor_state::testing {
namespace {

using qor_net::node::Node;
using qor_net::shared::SharedRecord;
using qor_record::ids::DeviceId;

// Port 0 lets the system choose a free port, so several nodes can run side by side in one process.
// The real port is known only after the start, from the node's bound addresses.
qor_net::node::NetConfig loopback() {
  auto c = qor_net::node::NetConfig::computer(1, "Photo home");
  c.ipv4 = {127, 0, 0, 1};
  c.port = 0;
  c.ipv6 = false;
  return c;
}

// The engine under test plays the Mirror or the Viewer. The Photo homes it talks to are separate
// nodes with their own records, kept in homes, or a bare socket that never answers.
class StartOverFamilyTest : public OnlineTest {
 protected:
  void TearDown() override {
    // The extra nodes stop before the base class takes its own parts down, each within a limit so
    // that a stuck node cannot hang the run.
    for (auto& n : homes) run(n.shutdown_within(std::chrono::seconds(10)));
    OnlineTest::TearDown();
  }

  // The Mirror's engine with its library and node; the family also holds a
  // second Photo home.
  void make_mirror() {
    // The second Photo home enters the family before the Mirror's record is made further down, so
    // that record can name two homes to tell.
    f.write(f.root,
            {f.device_added(f.root, second_keys->signing_key(), qor_net::testfamily::kPhotoHome)});
    // Sets up the engine state that the next line gives a library to.
    make_online();
    state->set_library(open_library("mirror"));
    mirror_record.emplace(f.record_for(mirror));
    run(qor_state::online::start_node_and_mdns(state, f.mirror_keys, *mirror_record,
                                               qor_state::online::kMirror));
    ASSERT_TRUE(node());
  }

  // Throws instead of asserting, because a fatal gtest assertion can only stand in a function that
  // returns void. The node is also kept in homes, which is how TearDown finds it.
  Node start_home(const qor_crypto::device::SharedDeviceKeys& keys, SharedRecord record) {
    auto n = run(Node::start_with(loopback(), {}, keys, std::move(record), clock));
    if (!n) throw std::runtime_error(n.error().message());
    homes.push_back(*n);
    return *n;
  }

  // Writes the address straight into the running node's address book, so the test needs no
  // discovery. The lock is needed because the node works with the same book on its own threads.
  void learn(const DeviceId& device, const qor_net::addrbook::SocketAddr& addr) {
    const auto n = node();
    const auto& ctx = n->ctx();
    std::lock_guard lock(ctx->addresses_mu);
    ctx->addresses.learn(device, addr, 2, clock->wall_ms());
  }

  // A port on 127.0.0.1 that takes packets and never answers.
  qor_net::addrbook::SocketAddr silent_address() {
    // The port is bound but never read. That keeps it silent: a packet to an unbound port could be
    // turned away at once, which would be a quick failure and not a silence. The socket can be
    // opened only once, so a test that needs two silent homes uses one address for both.
    silent.open(boost::asio::ip::udp::v4());
    silent.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return qor_net::addrbook::SocketAddr::v4({127, 0, 0, 1}, silent.local_endpoint().port());
  }

  // Runs the request; the hand-set clock moves on by `step` while it waits.
  std::expected<nlohmann::json, ApiError> start_over(std::chrono::milliseconds step) {
    // The request runs on the runtime while this thread moves the clock, since waits on a hand-set
    // clock would otherwise never end. The step sets the pace: 1 ms for each 5 ms of real time
    // leaves real nodes time to answer, while at 100 ms some 200 rounds, about a second, pass 20
    // seconds of clock.
    auto r = rt.spawn(state->setup_start_over({{"confirm_family_name", "the family"}}));
    while (!r.is_finished()) {
      clock->advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Two layers of result: a task that broke down is thrown, and an error the request itself
    // answered with goes back to the test.
    auto done = r.wait_blocking();
    if (!done) throw std::runtime_error(done.error().message());
    return std::move(*done);
  }

  static qor_testkit::LogCapture& log() { return qor_testkit::LogCapture::get("qor_"); }

  bool member_in(const SharedRecord& record, const DeviceId& device) {
    return record.read([&](const auto& r) { return r.state().is_member(device); });
  }

  const DeviceId home = TestFamily::id(f.home);
  const DeviceId mirror = TestFamily::id(f.mirror);
  const qor_crypto::device::SharedDeviceKeys second_keys = qor_net::testfamily::device_keys(0x07);
  const DeviceId second = second_keys->device_id();
  std::optional<SharedRecord> mirror_record;
  std::vector<Node> homes;
  // Declared before the socket, which is built on it and has to be destroyed first. Nothing ever
  // runs this context.
  boost::asio::io_context quiet;
  boost::asio::ip::udp::socket silent{quiet};
};

TEST_F(StartOverFamilyTest, AMirrorTellsTheFamilyThroughThePhotoHomeThatAnswers) {
  make_mirror();
  // The node gets a copy, and the test goes on reading through this one. Both reach the same
  // record, so what the node receives shows up here.
  SharedRecord home_record{f.record_for(home)};
  auto a = start_home(f.home_keys, home_record);
  // Possible only now, because the port was chosen at the start of the node.
  for (const auto& addr : a.bound_addrs()) learn(home, qor_net::endpoint::to_book(addr));
  learn(second, silent_address());
  // Without this the check after the start over could pass for a Mirror that was never in the
  // record.
  ASSERT_TRUE(member_in(home_record, mirror));

  log().clear();
  // Slow steps: the clock must not run past the wait before the real exchange with the answering
  // home is done.
  auto r = start_over(std::chrono::milliseconds(1));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["family_told"], "told");
  EXPECT_EQ((*r)["told_computer"], "device " + home.short_text());
  EXPECT_EQ((*r)["state"], "first_run");
  // The answering Photo home holds the Mirror's own removal.
  EXPECT_FALSE(member_in(home_record, mirror));
  // Told or not, the computer ends with no node and no mark left to settle.
  EXPECT_FALSE(state->running_node());
  EXPECT_FALSE(fs::exists(app_data / "start-over.json"));
  auto done = log().with_message("start over: finished");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields.at("family_told"), "told");
}

TEST_F(StartOverFamilyTest, BothPhotoHomesSilentIsNotReachedAfterTheWait) {
  make_mirror();
  // One silent port serves for both homes.
  const auto addr = silent_address();
  learn(home, addr);
  learn(second, addr);
  log().clear();
  // The wait's own limit is met in the first home test of start_over_test.
  auto r = start_over(std::chrono::milliseconds(100));
  // Not reaching anyone is no failure: the start over still succeeds and only reports it.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["family_told"], "not_reached");
  EXPECT_EQ((*r)["told_computer"], nullptr);
}

TEST_F(StartOverFamilyTest, ARecordHoldingTheRemovalAlreadyNeitherTellsNorClosesTheIntake) {
  make_mirror();
  // The Photo home's removal of the Mirror reaches the Mirror's record.
  const auto removal = f.write(f.home, {TestFamily::removal(mirror)});
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto& e : removal) bytes.emplace_back(e.bytes().begin(), e.bytes().end());
  (void)mirror_record->receive(home, bytes, std::nullopt, clock->wall_ms());
  // The case depends on this: the Mirror has to know of its own removal before it starts over.
  ASSERT_FALSE(member_in(*mirror_record, mirror));

  // Keeps the library alive after the engine lets go of it, so its intake can be looked at in the
  // end. The start over then waits 10 seconds of clock for the folder to close, which takes 200
  // steps of 50 ms.
  auto held = state->library();
  ASSERT_TRUE(held);
  log().clear();
  auto r = start_over(std::chrono::milliseconds(50));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["family_told"], "not_sent");
  EXPECT_EQ((*r)["told_computer"], nullptr);
  // With nothing to tell, there was no reason to close the intake.
  EXPECT_FALSE(held->carry_intake_closed());
}

TEST_F(StartOverFamilyTest, AViewerCarryingAPhotoIsRefusedWithCountAndBytesAndTheIntakeStaysOpen) {
  make_online();
  state->set_library(open_library("viewer"));
  const DeviceId viewer = TestFamily::id(f.viewer);
  run(qor_state::online::start_node_and_mdns(
      state, f.viewer_keys, SharedRecord{f.record_for(viewer)}, qor_state::online::kViewer));
  ASSERT_TRUE(node());
  auto library = state->library();
  ASSERT_TRUE(library);

  // A phone's photo carried for the Photo home.
  const std::string bytes = "a carried photo's bytes";
  const auto incoming = qor_library::qordir::QorPaths(photos).incoming;
  fs::create_directories(incoming);
  qor_library::incoming::Finished part;
  part.part_path = incoming / "t1.part";
  part.meta_path = incoming / "t1.json";
  qor_testkit::write_file(part.part_path, bytes);
  qor_testkit::write_file(part.meta_path, "{}");
  // Hash and size come from the very bytes in the part file, and the expected values below repeat
  // them, so the photo is consistent in itself.
  part.hash = qor_record::crypto::blake3_256(bytes);
  part.size = bytes.size();
  part.device = TestFamily::id(f.phone);
  part.meta.file_name = "IMG_0001.JPG";
  part.meta.transfer = qor_library::incoming::item_transfer_id(qor_library::incoming::kKindOriginal,
                                                               "item-" + part.hash.text());
  part.meta.purpose = "carry";
  part.meta.source = part.device.text();
  part.meta.source_item = "item-" + part.hash.text();
  part.meta.expected_size = part.size;
  part.meta.expected_hash = part.hash.text();
  part.meta.kind = "original";
  // The part is moved in; its fields are not to be used after this.
  auto placed = library->carry_place(std::move(part));
  ASSERT_TRUE(placed) << placed.error().debug();
  // Makes sure that one photo really waits, as the refusal below depends on it.
  ASSERT_EQ(library->carried().size(), 1u);

  auto r = start_over(std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  // Refused because the photo would not yet be with the Photo home. The details give what a page
  // needs to show: one photo of 23 bytes.
  EXPECT_EQ(r.error().status(), 409);
  EXPECT_EQ(r.error().details(),
            nlohmann::json(
                {{"reason", "carried_photos_waiting"}, {"count", 1}, {"bytes", bytes.size()}}));
  // The refusal leaves the engine as it was: photos are still taken in, there is no mark, the node
  // runs and the running flag is down, so a later request can be accepted.
  EXPECT_FALSE(library->carry_intake_closed());
  EXPECT_FALSE(fs::exists(app_data / "start-over.json"));
  EXPECT_TRUE(state->running_node());
  EXPECT_FALSE(state->start_over_running()->load());
}

TEST_F(StartOverFamilyTest, AFailedMarkWriteReopensTheIntakeAndRemovesNothing) {
  // The Viewer's engine with a mark that cannot be written.
  EngineStateConfig c;
  c.clock = clock;
  c.app_version = "1.2.3";
  c.computer_name = "Kitchen";
  c.app_data = app_data;
  c.events = bus;
  c.node.bind_ipv4 = 0x7f000001;
  c.node.port = 0;
  c.node.further_ports = 0;
  c.node.node_switch = false;
  // Whether the intake was closed when the mark was written.
  auto seen = std::make_shared<std::optional<Library>>();
  // Atomic, because the hook may run on a thread of the runtime while the test reads the value on
  // its own.
  auto closed_at_mark = std::make_shared<std::atomic<bool>>(false);
  StateSeams seams;
  // The hook is needed when the engine is created, but the library exists only later. It therefore
  // holds a shared slot that is filled further down.
  seams.write_step = [seen, closed_at_mark](std::string_view step, const fs::path& file) {
    // All other files are written normally; only the write of the mark meets a full disk.
    if (step != "write" || file.filename().string().find("start-over") == std::string::npos) {
      return std::error_code{};
    }
    // Taken at the moment of the write, as the intake is open again by the time the request
    // returns.
    if (*seen) closed_at_mark->store((*seen)->carry_intake_closed());
    return std::make_error_code(std::errc::no_space_on_device);
  };
  state = EngineState::create(std::move(c), std::move(seams));
  state->online().set_parts(parts());
  state->set_library(open_library("viewer"));
  const DeviceId viewer = TestFamily::id(f.viewer);
  run(qor_state::online::start_node_and_mdns(
      state, f.viewer_keys, SharedRecord{f.record_for(viewer)}, qor_state::online::kViewer));
  ASSERT_TRUE(node());
  auto library = state->library();
  ASSERT_TRUE(library);
  *seen = *library;
  fs::create_directories(app_data);
  qor_testkit::write_file(app_data / "config.json", R"({"main_folder":"/nowhere","v":1})");

  // The Photo home has no address: it is not reached, and the intake is
  // closed before the mark.
  auto r = start_over(std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  EXPECT_TRUE(r.error().message().starts_with("start over: the mark could not be written: "))
      << r.error().message();
  // The pair shows the order: closed before the mark, so that no photo can come in during the
  // removal, and opened again once the mark has failed.
  EXPECT_TRUE(closed_at_mark->load());
  EXPECT_FALSE(library->carry_intake_closed());
  // Empties the slot, not just this pointer to it: the engine's hook shares the slot and would
  // keep the library alive through it.
  seen->reset();
  EXPECT_FALSE(fs::exists(app_data / "start-over.json"));
  // The mark comes before any removal, so without it the pointer file and the node are untouched.
  EXPECT_TRUE(fs::exists(app_data / "config.json"));
  EXPECT_TRUE(state->running_node());
}

}  // namespace
}  // namespace qor_state::testing
