// A received log may grow to exactly 64 MiB, counted as its file, and not
// one byte more: the batch stops at the entry that would pass it.

#include <gtest/gtest.h>

#include "receive_support.hpp"

namespace qor_record::testing {
namespace receive_cap_test {
namespace {

constexpr std::uint64_t kNow = kWall + 10'000'000;

class ReceiveCap : public RecordFixture {
 protected:
  // An unsigned filler entry of bob's log (the record does not check what
  // the storage read) whose encoding is exactly `size` bytes.
  entry::Entry filler(std::uint64_t seq, std::size_t size) const {
    std::size_t text = size;
    for (;;) {
      auto e = fold::testing::make_entry(
          bob.id(), seq, kWall, static_cast<std::uint32_t>(seq), kNoteType,
          qor_cbor::Map{}.with(0, std::vector<std::uint8_t>(text, 0xf0)));
      if (e.bytes().size() == size) return e;
      text = text + size - e.bytes().size();
    }
  }

  // Entries of 65,000 bytes, made once for every case.
  const std::vector<entry::Entry>& big_fillers() const {
    static const std::vector<entry::Entry> fillers = [this] {
      std::vector<entry::Entry> out;
      for (std::uint64_t seq = 1; seq <= 1040; ++seq) out.push_back(filler(seq, kBig));
      return out;
    }();
    return fillers;
  }
  static constexpr std::size_t kBig = 65'000;

  // A stored log of bob of `total` bytes, counted as its file.
  FamilyRecord record_with_log(std::uint64_t total) {
    std::vector<entry::Entry> chain;
    std::uint64_t size = logfile::kHeaderSize;
    while (total - size > 2 * (4 + kBig)) {
      chain.push_back(big_fillers().at(chain.size()));
      size += 4 + kBig;
    }
    // The rest in two entries of at most 65,000 bytes each.
    const std::uint64_t rest = total - size - 8;
    chain.push_back(filler(chain.size() + 1, rest / 2));
    chain.push_back(filler(chain.size() + 1, rest - rest / 2));
    store::LoadedLogs loaded;
    loaded.chains[bob.id()] = chain;
    // Bob is a device of the family: a stranger's log is kept far smaller.
    auto f = founding();
    f.push_back(make_entry(root, &f[1], {kWall + 2, 0}, fold::testing::added_body(bob.id(), 2),
                           kAddedType));
    loaded.chains[root.id()] = f;
    last_ = chain.back();
    return memory_record(std::move(loaded));
  }
  std::optional<entry::Entry> last_;
};

TEST_F(ReceiveCap, ALogMayReachExactly64MiB) {
  // The received entry's own size decides what the stored log may be.
  auto probe = entry_at(bob, 1000, ids::Hash32{}, {kWall + 5000, 0});  // seqs of one encoded size
  const std::uint64_t own = probe.bytes().size();
  for (std::uint64_t over : {0, 1}) {
    SCOPED_TRACE(over == 0 ? "exactly 64 MiB" : "one byte more");
    FamilyRecord rec = record_with_log(67'108'864 - 4 - own + over);
    const auto next = entry_at(bob, last_->seq() + 1, last_->hash(), {kWall + 5000, 0});
    ASSERT_EQ(next.bytes().size(), own);
    const auto after = entry_at(bob, next.seq() + 1, next.hash(), {kWall + 5001, 0});
    auto r = rec.receive(bob.id(), batch_of({next, after}), std::nullopt, kNow);
    if (over == 0) {
      EXPECT_EQ(r.stored, places(bob.id(), {next.seq()}));
      EXPECT_EQ(r.log_full, bob.id());  // the entry after it would pass the cap
    } else {
      EXPECT_TRUE(r.stored.empty());
      EXPECT_EQ(r.log_full, bob.id());
      EXPECT_FALSE(r.first_rejection);
      EXPECT_TRUE(r.held.empty());
    }
    EXPECT_EQ(rec.full_logs(), std::vector<ids::DeviceId>{bob.id()});
  }
}

}  // namespace
}  // namespace receive_cap_test
}  // namespace qor_record::testing
