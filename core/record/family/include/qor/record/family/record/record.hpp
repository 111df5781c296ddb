#pragma once
// The family record: every author's chain of signed entries, the entries
// kept outside the chains (membership singles, lost branches, held entries,
// tags), the bookkeeping of what was refused or lost, and the family state
// folded from all of it.
//
// Three promises to readers: the state always equals the fold of every
// entry in the chains and singles; the chains hold only entries that passed
// every check; and nothing changes but through the record's owner, which
// keeps it behind one lock. The record has no lock of its own.
//
// Writes go to the storage first and change memory only when the storage
// succeeded, and a list of new entries is written whole or not at all, so a
// failed write leaves the record exactly as it was. That holds for failures
// the storage reports; a crash part way through can leave the first entries
// of a list (each whole and valid) without the rest: see `append`.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/record/family/fold/fold.hpp"
#include "qor/record/family/record/append_error.hpp"
#include "qor/record/family/record/detail/singles_book.hpp"
#include "qor/record/family/record/lost_branch.hpp"
#include "qor/record/family/record/receive_report.hpp"
#include "qor/record/family/record/summary.hpp"
#include "qor/record/family/record/types.hpp"
#include "qor/record/family/store/dir.hpp"
#include "qor/record/family/store/storage.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/hlc.hpp"
#include "qor/record/formats/signer.hpp"

namespace qor_record::record {

using entry::Entry;

// An author log may not grow past 64 MiB, counted as its file: the header
// plus, per entry, its 4 length bytes and its bytes.
inline constexpr std::uint64_t kLogCap = 67'108'864;
// The latest refusals kept for the diagnostics.
inline constexpr std::size_t kRejectedKept = 200;
// Held entries kept per author and in all: a peer cannot make the record
// keep more than this, whatever the number of authors it signs for.
inline constexpr std::size_t kHeldPerAuthor = 10'000;
inline constexpr std::size_t kHeldTotal = 20'000;
// The log of a key the family state does not know as a device (neither
// added nor the family root) is kept to this size, counted as its file:
// enough for what a device writes before the entry adding it arrives, and
// no room for a stranger's key to fill the disk.
inline constexpr std::uint64_t kStrangerLogCap = 1'048'576;

// The first entry of a new family, signed by the family root key: type 1
// with the cleaned family name, seq 1, clock (now, 0). Not stored here: the
// caller makes a record with this entry's hash as genesis and receives it.
std::expected<Entry, AppendError> make_genesis(const crypto::Signer& root,
                                               std::string_view family_name,
                                               const qor_clock::Clock& clock);
// The same with the new family's 16 random bytes under key 1, so that two
// families made alike still differ in their first entry.
std::expected<Entry, AppendError> make_genesis(const crypto::Signer& root,
                                               std::string_view family_name,
                                               std::span<const std::uint8_t, 16> nonce,
                                               const qor_clock::Clock& clock);

class FamilyRecord {
 public:
  using Chains = fold::AuthorEntries;                 // author -> chain, seq 1, 2, 3 ...
  using PlaceKey = std::pair<std::uint64_t, Hash32>;  // (seq, hash)
  using Singles = fold::PlacedEntries;                // author -> (seq, hash) -> entry
  using Tags = std::map<DeviceId, std::map<PlaceKey, store::Tag>>;
  using HeldKey = std::pair<DeviceId, std::uint64_t>;

  // A record over nothing: a new family (whose genesis is then received
  // into it) or a record built from what a peer sent. `registry`: the rules
  // to fold with; none means the rules of version 1.
  static FamilyRecord make(const RecordIdentity& identity,
                           std::unique_ptr<store::LogStorage> storage,
                           fold::SharedRegistry registry = nullptr);
  // A record over what the storage read. Never fails: damage was already
  // repaired or set aside by the storage and is listed in `problems`.
  static FamilyRecord open(const RecordIdentity& identity,
                           std::unique_ptr<store::LogStorage> storage, store::LoadedLogs loaded,
                           std::uint64_t now_ms, fold::SharedRegistry registry = nullptr);

  FamilyRecord(FamilyRecord&&) = default;
  FamilyRecord& operator=(FamilyRecord&&) = default;

  // ---- writing ----

  // Writes the entries, in order, as the next entries of the signer's log,
  // each with a clock value later than every entry the record holds.
  // Across a crash the entries are not one unit: the record may reopen
  // with the first of them and not the rest. Each entry must therefore make
  // sense by itself; a change that needs several entries to be whole must
  // not be split over one call.
  std::expected<std::vector<Entry>, AppendError> append(const crypto::Signer& signer,
                                                        std::span<const body::Item> entries,
                                                        const qor_clock::Clock& clock);
  // This device's own removal (reason: left).
  std::expected<Entry, AppendError> append_leave(const crypto::Signer& signer,
                                                 const qor_clock::Clock& clock);

  struct Built {
    std::vector<Entry> entries;
    hlc::Hlc last;
  };
  // The first half of `append`: builds, signs and checks, writes nothing.
  std::expected<Built, AppendError> build(const crypto::Signer& signer,
                                          std::span<const body::Item> entries,
                                          const qor_clock::Clock& clock) const;
  // The second half: the size cap, the storage, then memory and the fold.
  std::expected<void, AppendError> store_built(const DeviceId& author, Built built);

  // ---- keeping the fold current ----

  // Folds every entry from scratch.
  void refold();
  // A clock value this record learned of without its entry (a joining
  // device's welcome): the next own entry is written after it.
  void raise_latest_hlc(const hlc::Hlc& seen) { latest_hlc_ = std::max(latest_hlc_, seen); }

  // ---- receiving (receive*.cpp, held_retry.cpp, singles.cpp, tags.cpp) ----
  // Never fails: refusals, held entries, forks, storage failures and a full
  // log come back in the report.

  // A peer's batch of one author's entries, in the order sent.
  ReceiveReport receive(const DeviceId& author, std::span<const std::vector<std::uint8_t>> entries,
                        const std::optional<DeviceId>& from, std::uint64_t now_ms);
  ReceiveReport receive(const DeviceId& author,
                        std::span<const std::span<const std::uint8_t>> entries,
                        const std::optional<DeviceId>& from, std::uint64_t now_ms);
  // The chain receive, then (for another author) membership entries that
  // wait for a gap become singles, and singles the chain reaches join it.
  ReceiveReport receive_full(const DeviceId& author, std::span<const SharedBytes> entries,
                             const std::optional<DeviceId>& from, std::uint64_t now_ms);
  // A peer holds `count` entries of this device's own log.
  void note_peer_has_own_seq(std::uint64_t count, std::uint64_t now_ms);
  // The same from a known peer, `count` being the highest own seq it holds
  // in any form (chain or single). While own entries are lost, the own log
  // writes again once the lost entries came back, or once every other
  // member of the family has told, since the loss, that it holds none of
  // them: no entry is ever written at a seq another device may hold.
  void note_peer_has_own_seq(const DeviceId& peer, std::uint64_t count, std::uint64_t now_ms);
  // The person's decision to let the own log go on from the part it kept,
  // without the entries it lost: the wait ends and is kept so. False (and
  // nothing changed) when the own log was not waiting.
  bool continue_without_lost();
  // Tries every author's held entries again.
  ReceiveReport recheck_held(std::uint64_t now_ms);
  ReceiveReport receive_tags(const DeviceId& device, std::span<const store::Tag> tags,
                             std::uint64_t now_ms);
  bool tags_checked(const DeviceId& device) const;
  void mark_tags_checked(const DeviceId& device);

  // ---- asking ----

  // Whether this device may leave the family by itself: a member that has
  // never been the Photo home since it was last added.
  bool may_leave() const;

  class EntryWalk;
  // Every chain entry (authors ascending, seq order), then every single
  // (authors ascending, (seq, hash) order). Lazy.
  EntryWalk all_entries() const;
  // The author's chain; empty when there is none.
  std::span<const Entry> log(const DeviceId& author) const;
  // Copies of the author's singles in (seq, hash) order.
  std::vector<Entry> singles(const DeviceId& author) const;
  // The author's chain entries, then singles, with from <= seq <= to.
  std::vector<const Entry*> entries_between(const DeviceId& author, std::uint64_t from,
                                            std::optional<std::uint64_t> to) const;
  // False only when the fold lists this entry as not applied.
  bool is_applied(const Entry& e) const;
  // One line per author: the chain's head, or else the greatest single.
  std::vector<LogSummary> summary() const;
  Diagnostics diagnostics() const;

  // ---- the record's content, read-only ----

  const RecordIdentity& identity() const { return identity_; }
  const fold::Fold& fold() const { return fold_; }
  const state::State& state() const { return fold_.state(); }
  const fold::SharedRegistry& registry() const { return registry_; }
  const Chains& chains() const { return chains_; }
  const Singles& single_map() const { return singles_; }
  const std::map<DeviceId, std::set<Hash32>>& set_aside_hashes() const { return set_aside_hashes_; }
  const Tags& tag_map() const { return tags_; }
  const std::set<DeviceId>& checked_tags() const { return tags_checked_; }
  const std::map<HeldKey, HeldEntry>& held() const { return held_; }
  const std::vector<LostBranch>& lost_branches() const { return lost_branches_; }
  const std::vector<ForkReport>& forks() const { return forks_; }
  const std::deque<Rejected>& rejected() const { return rejected_; }
  const std::vector<DeviceId>& full_logs() const { return full_logs_; }
  const std::vector<store::LoadProblem>& problems() const { return problems_; }
  const hlc::Hlc& latest_hlc() const { return latest_hlc_; }
  const std::optional<OwnLost>& own_lost() const { return own_lost_; }

 private:
  FamilyRecord(const RecordIdentity& identity, std::unique_ptr<store::LogStorage> storage,
               fold::SharedRegistry registry);

  // ---- the steps of receiving and holding, the record's own ----
  // Tests that drive one step alone reach them through
  // FamilyRecordTestAccess (defined by the tests).
  friend struct FamilyRecordTestAccess;

  // Brings the fold up to date after these entries (already in the chains
  // or singles) were added.
  void fold_new(std::span<const Entry* const> added);
  void fold_new(std::span<const Entry> added);
  // Keeps an entry to try again later; false when the caps turned it away.
  bool hold(const DeviceId& author, std::uint64_t seq,
            std::shared_ptr<const std::vector<std::uint8_t>> bytes, HoldReason reason,
            std::uint64_t now_ms, std::optional<DeviceId> from);

  // One batch checked against the author's chain and stored.
  ReceiveReport receive_chain(const DeviceId& author, std::span<const SharedBytes> entries,
                              const std::optional<DeviceId>& from, std::uint64_t now_ms);
  // Keeps a refusal among the latest 200.
  void reject(Rejected r);
  // Keeps the refusal of an entry of a batch (none when the bytes did not
  // decode), and as the report's first refusal when it has none yet.
  void refuse(ReceiveReport& report, const DeviceId& author, const Entry* e, entry::Check check,
              const std::optional<DeviceId>& from, std::uint64_t now_ms);

  // Holds `rest` (the current entry first) under their own seqs, or from
  // `first_seq` on where the bytes name none.
  void hold_rest(const DeviceId& author, std::span<const SharedBytes> rest, std::uint64_t first_seq,
                 HoldReason reason, std::uint64_t now_ms, const std::optional<DeviceId>& from,
                 ReceiveReport& report);
  // Tries the author's held entries again until a pass places nothing.
  ReceiveReport retry_held_of(const DeviceId& author, std::uint64_t now_ms);
  // Whether an entry may continue a kept lost branch; `signed_ok` tells
  // whether its signature holds, asked last.
  static bool accept_branch_entry(const std::vector<LostBranch>& branches, const Entry& e,
                                  std::uint64_t now_ms, const std::function<bool()>& signed_ok);

  ReceiveReport receive_singles(const DeviceId& author, std::span<const SharedBytes> entries,
                                const std::optional<DeviceId>& from, std::uint64_t now_ms);
  // Sets aside rivals and the lines of what was set aside; true when
  // anything was.
  bool settle_singles(const DeviceId& author, std::uint64_t now_ms, ReceiveReport& report);
  // Moves singles into the author's chain once the chain reaches them.
  void chain_singles(const DeviceId& author, const std::optional<DeviceId>& from,
                     std::uint64_t now_ms, ReceiveReport& report);
  void forget_single(const DeviceId& author, const Entry& e, bool set_aside, ReceiveReport& report);
  // The single and every single descending from it, forgotten as set aside.
  void set_aside_line(const DeviceId& author, const Entry& single, ReceiveReport& report);
  // Hashes of the author's entries that can never join the chain: those
  // set aside and those of the lost branches. Their descendants are off
  // the chain too.
  std::set<Hash32> off_chain_hashes(const DeviceId& author) const;

  // Kept only by a phone's record; true when the content changed.
  bool add_tag(const DeviceId& device, const store::Tag& tag, std::uint64_t now_ms,
               ReceiveReport& report);

  struct ChainBatch;
  ReceiveReport receive_shared(const DeviceId& author, const std::vector<SharedBytes>& entries,
                               const std::optional<DeviceId>& from, std::uint64_t now_ms);
  // This device, the family root, or a device the state knows as added.
  bool known_author(const DeviceId& author) const;
  // The family root key: the state's, or the author whose chain begins with
  // the family's first entry.
  bool is_family_root(const DeviceId& author) const;
  // Chain length plus singles: what a retry pass must grow to go on.
  std::size_t placed_count(const DeviceId& author) const;
  // The newcomer loses to the single kept at its place and must not take
  // that single's file.
  bool loses_to_kept_single(const Entry& e) const;

  fold::FamilyAnchor anchor() const { return {identity_.genesis, identity_.family}; }

  RecordIdentity identity_;
  std::unique_ptr<store::LogStorage> storage_;
  fold::SharedRegistry registry_;
  fold::Fold fold_;
  Chains chains_;
  Singles singles_;
  std::map<DeviceId, std::set<Hash32>> set_aside_hashes_;
  Tags tags_;
  std::set<DeviceId> tags_checked_;
  std::map<HeldKey, HeldEntry> held_;
  std::vector<LostBranch> lost_branches_;
  std::vector<ForkReport> forks_;
  std::deque<Rejected> rejected_;  // at most kRejectedKept, oldest first
  std::vector<DeviceId> full_logs_;
  std::vector<store::LoadProblem> problems_;
  hlc::Hlc latest_hlc_;
  std::optional<OwnLost> own_lost_;
  // Since the loss: the highest own seq each peer said it holds.
  std::map<DeviceId, std::uint64_t> own_lost_reports_;
  // The loss and reports as the storage last kept them.
  std::optional<store::OwnLostNote> own_lost_kept_;
  // Kept beside the singles so that receiving need not walk them all.
  detail::SinglesBook book_;

  // Ends the wait when no other member can hold a lost entry.
  void release_own_log_if_nobody_holds_it();
  // Hands the loss and the reports to the storage when they changed; a
  // failure leaves the last kept note, read again at the next open.
  void keep_own_lost();
};

// A forward walk over the chains, then the singles.
class FamilyRecord::EntryWalk {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    iterator() = default;
    reference operator*() const { return in_chains_ ? *chain_it_ : single_it_->second; }
    pointer operator->() const { return &**this; }
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const;

   private:
    friend class EntryWalk;
    void settle();

    const Chains* chains_ = nullptr;
    const Singles* singles_ = nullptr;
    bool in_chains_ = true;
    Chains::const_iterator chain_author_;
    std::vector<Entry>::const_iterator chain_it_;
    Singles::const_iterator single_author_;
    std::map<PlaceKey, Entry>::const_iterator single_it_;
  };

  EntryWalk(const Chains& chains, const Singles& singles) : chains_(&chains), singles_(&singles) {}
  iterator begin() const;
  iterator end() const;

 private:
  const Chains* chains_;
  const Singles* singles_;
};

}  // namespace qor_record::record
