/*
 * Builds a Photo home with its record and pairing registry in one process, with no network, and
 * lets a test play both sides of a pairing. A test opens a code, calls show() to put a device
 * before the user, and then confirms, rejects or cancels through ctx. The answer arrives on the
 * receiver that show() returned, and welcome_of takes a welcome out of it. The registry is shared
 * state, so direct access to its session goes through pairings.lock().
 */
#pragma once
// A real family's Photo home with its pairing registry on a manual clock,
// and joining devices brought to the point where the user decides, as the
// pairing conversation brings them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qor/net/family/membership.hpp"
#include "qor/net/pairing/registry.hpp"
#include "qor/net/pairing/welcome.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/family/store/memory.hpp"

namespace qor_net::pairing::testing {

using testfamily::TestFamily;

inline JoiningDevice joining(const qor_crypto::device::SharedDeviceKeys& keys, std::uint64_t kind,
                             std::string name, std::optional<std::string> model = std::nullopt) {
  JoiningDevice d;
  d.device = keys->device_id();
  d.box_key = keys->x25519_public();
  d.kind = kind;
  // Kind 2 is a computer; other kinds get the phone platform.
  d.platform = kind == 2 ? testfamily::kComputerPlatform : testfamily::kPhonePlatform;
  d.device_name = std::move(name);
  d.model = std::move(model);
  // Uses the fields of d because the parameters have been moved from by now.
  d.suggested_folder = suggested_device_folder(d.model, d.device_name);
  return d;
}

// The device's end of a shown attempt: the number that phone_message needs, and the channel on
// which the user's decision arrives.
struct Shown {
  std::uint64_t attempt = 0;
  DecisionRx rx;
};

struct PairingFixture : ::testing::Test {
  TestFamily f;
  shared::SharedRecord record{f.record_for(TestFamily::id(f.home))};
  Pairings pairings;
  std::vector<SocketAddr> announced{SocketAddr::v4({198, 51, 100, 7}, 47801)};
  // Declared after f, record and pairings because it is built from them, and members are built in
  // order of declaration. The lambda reads announced when called, so it gives the list as it is
  // then.
  PairingCtx ctx{
      pairings, record, *f.clock, *f.home_keys, f.genesis->family(), [this] { return announced; },
      {}};

  // Joining devices' keys, from one-byte seeds.
  qor_crypto::device::SharedDeviceKeys phone_keys = testfamily::device_keys(0x20);
  qor_crypto::device::SharedDeviceKeys computer_keys = testfamily::device_keys(0x21);

  JoiningDevice new_phone(std::string name = "Ben's phone") const {
    return joining(phone_keys, 1, std::move(name), "Pixel 8");
  }
  JoiningDevice new_computer(std::string name = "Study") const {
    return joining(computer_keys, 2, std::move(name));
  }

  std::uint64_t open_code(bool is_move = false) {
    auto offer = open(ctx, announced, is_move);
    EXPECT_TRUE(offer) << offer.error().message();
    return offer->id;
  }

  // What the conversation does once a device proved the code and described
  // itself: a new attempt, then the code and device shown with a decider.
  Shown show(const JoiningDevice& device) {
    auto [tx, rx] = qor_async::oneshot::channel<Decision>();
    // Held until the function returns, so other users of the lock see the finished waiting session
    // and not the running state passed through here.
    auto lock = pairings.lock();
    EXPECT_TRUE(pairings.session);
    HomeSession& s = *pairings.session;
    s.state = SessionState::running;
    // A new number for each attempt is what makes late messages of an earlier one recognisable.
    s.attempt = pairings.next_attempt++;
    s.reason.reset();
    s.state = SessionState::waiting_for_user;
    s.code = qor_crypto::pairing::PairingCode(1234);
    s.device = device;
    s.decider = std::move(tx);
    // Published last, once the code, device and decider are all in place.
    pairings.publish();
    return Shown{s.attempt, std::move(rx)};
  }

  SessionState state() {
    // Reading the status can itself expire the code, so this may change the session.
    auto s = status(ctx);
    EXPECT_TRUE(s);
    return s ? s->state : SessionState::open;
  }

  static PairDecision as_person(PersonChoice choice) {
    PairDecision d;
    d.person = std::move(choice);
    return d;
  }
  // Phones are confirmed with a person, computers with a role through as_role.
  static PairDecision new_person(std::string name) {
    return as_person(PersonChoice{PersonChoice::New{std::move(name), std::nullopt}});
  }
  static PairDecision as_role(Role role) {
    PairDecision d;
    d.role = role;
    return d;
  }

  std::optional<std::string> device_name(const DeviceId& d) {
    return record.read([&](const FamilyRecord& r) -> std::optional<std::string> {
      const auto* slot = r.state().slot(qor_record::state::keys::device(d, "name"));
      // A device without a name entry and one whose value is not text both give no name.
      if (slot == nullptr || slot->value.as_text() == nullptr) return std::nullopt;
      return *slot->value.as_text();
    });
  }
  bool is_member(const DeviceId& d) {
    return record.read([&](const FamilyRecord& r) { return r.state().is_member(d); });
  }
  std::size_t entry_count() {
    return record.read([](const FamilyRecord& r) {
      std::size_t n = 0;
      for (const auto& e : r.all_entries()) {
        (void)e;
        ++n;
      }
      return n;
    });
  }
};

// The welcome a decider received.
inline std::unique_ptr<msg::PairWelcome> welcome_of(DecisionRx& rx) {
  // Receiving takes the decision out of the channel, so a second call finds nothing. Null also
  // stands for a decision that is not a welcome.
  auto d = rx.try_recv();
  if (!d) return nullptr;
  auto* w = std::get_if<Decision::Welcome>(&d->what);
  return w == nullptr ? nullptr : std::move(w->welcome);
}

}  // namespace qor_net::pairing::testing
