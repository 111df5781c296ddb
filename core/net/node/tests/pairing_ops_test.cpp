// The pairing operations through a started Photo home node on 127.0.0.1.

#include <gtest/gtest.h>

#include "node_support.hpp"
#include "qor/net/pairing/welcome.hpp"
#include "qor/record/family/store/memory.hpp"

namespace qor_net::node {
namespace {

using addrbook::SocketAddr;
using testfamily::TestFamily;
using testing::NodeFixture;
using Kind = pairing::PairingError::Kind;

// A given list, even an empty one, is used as it stands; only nullopt falls back to the node's
// announced addresses.
TEST_F(NodeFixture, PairingCodesTakeTheGivenAddressesOrTheAnnouncedOnes) {
  Node node = started();
  const SocketAddr given = SocketAddr::v4({198, 51, 100, 7}, 47801);
  auto explicit_list = node.open_pairing(std::vector<SocketAddr>{given});
  ASSERT_TRUE(explicit_list) << explicit_list.error().message();
  EXPECT_EQ(explicit_list->addrs, std::vector<SocketAddr>{given});
  auto empty = node.open_pairing(std::vector<SocketAddr>{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->addrs.empty());
  auto announced = node.open_pairing(std::nullopt);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->addrs, node.announce_addrs());
  // Each opening takes the next id, and a new offer opens without cancelling the one before. With
  // the first at n, the empty list got n + 1 and this one n + 2.
  EXPECT_EQ(announced->id, explicit_list->id + 2);
  EXPECT_EQ(announced->device, f.home_keys->device_id());
  stop(node);
}

TEST_F(NodeFixture, PairingOperationsReachTheNodesRegistry) {
  Node node = started();
  EXPECT_EQ(node.pairing_status(), std::nullopt);
  auto offer = node.open_move_pairing(std::vector<SocketAddr>{});
  ASSERT_TRUE(offer);
  auto watcher = node.watch_pairing();
  auto s = node.pairing_status();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_move);
  EXPECT_EQ(s->state, pairing::SessionState::open);
  // Rejecting needs a computer waiting for the user's decision. Nobody has joined yet, so the call
  // fails and the error carries the state it found, open.
  EXPECT_EQ(node.reject_pairing(offer->id).error(),
            pairing::PairingError::wrong_state(pairing::SessionState::open));
  // The id is checked too: one past the open offer's id finds no session, although a session is
  // open.
  EXPECT_EQ(node.confirm_pairing(offer->id + 1, {}).error().kind(), Kind::no_session);

  // A computer brought to the user's decision, as the conversation does.
  const auto joiner = testfamily::device_keys(0x21);
  // The sending half goes into the session as its decider; the receiving half stays here to read
  // what the confirmation sends.
  auto [tx, rx] = qor_async::oneshot::channel<pairing::Decision>();
  {
    pairing::Pairings& p = node.ctx()->pairings;
    // The session is shared state, so it is changed and published under the lock. The block ends
    // before confirm_pairing, which releases it.
    auto lock = p.lock();
    p.session->attempt = p.next_attempt++;
    p.session->state = pairing::SessionState::waiting_for_user;
    pairing::JoiningDevice d;
    d.device = joiner->device_id();
    d.box_key = joiner->x25519_public();
    d.kind = 2;
    d.platform = testfamily::kComputerPlatform;
    d.device_name = "New home";
    p.session->device = d;
    p.session->decider = std::move(tx);
    p.publish();
  }
  auto ok = node.confirm_pairing(offer->id, {});
  ASSERT_TRUE(ok) << ok.error().message();
  // The offer was opened as a move, so confirming writes the joiner into the record as a Photo
  // home.
  EXPECT_EQ(record.read([&](const auto& r) { return r.state().role(joiner->device_id()); }),
            qor_record::state::Role::photo_home);
  // The decision is already in the channel when confirm_pairing returns; no event loop has to run
  // first.
  auto decision = rx.try_recv();
  ASSERT_TRUE(decision);
  auto* welcome = std::get_if<pairing::Decision::Welcome>(&decision->what);
  ASSERT_TRUE(welcome);
  std::vector<std::string> texts;
  for (const SocketAddr& a : node.announce_addrs()) texts.push_back(addrbook::addr_text(a));
  EXPECT_EQ(welcome->welcome->addresses, texts);
  EXPECT_TRUE(pairing::check_welcome(*welcome->welcome, joiner->device_id(),
                                     joiner->x25519_public(), f.genesis->family()));

  ASSERT_TRUE(watcher.has_changed());
  // Reading with an update marks the value as seen, so has_changed after the cancel can only mean
  // a newer publish.
  EXPECT_EQ(watcher.borrow_and_update()->state, pairing::SessionState::done);
  ASSERT_TRUE(node.cancel_pairing(offer->id));
  EXPECT_TRUE(watcher.has_changed());
  stop(node);
}

}  // namespace
}  // namespace qor_net::node
