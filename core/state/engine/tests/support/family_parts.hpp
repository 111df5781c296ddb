#pragma once
// Parts that the state's tests, its test host and its benchmark share: a
// running node that does nothing with its relay, a phone added to a test
// family under the real rules, and the family.json of a new library.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/engine/calls/state_calls.hpp"
#include "qor/library/core/create.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/cert.hpp"

namespace qor_state::testing {

struct IdleRelay final : qor_engine::RelayNode {
  std::optional<std::string> relay_address() const override { return std::nullopt; }
  void set_relay_address(std::string) override {}
  void relay_disable() override {}
  bool insert_relay(const qor_engine::RelayAddress&) override { return false; }
  qor_engine::RelayState relay_state() const override { return {}; }
};

// A phone of the family's person with its own platform code, added by the
// root with its member certificate.
inline qor_record::ids::DeviceId add_phone(qor_net::testfamily::TestFamily& fam, std::uint8_t seed,
                                           std::uint64_t platform) {
  const auto key = qor_net::testfamily::key(seed);
  const auto id = qor_net::testfamily::TestFamily::id(key);
  qor_record::cert::MemberCert c;
  c.family = fam.genesis->family();
  c.subject = id;
  c.box.fill(id.bytes[0]);
  c.role = qor_net::testfamily::kPhone;
  c.platform = platform;
  c.person = fam.person;
  c.issued = {fam.clock->wall_ms(), 0};
  c.perms = qor_record::body::member_permissions();
  qor_record::body::DeviceAdded b;
  b.device = id;
  b.xkey.fill(id.bytes[0]);
  b.role = qor_net::testfamily::kPhone;
  b.name = "phone " + id.short_text();
  b.person = fam.person;
  b.permissions = qor_record::body::member_permissions();
  b.platform = platform;
  b.cert = *c.sign(fam.root);
  b.folder = "Phone " + id.short_text();
  fam.write(fam.root, {b.item()});
  return id;
}

// The family.json facts of a Photo home's new library.
inline qor_library::core::NewFamily photo_home_family() {
  qor_library::core::NewFamily f;
  f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
  f.genesis = "9f2c";
  f.root_key = "rk-1";
  f.family_name = "The Family";
  f.role = "photo_home";
  f.key_ref = nlohmann::json{{"store", "file"}, {"id", 7}};
  return f;
}

}  // namespace qor_state::testing
