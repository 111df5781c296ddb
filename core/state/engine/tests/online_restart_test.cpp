// The node's restart after a role change, on the test clock: the attempts,
// their warnings and pauses, and the record the new node keeps.
#include <sys/socket.h>

#include <netinet/in.h>
#include <unistd.h>

#include "online_fixture.hpp"
#include "qor/net/node_files/node_files.hpp"
#include "qor/net/relay/forced.hpp"

namespace qor_state::testing {
namespace {

using qor_testkit::LogCapture;

// A UDP port on 127.0.0.1 held by the test.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("no port to hold");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class RestartTest : public OnlineTest {
 protected:
  // A node of the family put in place by hand on a port of the system's
  // choosing, while the engine state's own start uses `port`.
  void running_on_another_port() {
    auto config = qor_net::node::NetConfig::computer(3, "Kitchen");
    config.ipv4 = {127, 0, 0, 1};
    config.port = 0;
    config.tries = 0;
    config.ipv6 = false;
    auto n = run(qor_net::node::Node::start_with(config, {}, f.home_keys, record, clock));
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_FALSE(state->install_node(std::make_shared<qor_state::online::Installed>(
        qor_state::online::Installed{*n, std::nullopt})));
  }

  // Runs the restart while moving the test clock a second at each warning
  // of a failed attempt; `on_warning(n)` runs before the n-th move.
  std::expected<void, qor_api::errors::ApiError> restart(
      std::uint8_t role, const std::function<void(std::size_t)>& on_warning) {
    auto h = rt.spawn(qor_state::online::restart_node(state, role));
    std::size_t moved = 0;
    int idle = 0;
    for (int i = 0; i < 6000 && !h.is_finished(); ++i) {
      const auto warned = LogCapture::get().with_message(qor_state::online::kRestartAttempt).size();
      if (warned > moved) {
        if (on_warning) on_warning(moved);
        ++moved;
        idle = 0;
        clock->advance(std::chrono::seconds(1));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A close that waits on the clock under a loaded machine is let
        // on in small steps; the attempts' pauses move only at warnings.
        if (++idle % 200 == 0) clock->advance(std::chrono::milliseconds(100));
      }
    }
    auto r = std::move(h).wait_blocking();
    if (!r) throw std::runtime_error("the restart task failed");
    return std::move(*r);
  }

  std::vector<std::string> attempts() {
    std::vector<std::string> out;
    for (const auto& e : LogCapture::get().with_message(qor_state::online::kRestartAttempt))
      out.push_back(e.fields.at("attempt"));
    return out;
  }
};

TEST_F(RestartTest, without_a_node_the_answer_is_not_in_a_family) {
  make_online();
  auto r = run(qor_state::online::restart_node(state, qor_state::online::kMirror));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 404);
  EXPECT_EQ(r.error().code(), "not_found");
  EXPECT_EQ(r.error().message(), qor_state::online::kNotInFamily);
  EXPECT_TRUE(asked->seen().empty());
}

TEST_F(RestartTest, a_key_that_does_not_load_leaves_the_node_running) {
  make_online();
  start(qor_state::online::kPhotoHome);
  const auto before = node();
  restart_keys = std::unexpected(std::string("the key store did not answer"));
  auto r = run(qor_state::online::restart_node(state, qor_state::online::kMirror));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  EXPECT_EQ(r.error().message(),
            "the device key could not be loaded: the key store did not answer");
  EXPECT_TRUE(node() == before);
}

TEST_F(RestartTest, five_failed_attempts_one_second_apart_end_in_the_500) {
  HeldPort held;
  make_online(0x7f000001, held.port(), 0);
  running_on_another_port();
  const auto old = node();
  ASSERT_TRUE(old);
  auto generation = state->node_generation();
  const auto gen_before = generation.borrow();
  const auto t0 = clock->monotonic();

  auto r = restart(qor_state::online::kMirror, {});

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  EXPECT_EQ(r.error().code(), "internal");
  EXPECT_EQ(r.error().message(), qor_state::online::kRestartFailed);
  EXPECT_EQ(attempts(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_GE(clock->monotonic().millis_since(t0), 5000u);
  EXPECT_FALSE(state->installed_node());
  EXPECT_FALSE(state->running_node());
  EXPECT_EQ(generation.borrow(), gen_before);
  EXPECT_TRUE(old->finished().borrow());  // the old node was closed
}

TEST_F(RestartTest, success_at_the_second_attempt_warns_once_and_keeps_the_record) {
  auto held = std::make_unique<HeldPort>();
  make_online(0x7f000001, held->port(), 0);
  state->set_library(open_library());
  running_on_another_port();
  asked->take();

  auto r = restart(qor_state::online::kMirror, [&](std::size_t) { held.reset(); });

  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(attempts(), (std::vector<std::string>{"0"}));
  auto n = node();
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->ctx()->record == record);
  // Saved from the old node, then the Mirror's start.
  const auto seen = asked->seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "save_addresses");
  EXPECT_EQ(seen[1], "save_path_ledger");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "run_mirror"), seen.end());
}

// The address book is written to the library and read back: a computer
// started again still knows where its peers were, as a new Photo home must
// to copy the library from the old one.
TEST_F(RestartTest, the_addresses_the_old_node_knew_are_kept_on_disk_and_known_to_the_new_node) {
  make_online();
  state->set_library(open_library());
  start(qor_state::online::kPhotoHome);
  const auto peer = TestFamily::id(f.mirror);
  const auto where = qor_net::addrbook::SocketAddr::v4({198, 51, 100, 7}, 47801);
  {
    auto old = node();
    ASSERT_TRUE(old);
    auto book = old->address_book();
    book.learn(peer, where, qor_net::addrbook::AddressBook::kSourcePeer, clock->wall_ms());
    old->set_address_book(std::move(book));
  }

  ASSERT_TRUE(run(qor_state::online::restart_node(state, qor_state::online::kMirror)));

  auto n = node();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->address_book().candidates(peer, clock->wall_ms()),
            std::vector<qor_net::addrbook::SocketAddr>{where});
  auto library = state->library();
  ASSERT_TRUE(library);
  auto saved = qor_net::node_files::load_addresses(*library);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->candidates(peer, clock->wall_ms()),
            std::vector<qor_net::addrbook::SocketAddr>{where});
}

TEST_F(RestartTest, the_forced_relay_hold_of_the_old_endpoint_is_let_go) {
  make_online();
  start(qor_state::online::kPhotoHome);
  const auto old = node();
  const auto port = qor_state::online::announced_port(old->bound_addrs());
  qor_net::relay::hold_forced(TestFamily::id(f.home), port);
  ASSERT_TRUE(run(qor_state::online::restart_node(state, qor_state::online::kViewer)));
  EXPECT_FALSE(qor_net::relay::is_forced(TestFamily::id(f.home), port));
}

}  // namespace
}  // namespace qor_state::testing
