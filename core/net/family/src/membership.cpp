#include "qor/net/family/membership.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/cert.hpp"

namespace qor_net::family {

namespace code = qor_record::body::code;

namespace {

// The first stored entry, in walk order, with this hash.
const Entry* find_by_hash(const FamilyRecord& record, const qor_record::ids::Hash32& hash) {
  for (const Entry& e : record.all_entries()) {
    if (e.hash() == hash) return &e;
  }
  return nullptr;
}

// As find_by_hash, looking first where an entry of that clock value would
// sit in each author's chain. The hash covers the author, so an entry with
// it lies in one author's chain or singles only, and a chain comes before
// every single in the walk: a hit in a chain is the walk's answer. Chains
// out of clock order, or a wrong clock, only cost the full walk.
const Entry* find_by_hash_at(const FamilyRecord& record, const qor_record::ids::Hash32& hash,
                             const qor_record::hlc::Hlc& at) {
  for (const auto& [author, chain] : record.chains()) {
    const auto it =
        std::lower_bound(chain.begin(), chain.end(), at,
                         [](const Entry& e, const qor_record::hlc::Hlc& h) { return e.hlc() < h; });
    for (auto i = it; i != chain.end() && i->hlc() == at; ++i) {
      if (i->hash() == hash) return &*i;
    }
  }
  return find_by_hash(record, hash);
}

bool listed(const std::vector<DeviceId>& keys, const DeviceId& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The applied root replacement written by `root` with the smallest clock,
// the first in walk order among equal clocks. Entries of one author lie in
// its chain and its singles only, which the walk visits in this order.
const Entry* first_replacement(const FamilyRecord& record, const DeviceId& root) {
  const Entry* best = nullptr;
  auto consider = [&](const Entry& e) {
    if (e.type() != code::kRecoveryKeyReplaced || e.author() != root) return;
    if (!record.is_applied(e)) return;
    if (best == nullptr || e.hlc() < best->hlc()) best = &e;
  };
  for (const Entry& e : record.log(root)) consider(e);
  const auto& singles = record.single_map();
  if (const auto it = singles.find(root); it != singles.end()) {
    for (const auto& [place, e] : it->second) consider(e);
  }
  return best;
}

}  // namespace

bool is_membership_type(std::uint64_t type) { return type >= 1 && type <= 15; }

std::optional<Role> member_role(const FamilyRecord& record, const DeviceId& device) {
  const auto& state = record.state();
  if (!state.is_member(device)) return std::nullopt;
  return state.role(device);
}

std::vector<std::pair<DeviceId, std::string>> photo_homes(const qor_record::state::State& state,
                                                          const DeviceId& me) {
  std::vector<std::pair<DeviceId, std::string>> out;
  for (const auto& d : state.devices()) {
    if (!d.member || d.id == me) continue;
    if (d.role_code != static_cast<std::uint64_t>(Role::photo_home)) continue;
    out.emplace_back(d.id, d.name.value_or(""));
  }
  return out;
}

std::uint64_t highest_seq(const FamilyRecord& record, const DeviceId& device) {
  std::uint64_t high = 0;
  if (const auto chain = record.log(device); !chain.empty()) high = chain.back().seq();
  const auto& singles = record.single_map();
  if (const auto it = singles.find(device); it != singles.end() && !it->second.empty()) {
    high = std::max(high, it->second.rbegin()->first.first);
  }
  return high;
}

std::optional<CertBytes> cert_in_entry(const Entry& e) {
  std::uint64_t key = 0;
  if (e.type() == code::kDeviceAdded) {
    key = 7;
  } else if (e.type() == code::kRoleChanged) {
    key = 2;
  } else {
    return std::nullopt;
  }
  const qor_cbor::Value* v = e.body().get_u(key);
  const auto* bytes = v == nullptr ? nullptr : v->as_bytes();
  if (bytes == nullptr) return std::nullopt;
  return CertBytes(bytes->begin(), bytes->end());
}

std::optional<CertBytes> member_cert(const FamilyRecord& record, const DeviceId& device) {
  const auto& state = record.state();
  const auto hash = state.device_cert_entry(device);
  if (!hash) return std::nullopt;
  // The entry that last wrote the member slot is, as a rule, the one that
  // carries the certificate: its clock says where to look first.
  const auto* slot = state.slot(qor_record::fold::member_key(device));
  const Entry* e = slot != nullptr
                       ? find_by_hash_at(record, *hash, {slot->at.wall, slot->at.counter})
                       : find_by_hash(record, *hash);
  if (e == nullptr) return std::nullopt;
  return cert_in_entry(*e);
}

std::optional<Entry> genesis_entry(const FamilyRecord& record) {
  const auto& genesis = record.identity().genesis;
  // As a rule the first entry of its author's chain (see find_by_hash_at).
  for (const auto& [author, chain] : record.chains()) {
    if (!chain.empty() && chain.front().hash() == genesis) return chain.front();
  }
  const Entry* e = find_by_hash(record, genesis);
  if (e == nullptr) return std::nullopt;
  return *e;
}

std::vector<DeviceId> family_roots(const FamilyRecord& record) {
  std::vector<DeviceId> roots;
  if (const auto genesis = genesis_entry(record)) roots.push_back(genesis->author());
  std::optional<DeviceId> root;
  if (const auto bytes = record.state().root()) root = DeviceId{*bytes};

  if (!roots.empty() && root) {
    DeviceId cur = roots.back();
    while (cur != *root) {
      const Entry* replaced = first_replacement(record, cur);
      if (replaced == nullptr) break;
      const auto next = replaced->body().get_fixed<32>(qor_cbor::Value(0u));
      if (!next) break;
      const DeviceId key{*next};
      if (listed(roots, key)) break;
      roots.push_back(key);
      cur = key;
    }
  }
  if (root && !listed(roots, *root)) roots.push_back(*root);
  return roots;
}

std::expected<std::vector<CertBytes>, error::NetError> cert_chain(const FamilyRecord& record,
                                                                  const DeviceId& device) {
  const auto roots = family_roots(record);
  std::vector<CertBytes> chain;
  DeviceId cur = device;
  for (;;) {
    auto bytes = member_cert(record, cur);
    if (!bytes) {
      return std::unexpected(error::NetError::record_failed(
          fmt::format("no member certificate of {}", cur.short_text())));
    }
    const auto verified = qor_record::cert::MemberCert::verify(*bytes);
    if (!verified)
      return std::unexpected(error::NetError::record_failed(verified.error().message()));
    chain.push_back(std::move(*bytes));
    if (listed(roots, verified->signer)) return chain;
    if (chain.size() >= kMaxChain) {
      return std::unexpected(error::NetError::record_failed(fmt::format(
          "the certificate chain of {} is longer than {}", device.short_text(), kMaxChain)));
    }
    cur = verified->signer;
  }
}

}  // namespace qor_net::family
