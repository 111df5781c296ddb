// Turning a copy into a record. The copy came from one device that this
// device cannot judge yet, so nothing in it is taken on trust: the genesis
// must be signed by the family's own root key, every other entry goes
// through the record's ordinary checks, and the sender must be a member of
// what the checked entries make.

#include "qor/net/recover/copy.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "qor/net/recordsync/port.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/checked.hpp"
#include "qor/record/formats/signer.hpp"

namespace qor_net::recover {

namespace asio = qor_async::asio;

namespace {

// Rebuilds a family record from the entries one peer handed over, then settles that peer's
// session. copy_into_record finds the genesis through copy_genesis, stores it first, feeds in each
// author's entries in seq order and judges the sender last. RecordCopy::into_record leaves the
// copy intact, so the same copy can still go to finish or refuse, each of which consumes its
// session. Refusals stands apart: a running count with a wake-up.
bool gives_family(const DeviceId& key, const FamilyId& family) {
  return qor_record::crypto::family_id_of_root(key.bytes) == family;
}

}  // namespace

std::optional<Entry> copy_genesis(const recordsync::CopiedEntries& entries, const FamilyId& family,
                                  const RootKey& root) {
  std::optional<DeviceId> author;
  // The family ID derives from a root key, so a matching key names the log to search. If the given
  // root does not match, the copy's own author IDs are tried, since one may be the key behind the
  // ID.
  if (const DeviceId r{root}; gives_family(r, family)) {
    author = r;
  } else {
    for (const auto& [who, list] : entries) {
      if (gives_family(who, family)) {
        author = who;
        break;
      }
    }
  }
  if (!author) return std::nullopt;
  const auto list = entries.find(*author);
  if (list == entries.end()) return std::nullopt;
  for (const auto& bytes : list->second) {
    auto e = Entry::decode(bytes);
    // Junk ahead of the genesis is stepped over, so it cannot hide it.
    if (!e) continue;
    if (e->type() == qor_record::body::code::kFamilyCreated && e->seq() == 1 &&
        e->author() == *author && e->family() == family && e->signature_valid()) {
      return std::move(*e);
    }
  }
  return std::nullopt;
}

std::expected<FamilyRecord, NetError> copy_into_record(
    const recordsync::CopiedEntries& entries, const FamilyId& family, const RootKey& root,
    const DeviceId& sender, std::unique_ptr<qor_record::store::LogStorage> storage,
    const DeviceId& me, std::uint64_t now_ms) {
  const auto genesis = copy_genesis(entries, family, root);
  if (!genesis) {
    return std::unexpected(NetError::record_failed("the copy holds no genesis of this family"));
  }
  // The identity needs the genesis hash, so no record can exist before the genesis is found. The
  // storage is consumed here, even if the sender is refused below.
  auto record = FamilyRecord::make(
      qor_record::record::RecordIdentity{false, family, genesis->hash(), me}, std::move(storage));
  const std::span<const std::uint8_t> first = genesis->bytes();
  // The loop below need not reach the root's log first, so the genesis goes in ahead of it. That
  // log then offers it again as a repeat.
  record.receive(genesis->author(), std::span(&first, 1), sender, now_ms);

  for (const auto& [author, list] : entries) {
    // Only the seqs are needed to put the list in order; the record's
    // receive checks the signatures, batch by batch.
    std::vector<std::span<const std::uint8_t>> frames(list.begin(), list.end());
    const auto read = qor_record::entry::decode_checked(frames, [](const Entry&) { return false; });
    std::vector<std::pair<std::uint64_t, std::span<const std::uint8_t>>> decoded;
    decoded.reserve(list.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      // Result i belongs to frame i. The spans point into the caller's entries, which must stay
      // unchanged until the last receive.
      if (*read[i].decoded) decoded.emplace_back((*read[i].decoded)->seq(), frames[i]);
    }
    // Seqs 3, 1, 2, 1 sort to 1, 1, 2, 3 and leave the chain 1, 2, 3. Stability makes the entry
    // kept for a repeated seq the one that came first in the copy.
    std::ranges::stable_sort(decoded, {},
                             &std::pair<std::uint64_t, std::span<const std::uint8_t>>::first);
    std::vector<std::span<const std::uint8_t>> chain;
    chain.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      if (i > 0 && decoded[i].first == decoded[i - 1].first) continue;
      chain.push_back(decoded[i].second);
    }
    if (!chain.empty()) record.receive(author, chain, sender, now_ms);
  }
  // Checked only after the last entry, because a later one may remove a sender that an earlier one
  // admitted.
  if (!record.state().is_member(sender)) {
    return std::unexpected(NetError::record_failed("the copy does not make its sender a member"));
  }
  return record;
}

std::expected<FamilyRecord, NetError> RecordCopy::into_record(
    std::unique_ptr<qor_record::store::LogStorage> storage, const DeviceId& me,
    const qor_clock::Clock& clock) const {
  return copy_into_record(entries, family, root, sender(), std::move(storage), me, clock.wall_ms());
}

asio::awaitable<std::expected<recordsync::RecordSyncReport, NetError>> RecordCopy::finish(
    RecordCopy copy, shared::SharedRecord record, qor_clock::SharedClock clock, DeviceId me) {
  recordsync::RecordExchange exchange(
      std::make_unique<recordsync::SessionPort>(std::move(copy.session)), std::move(record),
      std::move(clock), me);
  // The peer's summary was already read while copying, so the round starts from it instead of
  // waiting for another.
  auto round = co_await exchange.round(std::move(copy.summary));
  if (!round) {
    const auto code = round.error().error_code();
    co_await recordsync::RecordExchange::fail(std::move(exchange), code);
    co_return std::unexpected(std::move(round.error()));
  }
  co_return co_await recordsync::RecordExchange::finish(std::move(exchange));
}

asio::awaitable<void> RecordCopy::refuse(RecordCopy copy, codes::ErrorCode code) {
  co_await session::Session::fail(std::move(copy.session), code, "");
}

void Refusals::note() {
  // Counted before the wake-up, so a woken waiter sees this refusal in the count. Notes made while
  // nobody waits merge into one wake-up, but each still counts.
  count_.fetch_add(1);
  signal_.notify_one();
}

asio::awaitable<void> Refusals::refused() { co_await signal_.notified(); }

}  // namespace qor_net::recover
