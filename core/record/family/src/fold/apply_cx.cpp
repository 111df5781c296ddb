#include "qor/record/family/fold/apply_cx.hpp"

#include <algorithm>

#include "qor/record/family/state/keys.hpp"

namespace qor_record::fold {

void ApplyCx::touch(std::string_view key) const {
  // Membership, role and removal live under "device/", the root under
  // "family/".
  if (facts_ && (key.starts_with("device/") || key.starts_with("family/"))) facts_->forget();
}

void ApplyCx::set(std::string key, qor_cbor::Value value) {
  touch(key);
  state_.set(std::move(key), std::move(value), key_, entry_.hash());
}

void ApplyCx::set_once(std::string key, qor_cbor::Value value) {
  touch(key);
  state_.set_once(std::move(key), std::move(value), key_, entry_.hash());
}

void ApplyCx::unset(std::string_view key) {
  touch(key);
  state_.unset(key);
}

std::optional<Role> ApplyCx::author_role() const {
  const auto read = [&]() -> std::optional<Role> {
    if (!state_.is_member(author())) return std::nullopt;
    return state_.role(author());
  };
  if (facts_ == nullptr) return read();
  for (const AuthorFacts::Device& d : facts_->devices_) {
    if (d.id == author()) return d.role;
  }
  // A family has few devices; past this many the list starts over rather
  // than grow with every device a hostile record names.
  constexpr std::size_t kMaxDevices = 64;
  if (facts_->devices_.size() >= kMaxDevices) facts_->devices_.clear();
  std::optional<Role> role = read();
  facts_->devices_.push_back({author(), role});
  return role;
}

bool ApplyCx::author_is_root() const {
  if (facts_ == nullptr) {
    auto root = state_.root();
    return root && *root == author().bytes;
  }
  if (!facts_->root_known_) {
    facts_->root_ = state_.root();
    facts_->root_known_ = true;
  }
  return facts_->root_ && *facts_->root_ == author().bytes;
}

Outcome ApplyCx::require_author(std::span<const Role> roles, bool root_allowed) const {
  if (root_allowed && author_is_root()) return {};
  if (auto role = author_role()) {
    if (std::find(roles.begin(), roles.end(), *role) != roles.end()) return {};
  }
  return std::unexpected(Refusal::not_allowed());
}

std::string member_key(const DeviceId& device) { return state::keys::device(device, "member"); }

qor_cbor::Value member_value(const std::array<std::uint8_t, 32>& box_key, std::uint64_t platform,
                             const std::optional<std::array<std::uint8_t, 16>>& person,
                             std::span<const std::string> permissions,
                             const std::array<std::uint8_t, 32>& cert_entry) {
  qor_cbor::Array perms;
  perms.reserve(permissions.size());
  for (const std::string& p : permissions) perms.emplace_back(p);
  qor_cbor::Array items;
  items.reserve(5);
  items.emplace_back(box_key);
  items.emplace_back(platform);
  if (person) items.emplace_back(*person);
  items.emplace_back(std::move(perms));
  items.emplace_back(cert_entry);
  return qor_cbor::Value(std::move(items));
}

std::optional<qor_cbor::Value> with_cert_entry(const qor_cbor::Value& member,
                                               const std::array<std::uint8_t, 32>& cert_entry) {
  const qor_cbor::Array* items = member.as_array();
  if (items == nullptr || items->empty()) return std::nullopt;
  qor_cbor::Array copy = *items;
  copy.back() = qor_cbor::Value(cert_entry);
  return qor_cbor::Value(std::move(copy));
}

}  // namespace qor_record::fold
