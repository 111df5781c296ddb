#pragma once
// The fold: every stored entry, in one order that depends only on the
// entries, run through the rule of its type code into the family state.
// Two devices holding the same entries compute the same state and the same
// list of entries not applied, whatever order the entries arrived in.
//
// The fold is pure and never fails: an entry that cannot be applied is
// listed with its reason and the fold goes on. Entries are referenced, not
// copied, while folding.
//
// Order: the entry's author fold key (wall milliseconds, counter, author
// bytes), then the entry hash, so that even two entries of one author with
// one clock value fold in the same order everywhere. An entry with the same
// author and seq as the entry just before it is a repeat and is skipped.
//
// A device removed as lost or stolen (or that left by itself) has its
// entries after the removal's cut_seq cut off, up to a later re-adding;
// since cut entries may themselves have removed devices, a fold from
// scratch repeats its pass until the cut stops growing.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/fold/context.hpp"
#include "qor/record/family/fold/rule.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/entry.hpp"

namespace qor_record::fold {

// One entry the fold did not apply.
struct NotApplied {
  enum class Reason : std::uint8_t {
    cut,          // its author was removed and it lies after the cut
    no_rule,      // no rule for its type code: a newer app wrote it
    not_allowed,  // its author may not write it
    refused,      // its rule found it invalid (see `text`)
  };

  Reason reason = Reason::no_rule;
  std::string text;  // the rule's text when refused, else empty
  ids::Hash32 hash{};
  DeviceId author{};
  std::uint64_t seq = 0;
  std::uint64_t type_code = 0;
  OrderKey key;

  bool operator==(const NotApplied&) const = default;
};

// "cut_off", "newer_app", "author_not_allowed" or "invalid".
std::string_view reason_name(NotApplied::Reason reason);

// (device, seq) of the entries cut off, by device bytes, then seq.
using CutSet = std::set<std::pair<DeviceId, std::uint64_t>>;

// Entries grouped by author.
using EntriesByAuthor = std::map<DeviceId, std::vector<const entry::Entry*>>;
// How the record keeps its chains and its singles: by author.
using AuthorEntries = std::map<DeviceId, std::vector<entry::Entry>>;
// How the record keeps its singles: by author, then by place (seq, hash).
using PlacedEntries =
    std::map<DeviceId, std::map<std::pair<std::uint64_t, ids::Hash32>, entry::Entry>>;

// The entries to cut: for each period whose reason is not 1, the device's
// entries after its cut_seq that sort before the period's end (if any).
CutSet cut_set(std::span<const RemovalPeriod> periods, const EntriesByAuthor& entries);

// One run over a list of entries.
struct Pass {
  FoldContext context;
  std::vector<NotApplied> not_applied;
  state::State state;
  std::uint64_t applied = 0;
  // Read from `state`, which only the rules write, through this pass.
  AuthorFacts facts;

  // Applies one entry: cut entries and codes without a rule are listed
  // without running a rule; a refusal is listed with its reason.
  void apply(const FamilyAnchor& anchor, const Registry& registry, const entry::Entry& e,
             const CutSet& cut);
};

class Fold {
 public:
  // Folds every entry the record stores (chains, then singles; any order
  // gives the same result).
  static Fold from_scratch(const FamilyAnchor& anchor, SharedRegistry registry,
                           std::span<const entry::Entry* const> entries);
  static Fold from_scratch(const FamilyAnchor& anchor, SharedRegistry registry,
                           std::span<const entry::Entry> entries);

  // Folds entries just stored onto this fold, given the record's chains and
  // singles (which already hold them). True when the result equals a fold
  // from scratch over every entry. False when it cannot be: the new entries
  // do not all sort after the last one folded, cut-offs are pending, or the
  // new entries cut some off. After false the fold may be half extended and
  // must be replaced by a fold from scratch.
  bool try_extend(std::span<const entry::Entry* const> fresh, const AuthorEntries& chains,
                  const AuthorEntries& singles);
  // The same over the singles as the record keeps them, so that extending
  // on every write copies none of them.
  bool try_extend_placed(std::span<const entry::Entry* const> fresh, const AuthorEntries& chains,
                         const PlacedEntries& singles);

  // The key of the last entry in fold order, a repeat dropped there
  // included; none when nothing was folded.
  const std::optional<OrderKey>& last() const { return last_; }
  const FoldContext& context() const { return pass_.context; }
  // In fold order.
  const std::vector<NotApplied>& not_applied() const { return pass_.not_applied; }
  const SharedRegistry& registry() const { return registry_; }
  const FamilyAnchor& anchor() const { return anchor_; }
  const state::State& state() const { return pass_.state; }
  const CutSet& cut() const { return cut_; }
  std::uint64_t applied() const { return pass_.applied; }
  // Per author, the highest seq among the entries folded.
  const std::map<DeviceId, std::uint64_t>& heads() const { return heads_; }
  // How many passes the last fold from scratch needed.
  std::uint64_t passes() const { return passes_; }

 private:
  Fold(const FamilyAnchor& anchor, SharedRegistry registry);
  const Registry& rules() const;
  // The fold half of `try_extend`: false when the fold cannot be extended.
  bool extend(std::span<const entry::Entry* const> fresh);

  std::optional<OrderKey> last_;
  // The author and seq of the last entry folded, so that an extension
  // skips a repeat of it just as a fold from scratch would.
  std::optional<std::pair<DeviceId, std::uint64_t>> last_entry_;
  Pass pass_;
  SharedRegistry registry_;
  FamilyAnchor anchor_;
  CutSet cut_;
  std::map<DeviceId, std::uint64_t> heads_;
  std::uint64_t passes_ = 0;
  // The removal periods last found to cut no stored entry, so that an
  // extension looks again only at what is new; none after a fold from
  // scratch (its repeats were never looked at).
  std::optional<std::vector<RemovalPeriod>> clean_periods_;
};

}  // namespace qor_record::fold
