/*
 * Turns parsed records into a state that answers lookups by path and by hash. Snapshot::of decides
 * whether the records count at all; the maps are built from them on the first lookup, once even
 * when several threads ask. Paths are compared through name_key, so building and lookup must use
 * the same key.
 */
#include "qor/library/incoming/snapshot.hpp"

#include <algorithm>

#include "qor/library/names/names.hpp"

namespace qor_library::incoming {

Maps Maps::of(const std::vector<Record>& records) {
  Maps m;
  for (const Record& r : records) {
    std::string key = qor_library::names::name_key(r.path);
    auto it = m.by_path.find(key);
    if (it != m.by_path.end()) {
      // Later records replace earlier ones on the same path, except that one of unknown origin
      // does not displace one of known origin.
      if (is_known_origin(it->second.k) && !is_known_origin(r.k)) continue;
      if (it->second.hash != r.hash) {
        // A path has one current hash. If it went from hash A to B, its key must leave A's list,
        // or with_hash(A) would return a record that holds B.
        auto& old = m.by_hash[it->second.hash];
        old.erase(std::remove(old.begin(), old.end(), key), old.end());
      }
      it->second = r;
    } else {
      it = m.by_path.emplace(key, r).first;
    }
    auto& keys = m.by_hash[r.hash];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  return m;
}

Snapshot::Snapshot(State state, std::vector<Record> records, std::uint64_t bad)
    : inner_(std::make_shared<Inner>(state, std::move(records), bad)) {}

Snapshot Snapshot::of(Parsed parsed, std::string_view family) {
  if (parsed.version && *parsed.version != kListVersion) return Snapshot(State::Newer, {}, 0);
  if (parsed.good > 0 && (!parsed.family || *parsed.family == family)) {
    return Snapshot(State::Found, std::move(parsed.records), parsed.bad);
  }
  return Snapshot(State::Missing, {}, parsed.bad);
}

const Maps& Snapshot::maps() const {
  std::call_once(inner_->built, [this] { inner_->maps = Maps::of(inner_->records); });
  return inner_->maps;
}

const Record* Snapshot::on_path(std::string_view path) const {
  const auto& by_path = maps().by_path;
  auto it = by_path.find(qor_library::names::name_key(path));
  return it == by_path.end() ? nullptr : &it->second;
}

std::vector<const Record*> Snapshot::with_hash(const Hash32& hash) const {
  std::vector<const Record*> out;
  const Maps& m = maps();
  auto keys = m.by_hash.find(hash);
  if (keys == m.by_hash.end()) return out;
  for (const auto& key : keys->second) {
    auto it = m.by_path.find(key);
    if (it != m.by_path.end() && is_known_origin(it->second.k)) out.push_back(&it->second);
  }
  return out;
}

}  // namespace qor_library::incoming
