#pragma once
// A read-only view of the received list at one moment, with lookups by path
// and by hash built on first use.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qor/library/incoming/parse.hpp"
#include "qor/library/incoming/record.hpp"

namespace qor_library::incoming {

enum class State : std::uint8_t {
  Missing,  // no usable list
  Found,    // a usable list
  Newer,    // a list of another version, left alone
};

// By the name key of each path, the record that last held it, except that a
// record of unknown origin never hides one of known origin; by hash, the
// keys of the paths that last held that hash, in the order first added.
struct Maps {
  std::unordered_map<std::string, Record> by_path;
  std::unordered_map<Hash32, std::vector<std::string>> by_hash;

  static Maps of(const std::vector<Record>& records);
};

class Snapshot {
 public:
  Snapshot() : Snapshot(State::Missing, {}, 0) {}
  Snapshot(State state, std::vector<Record> records, std::uint64_t bad);

  // Of a parsed list that belongs to `family`.
  static Snapshot of(Parsed parsed, std::string_view family);

  State state() const { return inner_->state; }
  const std::vector<Record>& records() const { return inner_->records; }
  std::uint64_t bad_lines() const { return inner_->bad; }

  // The record for the path (compared by name key), of any kind; valid as
  // long as this snapshot or a copy of it lives.
  const Record* on_path(std::string_view path) const;
  // The records of known origin whose path last held the hash.
  std::vector<const Record*> with_hash(const Hash32& hash) const;

 private:
  struct Inner {
    State state;
    std::vector<Record> records;
    std::uint64_t bad;
    std::once_flag built;
    Maps maps;
  };
  const Maps& maps() const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace qor_library::incoming
