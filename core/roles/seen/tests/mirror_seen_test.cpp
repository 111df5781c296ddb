// mirrors-seen.cbor: known bytes, the entries a reader skips, and
// python3-cbor2 (canonical=True) encoding the same file to the same bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "qor/roles/seen/mirror_seen.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/hex.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_roles::seen {
namespace {

using Bytes = std::vector<std::uint8_t>;

qor_record::ids::DeviceId device(std::uint8_t fill) {
  qor_record::ids::DeviceId d;
  d.bytes.fill(fill);
  return d;
}

// Takes ints so that hex literals need no cast; each must lie in 0 to 255, as the conversion drops
// higher bits.
Bytes bytes_of(std::initializer_list<int> b) { return Bytes(b.begin(), b.end()); }

// A map head, then an id of `n` bytes of 0x41 under key 1.
Bytes entry_head(int pairs, int id_len) {
  // 0xa0 plus the pair count is a CBOR map head, good for up to 23 pairs, and 0x58 starts a byte
  // string whose length is the next byte. With 2 and 32 this gives a2 01 58 20 and then the id, 36
  // bytes; the caller must append the remaining pairs.
  Bytes out{static_cast<std::uint8_t>(0xa0 + pairs), 0x01, 0x58, static_cast<std::uint8_t>(id_len)};
  out.insert(out.end(), id_len, 0x41);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MirrorSeen, KnownBytesAndRoundTrips) {
  // An empty list is still written: a map of two pairs, version 1 under key 1 and the empty array
  // 0x80 under key 2.
  EXPECT_EQ(to_cbor({}), bytes_of({0xa2, 0x01, 0x01, 0x02, 0x80}));
  EXPECT_EQ(from_cbor(to_cbor({})), std::vector<Seen>{});

  const std::vector<Seen> two{{device(0x41), 5, false}, {device(0x42), 1'790'000'000'000, true}};
  const auto bytes = to_cbor(two);
  // The clear flag leaves its entry with two keys, the set one has three.
  const Bytes first = cat({entry_head(2, 32), bytes_of({0x02, 0x05})});
  EXPECT_TRUE(std::search(bytes.begin(), bytes.end(), first.begin(), first.end()) != bytes.end());
  // The outer map and list heads take 5 bytes and the first entry 36 + 2 = 38, so byte 43 is the
  // head of the second entry: a map of three pairs.
  EXPECT_EQ(bytes[5 + first.size()], 0xa3);
  EXPECT_EQ(from_cbor(bytes), two);
  EXPECT_EQ(to_cbor(two), bytes);
}

TEST(MirrorSeen, ReaderRefusesOtherFilesAndSkipsBadEntries) {
  const Bytes good = cat({entry_head(2, 32), bytes_of({0x02, 0x07})});
  struct Case {
    const char* name;
    Bytes bytes;
    // nullopt means the whole file is refused; a vector holds the entries that survive.
    std::optional<std::vector<Seen>> want;
  };
  // In the heads below, the last byte is the list's: 0x81 announces one item, 0x84 four. Of those
  // four only the second survives: the first and third have ids of the wrong length, and the last
  // has the text "x" (0x61 0x78) where the time belongs.
  for (const auto& c : std::vector<Case>{
           {"version 2", cat({bytes_of({0xa2, 0x01, 0x02, 0x02, 0x81}), good}), std::nullopt},
           {"not a map", bytes_of({0x80}), std::nullopt},
           {"key 2 not a list", bytes_of({0xa2, 0x01, 0x01, 0x02, 0x01}), std::nullopt},
           {"trailing byte", cat({bytes_of({0xa2, 0x01, 0x01, 0x02, 0x80}), bytes_of({0x00})}),
            std::nullopt},
           {"unsorted keys", bytes_of({0xa2, 0x02, 0x80, 0x01, 0x01}), std::nullopt},
           {"flag 1 is no boolean",
            cat({bytes_of({0xa2, 0x01, 0x01, 0x02, 0x81}), entry_head(3, 32),
                 bytes_of({0x02, 0x07, 0x03, 0x01})}),
            std::vector<Seen>{{device(0x41), 7, false}}},
           {"31 and 33 byte ids skipped",
            cat({bytes_of({0xa2, 0x01, 0x01, 0x02, 0x84}), entry_head(2, 31),
                 bytes_of({0x02, 0x07}), good, entry_head(2, 33), bytes_of({0x02, 0x07}),
                 entry_head(2, 32), bytes_of({0x02, 0x61, 0x78})}),
            std::vector<Seen>{{device(0x41), 7, false}}},
           {"extra top-level key",
            cat({bytes_of({0xa3, 0x01, 0x01, 0x02, 0x81}), good, bytes_of({0x03, 0x60})}),
            std::vector<Seen>{{device(0x41), 7, false}}},
       }) {
    EXPECT_EQ(from_cbor(c.bytes), c.want) << c.name;
  }
}

TEST(MirrorSeen, Cbor2CanonicalGivesTheSameBytes) {
  if (!qor_testkit::have_tool("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  qor_testkit::TempDir dir("qor-mirror-seen");
  // The times cross CBOR's integer sizes: 0 and 23 fit in the head byte, 24 needs one byte more,
  // and the last two need eight, up to the largest value a uint64 holds.
  const std::vector<Seen> entries{{device(0x01), 0, false},
                                  {device(0x02), 23, true},
                                  {device(0x03), 24, false},
                                  {device(0xfe), 1'790'000'000'123, true},
                                  {device(0xff), UINT64_MAX, false}};
  const auto ours = to_cbor(entries);
  const auto script = dir.path() / "make.py";
  // The script repeats the entries above by hand, so the two lists must change together. It gives
  // key 2 before key 1, leaving the order to canonical mode.
  qor_testkit::write_file(script, R"(import cbor2, sys
entries = [(0x01, 0, False), (0x02, 23, True), (0x03, 24, False),
           (0xfe, 1790000000123, True), (0xff, 2**64 - 1, False)]
items = []
for fill, ms, flag in entries:
    e = {1: bytes([fill]) * 32, 2: ms}
    if flag:
        e[3] = True
    items.append(e)
sys.stdout.write(cbor2.dumps({2: items, 1: 1}, canonical=True).hex())
)");
  auto r = qor_testkit::run_command("/usr/bin/python3 '" + script.string() + "'");
  // Only a missing module skips the test; another script error fails at the assertion below.
  if (r.status != 0 && r.err.find("No module named") != std::string::npos)
    GTEST_SKIP() << "no python3-cbor2";
  ASSERT_EQ(r.status, 0) << r.err;
  // The script uses write and not print, so no newline follows the hex and the strings can match
  // exactly.
  EXPECT_EQ(qor_testkit::to_hex(ours), r.out);
  EXPECT_EQ(from_cbor(qor_testkit::from_hex(r.out)), entries);
}

}  // namespace
}  // namespace qor_roles::seen
