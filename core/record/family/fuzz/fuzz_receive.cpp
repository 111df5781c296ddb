// Fuzzes receiving: batches of arbitrary entries from peers go through
// FamilyRecord::receive_full (the chain, then singles and held entries)
// into a record of a fixed family. Consecutive entries of one author form a
// batch. Whatever was accepted, the state kept up by receiving must equal a
// fold from scratch.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "../tests/support/signed_entries.hpp"
#include "frames.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/store/memory.hpp"

namespace {

using namespace qor_record;

struct Family {
  testing::TestSigner root{0x01};
  testing::TestSigner home{0x02};
  qor_clock::ManualClock clock;
  entry::Entry genesis;
  record::RecordIdentity identity;

  Family() : genesis(make()) { identity = {false, genesis.family(), genesis.hash(), home.id()}; }

 private:
  entry::Entry make() {
    auto g = record::make_genesis(root, "The Smiths", clock);
    if (!g) std::abort();
    return *g;
  }
};

const Family& family() {
  static const Family f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Family& f = family();
  auto rec = record::FamilyRecord::make(f.identity, std::make_unique<store::MemoryStorage>());
  const std::uint64_t now = f.clock.wall_ms() + 86'400'000;

  std::vector<record::SharedBytes> batch;
  ids::DeviceId author = f.root.id();
  auto flush = [&] {
    if (batch.empty()) return;
    (void)rec.receive_full(author, batch, f.home.id(), now);
    batch.clear();
  };
  for (auto frame : fuzz::split_frames({data, size}, 64)) {
    if (auto e = entry::Entry::decode(frame); e && e->author() != author) {
      flush();
      author = e->author();
    }
    batch.push_back(std::make_shared<const std::vector<std::uint8_t>>(frame.begin(), frame.end()));
  }
  flush();
  (void)rec.recheck_held(now);

  const state::State kept = rec.state();
  rec.refold();
  if (!(kept == rec.state())) std::abort();
  return 0;
}
