// Building blocks of the choice and of the layered store.

#include <algorithm>
#include <array>
#include <utility>

#include "qor/keystore/device_keys.hpp"
#include "qor/keystore/item.hpp"
#include "qor/keystore/system/choice.hpp"

namespace qor_keystore::system {

// Finds the sentence anywhere in the text, so context put around it does no harm. The table's
// order decides when several match: a text with both the denied and the locked sentence is Denied.
std::optional<KeyProblem> problem_of(std::string_view text) noexcept {
  static constexpr std::array<std::pair<KeyProblem, std::string_view>, 7> kSearched{{
      {KeyProblem::Conflict, texts::kTwoKeys},
      {KeyProblem::Lost, texts::kKeyMissing},
      {KeyProblem::Denied, texts::kDenied},
      {KeyProblem::Marker, texts::kMarkerUnreadable},
      {KeyProblem::Locked, texts::kLocked},
      {KeyProblem::NotAllowed, texts::kNotAllowed},
      {KeyProblem::NotAvailable, texts::kNotAvailable},
  }};
  for (const auto& [problem, searched] : kSearched) {
    if (text.find(searched) != std::string_view::npos) return problem;
  }
  return std::nullopt;
}

std::string_view problem_name(KeyProblem problem) noexcept {
  switch (problem) {
    case KeyProblem::Conflict: return "conflict";
    case KeyProblem::Lost: return "lost";
    case KeyProblem::Denied: return "denied";
    case KeyProblem::Marker: return "marker";
    case KeyProblem::Locked: return "locked";
    case KeyProblem::NotAllowed: return "not_allowed";
    case KeyProblem::NotAvailable: return "not_available";
  }
  return "not_available";
}

std::string_view wait_reason_name(WaitReason reason) noexcept {
  switch (reason) {
    case WaitReason::Locked: return "locked";
    case WaitReason::NotAvailable: return "not_available";
    case WaitReason::NotAllowed: return "not_allowed";
    case WaitReason::MarkerUnreadable: return "marker_unreadable";
  }
  return "not_available";
}

// Layout: kSealPrefix, the install id, then the item. sys_read cuts at kSealLength, so that
// constant must equal the prefix and id sizes together.
qor_crypto::SecretBytes seal(const InstallId& install, std::span<const std::uint8_t> item) {
  qor_crypto::SecretBytes out(kSealLength + item.size());
  out.append(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(kSealPrefix.data()), kSealPrefix.size()));
  out.append(install);
  out.append(item);
  return out;
}

// Tells this installation's item from anybody else's by the seal in front of it. Ours comes back
// with the seal removed; Foreign carries no bytes, so callers cannot use it by mistake.
KeyStoreResult<SysRead> sys_read(KeyStore& system, KeyItem item, const InstallId& install) {
  auto loaded = system.load(item);
  if (!loaded) return std::unexpected(loaded.error());
  SysRead read;
  if (!*loaded) return read;
  auto bytes = (*loaded)->span();
  // The length test has to come first, as the two comparisons read kSealLength bytes.
  bool ours = bytes.size() >= kSealLength &&
              std::equal(kSealPrefix.begin(), kSealPrefix.end(), bytes.begin()) &&
              std::equal(install.begin(), install.end(), bytes.begin() + kSealPrefix.size());
  if (ours) {
    read.kind = SysRead::Kind::Ours;
    read.bytes = qor_crypto::SecretBytes::copy_of(bytes.subspan(kSealLength));
  } else {
    read.kind = SysRead::Kind::Foreign;
  }
  return read;
}

// Deletes what belongs to this installation and leaves a foreign item alone, which counts as
// success, as does a missing one. After success an item may therefore still be there under that
// name.
KeyStoreResult<void> sys_delete(KeyStore& system, KeyItem item, const InstallId& install) {
  auto read = sys_read(system, item, install);
  if (!read) {
    const auto& e = read.error();
    bool conflict = e.kind() == KeyStoreError::Kind::Unavailable &&
                    problem_of(e.text()) == KeyProblem::Conflict;
    // A store that did not answer says nothing about the item, so the error goes back. A conflict
    // or an item that cannot be decrypted can never be shown to be ours, and is deleted all the
    // same.
    if (e.kind() == KeyStoreError::Kind::Unavailable && !conflict) return std::unexpected(e);
    return system.delete_item(item);
  }
  if (read->kind != SysRead::Kind::Ours) return {};
  return system.delete_item(item);
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return qor_crypto::ct_equal(a, b);
}

// Whether the bytes, without a seal, decode as this kind of item. move_item asks before copying,
// so that damaged bytes are not spread to the system store.
bool usable(KeyItem item, std::span<const std::uint8_t> bytes) {
  if (item == KeyItem::DeviceRoot) return device_from_item(bytes).has_value();
  return item::decode_recovery_pending(bytes).has_value();
}

}  // namespace qor_keystore::system
