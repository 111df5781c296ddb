#pragma once
// Membership rules that take anything, for the tests and the fuzz target:
// with them the entries a hostile peer could sign reach the record's state
// (certificates that are empty, text, no envelope or a stranger's; root
// replacements whose key is short or loops back).

#include <memory>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/fold/rule.hpp"
#include "qor/record/family/rules/registry.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_net::family::testing {

using qor_cbor::Value;
using qor_record::ids::DeviceId;

// {0: device, 2: role, 7: any value}: the device becomes a member whose
// certificate is this entry, whatever key 7 holds.
struct AnyDeviceAdded final : qor_record::fold::TypeRule {
  qor_record::fold::Outcome apply(qor_record::fold::ApplyCx& cx) const override {
    const auto& b = cx.entry().body();
    const auto device = b.get_fixed<32>(Value(0u));
    const auto role = b.get_uint(Value(2u));
    if (!device || !role) return std::unexpected(qor_record::fold::Refusal::invalid("no device"));
    const DeviceId d{*device};
    cx.set(qor_record::fold::member_key(d),
           qor_record::fold::member_value(d.bytes, 5, std::nullopt, {}, cx.entry().hash().bytes));
    cx.set(qor_record::state::keys::device(d, "role"), *role);
    return {};
  }
  std::string_view name() const override { return "AnyDeviceAdded"; }
};

// {0: any value, 1: true to be refused}: a 32-byte key becomes the root.
struct AnyRootReplaced final : qor_record::fold::TypeRule {
  qor_record::fold::Outcome apply(qor_record::fold::ApplyCx& cx) const override {
    const auto& b = cx.entry().body();
    if (b.get_u(1) != nullptr)
      return std::unexpected(qor_record::fold::Refusal::invalid("refused"));
    if (const auto key = b.get_fixed<32>(Value(0u))) cx.set("family/root", Value(*key));
    return {};
  }
  std::string_view name() const override { return "AnyRootReplaced"; }
};

// {0: key}: the root is set to the key, without a replacement entry.
inline constexpr std::uint64_t kSetRoot = 99;
struct SetRoot final : qor_record::fold::TypeRule {
  qor_record::fold::Outcome apply(qor_record::fold::ApplyCx& cx) const override {
    const auto key = cx.entry().body().get_fixed<32>(Value(0u));
    if (!key) return std::unexpected(qor_record::fold::Refusal::invalid("no key"));
    cx.set("family/root", Value(*key));
    return {};
  }
  std::string_view name() const override { return "SetRoot"; }
};

inline qor_record::fold::SharedRegistry lax_rules() {
  auto r = std::make_shared<qor_record::fold::Registry>(qor_record::rules::register_v1());
  r->insert(qor_record::body::code::kDeviceAdded, std::make_shared<AnyDeviceAdded>());
  r->insert(qor_record::body::code::kRecoveryKeyReplaced, std::make_shared<AnyRootReplaced>());
  r->insert(kSetRoot, std::make_shared<SetRoot>());
  return r;
}

}  // namespace qor_net::family::testing
