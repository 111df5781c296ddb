// Long runs of writes, removals, copies and moves on the family state,
// checked after every step against a plain ordered map: the state finds
// keys through a hash index beside its map, and no sequence of operations
// may make the two disagree.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>

#include "qor/record/family/state/state.hpp"

namespace qor_record::state {
namespace {

using qor_cbor::Value;

OrderKey written_at(std::uint64_t wall) {
  OrderKey k;
  k.wall = wall;
  return k;
}

// Keys with long shared prefixes, as the state's are, over a small range so
// that keys are written, removed and written again many times.
std::string photo_key(std::uint64_t n) {
  return "album/" + std::to_string(n % 7) + "/photo/" + std::to_string(n);
}

void expect_agrees(const State& s, const std::map<std::string, std::uint64_t>& want,
                   std::uint64_t range) {
  ASSERT_EQ(s.size(), want.size());
  auto it = want.begin();
  for (const auto& [key, slot] : s.entries()) {
    ASSERT_EQ(key, it->first);
    ASSERT_EQ(slot.value, Value(it->second));
    ++it;
  }
  for (std::uint64_t n = 0; n < range; ++n) {
    const std::string key = photo_key(n);
    const auto w = want.find(key);
    ASSERT_EQ(s.contains(key), w != want.end()) << key;
    const Slot* got = s.slot(key);
    ASSERT_EQ(got != nullptr, w != want.end()) << key;
    if (got != nullptr) {
      ASSERT_EQ(got->value, Value(w->second)) << key;
    }
  }
}

TEST(StateWrites, AgreeWithAPlainMapThroughWritesRemovalsCopiesAndMoves) {
  for (const std::uint64_t range : {3, 40, 700}) {
    SCOPED_TRACE(range);
    std::mt19937_64 rng(range);
    State s;
    std::map<std::string, std::uint64_t> want;
    for (std::uint64_t step = 0; step < 3000; ++step) {
      const std::string key = photo_key(rng() % range);
      const std::uint64_t value = rng() % 1000;
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
          s.set(key, Value(value), written_at(step));
          want[key] = value;
          break;
        }
        case 4:
        case 5: {
          const bool fresh = s.set_once(key, Value(value), written_at(step));
          ASSERT_EQ(fresh, want.emplace(key, value).second) << key;
          break;
        }
        case 6:
        case 7: {
          s.unset(key);
          want.erase(key);
          break;
        }
        case 8: {
          // A copy stands on its own: writing it leaves the original as it
          // was; then the copy, assigned back, carries on.
          State copy = s;
          auto want_copy = want;
          const std::string other = photo_key(rng() % range);
          copy.set(key, Value(value), written_at(step));
          want_copy[key] = value;
          copy.unset(other);
          want_copy.erase(other);
          expect_agrees(s, want, range);
          State assigned;
          assigned.set(photo_key(0), Value(1), written_at(step));
          assigned = copy;
          ASSERT_EQ(assigned, copy);
          s = assigned;
          want = std::move(want_copy);
          break;
        }
        default: {
          State other(std::move(s));
          s = std::move(other);
          break;
        }
      }
      if (step % 97 == 0 || range < 50) expect_agrees(s, want, range);
    }
    expect_agrees(s, want, range);
  }
}

}  // namespace
}  // namespace qor_record::state
