// The joining device's side of the welcome: its checks against the QR code,
// the Photo home's addresses, and the first family record.

#include <algorithm>
#include <map>
#include <utility>

#include "qor/crypto/ids.hpp"
#include "qor/net/pairing/welcome.hpp"
#include "qor/record/formats/cert.hpp"

namespace qor_net::pairing {

namespace {

// 24 hours in milliseconds: how far past this device's own wall clock the welcome's clock may lie
// before into_record leaves it out.
constexpr std::uint64_t kAheadMs = 86'400'000;

std::unexpected<JoinError> refused(std::string text) {
  return std::unexpected(JoinError::welcome_refused(std::move(text)));
}

}  // namespace

// Ties the welcome to two things the device already holds: the family id from the QR code and its
// own id and box key. The genesis comes first because its author becomes the root that the
// certificate chain is checked against further down.
std::expected<void, JoinError> check_welcome(const msg::PairWelcome& welcome, const DeviceId& me,
                                             const std::array<std::uint8_t, 32>& box_key,
                                             const FamilyId& family) {
  auto genesis = Entry::decode(welcome.genesis);
  if (!genesis) return refused(genesis.error().message());
  const auto root = qor_crypto::ids::PublicKey::from_device_id(genesis->author());
  // The family field is only what the entry claims. Deriving the family id from the author's
  // public key as well binds the genesis to the key behind the QR code, so a validly signed
  // genesis by another key is refused even if it names this family.
  if (genesis->type() != qor_record::body::code::kFamilyCreated || genesis->seq() != 1 ||
      genesis->family() != family || !genesis->signature_valid() ||
      qor_crypto::ids::family_id_from_root_public_key(root) != family) {
    return refused("the genesis entry does not belong to the family of the QR code");
  }

  auto cert = qor_record::cert::MemberCert::verify(welcome.member_cert);
  if (!cert) return refused(cert.error().message());
  if (cert->cert.subject != me || cert->cert.box != box_key) {
    return refused("the certificate is not this device's");
  }

  // The member's own certificate leads, followed by the certificates above it. build_welcome
  // leaves welcome.chain empty when a family root signed the member directly, and the chain is
  // then one certificate long.
  std::vector<std::vector<std::uint8_t>> chain;
  chain.reserve(welcome.chain.size() + 1);
  chain.push_back(welcome.member_cert);
  chain.insert(chain.end(), welcome.chain.begin(), welcome.chain.end());
  const qor_record::cert::ChainContext cx{{genesis->author()}, family, nullptr};
  if (auto checked = qor_record::cert::check_chain(chain, cx); !checked) {
    return refused(std::string(checked.error().code()));
  }
  return {};
}

// The welcome's addresses come first and the QR code's follow as a fallback. Text that does not
// parse or cannot be dialled is dropped silently, so one bad address does not spoil the join.
std::vector<SocketAddr> welcome_addrs(const msg::PairWelcome& welcome,
                                      std::span<const SocketAddr> qr_addrs) {
  std::vector<SocketAddr> out;
  for (const std::string& text : welcome.addresses) {
    auto a = addrbook::parse_addr(text);
    if (a && addrbook::is_dialable(*a)) out.push_back(*a);
  }
  for (const SocketAddr& a : qr_addrs) {
    if (std::ranges::find(out, a) == out.end()) out.push_back(a);
  }
  return out;
}

// Builds the first record by replaying the welcome. Identity comes from the genesis as it stands;
// comparing it with the QR code is the work of check_welcome.
std::expected<FamilyRecord, std::string> Joined::into_record(
    std::unique_ptr<qor_record::store::LogStorage> storage, const DeviceId& me,
    const qor_clock::Clock& clock) const {
  const std::uint64_t now_ms = clock.wall_ms();
  auto genesis = Entry::decode(welcome.genesis);
  if (!genesis) return std::unexpected(genesis.error().message());

  qor_record::record::RecordIdentity identity;
  identity.family = genesis->family();
  identity.genesis = genesis->hash();
  identity.me = me;
  FamilyRecord record = FamilyRecord::make(identity, std::move(storage));
  const std::vector<std::vector<std::uint8_t>> first{welcome.genesis};
  record.receive(genesis->author(), first, home, now_ms);

  // Every author's entries, by seq, the first of equal seqs kept.
  std::map<DeviceId, std::map<std::uint64_t, const std::vector<std::uint8_t>*>> by_author;
  auto take = [&](const std::vector<std::vector<std::uint8_t>>& list) {
    for (const auto& bytes : list) {
      auto e = Entry::decode(bytes);
      if (!e) continue;
      // The map holds pointers into the welcome's own byte lists, which must stay unchanged until
      // the batches are received. Recovery key entries are taken first, so they win over an entry
      // of the same author and seq in the general list.
      by_author[e->author()].try_emplace(e->seq(), &bytes);
    }
  };
  take(welcome.recovery_key_entries);
  take(welcome.entries);
  for (const auto& [author, entries] : by_author) {
    std::vector<std::span<const std::uint8_t>> batch;
    batch.reserve(entries.size());
    for (const auto& [seq, bytes] : entries) batch.emplace_back(*bytes);
    record.receive(author, std::span<const std::span<const std::uint8_t>>(batch), home, now_ms);
  }

  // The sum is capped instead of wrapping round. With now_ms at 1,800,000,000,000 the limit is
  // 1,800,086,400,000.
  const std::uint64_t ahead = now_ms > UINT64_MAX - kAheadMs ? UINT64_MAX : now_ms + kAheadMs;
  // A clock beyond the limit is skipped without failing the join; adopting it would pull this
  // record's clock far into the future.
  if (welcome.clock <= qor_record::hlc::Hlc{ahead, 0}) record.raise_latest_hlc(welcome.clock);

  // Undecodable entries were skipped and the results of receive were not looked at, so this is
  // where a welcome that lacks the needed entries shows up.
  if (!record.state().is_member(me)) {
    return std::unexpected("the entries do not make this device a member");
  }
  return record;
}

}  // namespace qor_net::pairing
