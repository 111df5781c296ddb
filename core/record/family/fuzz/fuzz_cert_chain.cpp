// Fuzzes certificate chains as a joining device or a peer presents them:
// each certificate behind a two-byte length, the subject's own first. The
// chain is checked without the record and against a record whose answers
// depend on the device. A chain that passes is whole: one certificate per
// input, each signed by the subject of the next, the last by a root.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "../tests/support/signed_entries.hpp"
#include "frames.hpp"
#include "qor/record/formats/cert.hpp"

namespace {

using namespace qor_record;

// Answers from the device's own bytes, so that every answer is reachable.
class ByteRecord final : public cert::CertRecord {
 public:
  std::optional<Removal> removal(const ids::DeviceId& d) const override {
    if ((d.bytes[1] & 3) != 0) return std::nullopt;
    return Removal{d.bytes[2] % 5u, {testing::kWall + d.bytes[3], 0}};
  }
  std::optional<Role> role(const ids::DeviceId& d) const override {
    if ((d.bytes[4] & 7) == 0) return std::nullopt;
    return Role{d.bytes[5] % 5u, {testing::kWall + d.bytes[6], 0}};
  }
};

void check(std::span<const std::vector<std::uint8_t>> certs, const cert::ChainContext& cx) {
  auto chain = cert::check_chain(certs, cx);
  if (!chain) return;
  if (chain->size() != certs.size()) std::abort();
  for (std::size_t i = 0; i + 1 < chain->size(); ++i) {
    if ((*chain)[i].signer != (*chain)[i + 1].cert.subject) std::abort();
  }
  if (std::find(cx.roots.begin(), cx.roots.end(), chain->back().signer) == cx.roots.end())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const testing::TestSigner root{0x01};
  std::vector<std::vector<std::uint8_t>> certs;
  for (auto frame : fuzz::split_frames({data, size}, 20))
    certs.emplace_back(frame.begin(), frame.end());

  static const ByteRecord record;
  cert::ChainContext cx;
  cx.roots = {root.id()};
  cx.family = crypto::family_id_of_root(root.id().bytes);
  check(certs, cx);
  cx.record = &record;
  check(certs, cx);
  return 0;
}
