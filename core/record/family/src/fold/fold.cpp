#include "qor/record/family/fold/fold.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "qor/record/family/fold/apply_cx.hpp"

namespace qor_record::fold {

namespace {

const Registry& empty_registry() {
  static const Registry kEmpty;
  return kEmpty;
}

NotApplied not_applied(NotApplied::Reason reason, const entry::Entry& e, std::string text = {}) {
  return NotApplied{reason,  std::move(text), e.hash(),     e.author(),
                    e.seq(), e.type(),        e.order_key()};
}

// A device's key is a public key, as good as random: its four 8-byte words
// folded together spread authors over the buckets at a fraction of the
// cost of hashing all 32 bytes. Authors who chose keys to collide only slow
// their own record's fold down.
struct AuthorHash {
  std::size_t operator()(const DeviceId& d) const {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < d.bytes.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, d.bytes.data() + i, 8);
      h ^= word;
    }
    return static_cast<std::size_t>(h);
  }
};

using Heads = std::unordered_map<DeviceId, std::uint64_t, AuthorHash>;

// A device's first 8 bytes, big-endian: it orders as the bytes do, and
// tells most devices apart without reaching for the rest of the key.
std::uint64_t author_head(const DeviceId& d) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) head = head << 8 | d.bytes[i];
  return head;
}

struct Ordered {
  std::vector<const entry::Entry*> kept;
  // `author_head` of each kept entry's author.
  std::vector<std::uint64_t> kept_heads;
  // The key of the last entry in fold order, a dropped repeat included: an
  // extension must not slip an entry in between a kept entry and its
  // dropped rival, which would part the two and bring the rival back.
  std::optional<OrderKey> last;
};

// An entry's place in the fold order, with the leading fields of its key
// copied out: sorting compares these without reaching into the entries,
// which lie all over memory. Only entries equal in all of them are compared
// in full.
struct Sortable {
  std::uint64_t wall;
  std::uint64_t author_head;
  std::uint32_t counter;
  std::uint64_t seq;  // to find repeats without reading the entries again
  const entry::Entry* entry;
};

bool sortable_less(const Sortable& a, const Sortable& b) {
  if (a.wall != b.wall) return a.wall < b.wall;
  if (a.counter != b.counter) return a.counter < b.counter;
  if (a.author_head != b.author_head) return a.author_head < b.author_head;
  // With wall and counter equal, `entry::fold_less` comes down to the
  // authors, then the hashes.
  if (const auto c = a.entry->author() <=> b.entry->author(); c != 0) return c < 0;
  return a.entry->hash() < b.entry->hash();
}

// Sorts into fold order and drops repeats: an entry with the author and seq
// of the entry kept just before it (the same entry held twice, or a rival
// of it). With `heads`, also the highest seq of each author, found while
// each entry is at hand: a dropped repeat has the author and seq of an
// entry kept, so the entries given and those kept have the same heads.
Ordered fold_order(std::span<const entry::Entry* const> entries, Heads* heads = nullptr) {
  std::vector<Sortable> list;
  list.reserve(entries.size());
  for (const entry::Entry* e : entries) {
    list.push_back({e->hlc().wall_ms, author_head(e->author()), e->hlc().counter, e->seq(), e});
    if (heads != nullptr) {
      auto [it, added] = heads->try_emplace(e->author(), e->seq());
      if (!added) it->second = std::max(it->second, e->seq());
    }
  }
  std::stable_sort(list.begin(), list.end(), sortable_less);
  Ordered out;
  out.kept.reserve(list.size());
  out.kept_heads.reserve(list.size());
  const Sortable* prev = nullptr;
  for (const Sortable& s : list) {
    if (prev != nullptr && prev->seq == s.seq && prev->author_head == s.author_head &&
        prev->entry->author() == s.entry->author()) {
      continue;
    }
    out.kept.push_back(s.entry);
    out.kept_heads.push_back(s.author_head);
    prev = &s;
  }
  if (!list.empty()) out.last = list.back().entry->order_key();
  return out;
}

// A rule's first read of an entry's body waits on memory: the entries and
// their decoded bodies lie all over the heap. While one entry is applied,
// the ones a few places ahead are fetched, in stages (the entry, its body
// map, the body's pairs), each stage reading what the one before fetched.
// An entry spans several cache lines, the fields a rule reads lying in all
// of them, and so does a body of a few pairs: every line is fetched.
void fetch_lines(const void* at, std::size_t size) {
  const char* p = static_cast<const char*>(at);
  for (std::size_t off = 0; off < size; off += 64) __builtin_prefetch(p + off);
  __builtin_prefetch(p + size - 1);
}

void fetch_ahead(const std::vector<const entry::Entry*>& list, std::size_t i) {
  constexpr std::size_t kAhead = 8;
  // Bodies of up to this many pairs are fetched whole; a rule reads a larger
  // one only in part.
  constexpr std::size_t kPairs = 4;
  if (i + 2 * kAhead < list.size()) fetch_lines(list[i + 2 * kAhead], sizeof(entry::Entry));
  if (i + kAhead < list.size()) __builtin_prefetch(&list[i + kAhead]->body());
  if (i + kAhead / 2 < list.size()) {
    const auto& pairs = list[i + kAhead / 2]->body().iter();
    if (!pairs.empty()) {
      fetch_lines(pairs.data(), std::min(pairs.size(), kPairs) * sizeof(pairs.front()));
    }
  }
}

// Whether the period cuts the entry of its device.
bool cuts(const RemovalPeriod& period, const entry::Entry& e) {
  if (period.reason == kReasonSoldOrReplaced || e.seq() <= period.cut_seq) return false;
  return !period.until || e.order_key() < *period.until;
}

const entry::Entry& entry_of(const entry::Entry& e) { return e; }
template <class Key>
const entry::Entry& entry_of(const std::pair<const Key, entry::Entry>& placed) {
  return placed.second;
}

// Whether the periods cut any entry already stored. New entries may have
// removed a device whose entries are stored; an extension holds only while
// the periods cut nothing, so the first cut entry decides.
//
// `clean`: periods found to cut none of the entries stored when they were
// last looked at, none when not known. Since then only `fresh` was added,
// so such a period needs only the fresh entries; a new or changed period
// needs every stored entry of its device. Set to the periods when they cut
// nothing.
template <class Singles>
bool cuts_stored(std::span<const RemovalPeriod> periods, std::span<const entry::Entry* const> fresh,
                 const AuthorEntries& chains, const Singles& singles,
                 std::optional<std::vector<RemovalPeriod>>& clean) {
  const auto cuts_any = [](const RemovalPeriod& period, const auto& source) {
    auto it = source.find(period.device);
    if (it == source.end()) return false;
    for (const auto& stored : it->second) {
      if (cuts(period, entry_of(stored))) return true;
    }
    return false;
  };
  const auto cuts_fresh = [&](const RemovalPeriod& period) {
    return std::ranges::any_of(fresh, [&](const entry::Entry* e) {
      return e->author() == period.device && cuts(period, *e);
    });
  };
  for (const RemovalPeriod& period : periods) {
    if (period.reason == kReasonSoldOrReplaced) continue;
    const bool looked_at = clean && std::ranges::find(*clean, period) != clean->end();
    if (looked_at ? cuts_fresh(period) : cuts_any(period, chains) || cuts_any(period, singles)) {
      return true;
    }
  }
  clean.emplace(periods.begin(), periods.end());
  return false;
}

// Adds to `by_author` the kept entries, in fold order, of each device that
// a period able to cut names and that `by_author` does not hold yet: the
// only devices `cut_set` looks up. The authors' leading bytes, kept beside
// the entries, pick out the candidates without reading the other entries.
void group_named(const Ordered& ordered, std::span<const RemovalPeriod> periods,
                 EntriesByAuthor& by_author) {
  std::vector<std::pair<std::uint64_t, DeviceId>> wanted;
  for (const RemovalPeriod& period : periods) {
    if (period.reason == kReasonSoldOrReplaced) continue;
    if (by_author.emplace(period.device, std::vector<const entry::Entry*>{}).second) {
      wanted.emplace_back(author_head(period.device), period.device);
    }
  }
  if (wanted.empty()) return;
  std::sort(wanted.begin(), wanted.end());
  const auto head_less = [](const auto& w, std::uint64_t h) { return w.first < h; };
  for (std::size_t i = 0; i < ordered.kept.size(); ++i) {
    const std::uint64_t head = ordered.kept_heads[i];
    for (auto w = std::lower_bound(wanted.begin(), wanted.end(), head, head_less);
         w != wanted.end() && w->first == head; ++w) {
      if (ordered.kept[i]->author() == w->second) {
        by_author[w->second].push_back(ordered.kept[i]);
        break;
      }
    }
  }
}

bool contains_all(const CutSet& outer, const CutSet& inner) {
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

}  // namespace

std::string_view reason_name(NotApplied::Reason reason) {
  switch (reason) {
    case NotApplied::Reason::cut: return "cut_off";
    case NotApplied::Reason::no_rule: return "newer_app";
    case NotApplied::Reason::not_allowed: return "author_not_allowed";
    case NotApplied::Reason::refused: return "invalid";
  }
  return "invalid";
}

CutSet cut_set(std::span<const RemovalPeriod> periods, const EntriesByAuthor& entries) {
  CutSet cut;
  for (const RemovalPeriod& period : periods) {
    if (period.reason == kReasonSoldOrReplaced) continue;
    auto it = entries.find(period.device);
    if (it == entries.end()) continue;
    for (const entry::Entry* e : it->second) {
      if (cuts(period, *e)) cut.emplace(period.device, e->seq());
    }
  }
  return cut;
}

void Pass::apply(const FamilyAnchor& anchor, const Registry& registry, const entry::Entry& e,
                 const CutSet& cut) {
  if (!cut.empty() && cut.contains({e.author(), e.seq()})) {
    not_applied.push_back(fold::not_applied(NotApplied::Reason::cut, e));
    return;
  }
  const TypeRule* rule = registry.find(e.type());
  if (rule == nullptr) {
    not_applied.push_back(fold::not_applied(NotApplied::Reason::no_rule, e));
    return;
  }
  ApplyCx cx(e, state, context, anchor, &facts);
  Outcome outcome = rule->apply(cx);
  if (outcome) {
    ++applied;
  } else if (outcome.error().kind() == Refusal::Kind::not_allowed) {
    not_applied.push_back(fold::not_applied(NotApplied::Reason::not_allowed, e));
  } else {
    not_applied.push_back(
        fold::not_applied(NotApplied::Reason::refused, e, outcome.error().text()));
  }
}

Fold::Fold(const FamilyAnchor& anchor, SharedRegistry registry)
    : registry_(std::move(registry)), anchor_(anchor) {}

const Registry& Fold::rules() const { return registry_ ? *registry_ : empty_registry(); }

Fold Fold::from_scratch(const FamilyAnchor& anchor, SharedRegistry registry,
                        std::span<const entry::Entry> entries) {
  std::vector<const entry::Entry*> refs;
  refs.reserve(entries.size());
  for (const entry::Entry& e : entries) refs.push_back(&e);
  return from_scratch(anchor, std::move(registry), refs);
}

Fold Fold::from_scratch(const FamilyAnchor& anchor, SharedRegistry registry,
                        std::span<const entry::Entry* const> entries) {
  Fold fold(anchor, std::move(registry));
  // Per author, the highest seq, through a hash map: a family's authors
  // interleave, and the ordered map would compare 32-byte keys for every
  // entry.
  Heads heads;
  const Ordered ordered = fold_order(entries, &heads);
  const std::vector<const entry::Entry*>& list = ordered.kept;
  for (const auto& [author, head] : heads) fold.heads_.emplace(author, head);
  // The entries of the devices that removals able to cut name, gathered
  // as passes meet such removals (most records have none).
  EntriesByAuthor by_author;

  const Registry& rules = fold.rules();
  // Cut entries may have removed devices themselves, so each pass runs with
  // the cut found so far until a pass finds nothing new. The cut only
  // grows and is bounded by the number of entries.
  for (;;) {
    Pass pass;
    for (std::size_t i = 0; i < list.size(); ++i) {
      fetch_ahead(list, i);
      pass.apply(anchor, rules, *list[i], fold.cut_);
    }
    ++fold.passes_;
    const auto& periods = pass.context.removal_periods;
    group_named(ordered, periods, by_author);
    CutSet found = cut_set(periods, by_author);
    if (contains_all(fold.cut_, found)) {
      fold.pass_ = std::move(pass);
      break;
    }
    fold.cut_.merge(found);
  }

  fold.last_ = ordered.last;
  if (!list.empty()) fold.last_entry_ = {list.back()->author(), list.back()->seq()};
  return fold;
}

bool Fold::extend(std::span<const entry::Entry* const> fresh) {
  if (!cut_.empty()) return false;
  if (fresh.empty()) return true;
  const Ordered ordered = fold_order(fresh);
  const std::vector<const entry::Entry*>& list = ordered.kept;
  if (last_ && !(*last_ < list.front()->order_key())) return false;

  const Registry& rules = this->rules();
  for (const entry::Entry* e : list) {
    // A rival of the last entry folded with a later clock: a fold from
    // scratch would see the two side by side and keep only the first.
    if (last_entry_ && last_entry_->first == e->author() && last_entry_->second == e->seq()) {
      continue;
    }
    pass_.apply(anchor_, rules, *e, cut_);
    auto [it, added] = heads_.try_emplace(e->author(), e->seq());
    if (!added) it->second = std::max(it->second, e->seq());
    last_entry_ = {e->author(), e->seq()};
  }
  last_ = ordered.last;
  return true;
}

bool Fold::try_extend(std::span<const entry::Entry* const> fresh, const AuthorEntries& chains,
                      const AuthorEntries& singles) {
  if (!extend(fresh)) return false;
  return fresh.empty() ||
         !cuts_stored(pass_.context.removal_periods, fresh, chains, singles, clean_periods_);
}

bool Fold::try_extend_placed(std::span<const entry::Entry* const> fresh,
                             const AuthorEntries& chains, const PlacedEntries& singles) {
  if (!extend(fresh)) return false;
  return fresh.empty() ||
         !cuts_stored(pass_.context.removal_periods, fresh, chains, singles, clean_periods_);
}

}  // namespace qor_record::fold
