// Membership walks over entries a peer could sign. The input is a script
// of writes by a fixed set of keys: members added with real or raw
// certificates, role changes, root replacements with any key bytes,
// removals and raw bodies of any type. It runs twice, under the real rules
// and under rules that take anything, and then every walk must end with an
// answer that keeps its promises: the roots are distinct and end with the
// state's root; a chain holds 1 to 16 certificates, each one readable, the
// last signed by a root, the first the device's current certificate; the
// certificate and genesis look-ups give what a plain walk of every entry
// gives.
//
// A step: op, a, b, c (one byte each), then, for the raw ops, a two-byte
// big-endian length and that many bytes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../tests/lax_rules.hpp"
#include "qor/cbor/decode.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/cert.hpp"

namespace {

using namespace qor_net;
using qor_cbor::Map;
using qor_cbor::Value;
using qor_record::ids::DeviceId;
using testfamily::Key;
using testfamily::TestFamily;
namespace code = qor_record::body::code;

struct Reader {
  std::span<const std::uint8_t> in;
  std::optional<std::uint8_t> byte() {
    if (in.empty()) return std::nullopt;
    const std::uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
  std::vector<std::uint8_t> frame() {
    if (in.size() < 2) {
      in = {};
      return {};
    }
    const std::size_t len = std::min<std::size_t>((std::size_t{in[0]} << 8) | in[1], in.size() - 2);
    std::vector<std::uint8_t> out(in.begin() + 2, in.begin() + 2 + len);
    in = in.subspan(2 + len);
    return out;
  }
};

const std::vector<Key>& keys() {
  static const std::vector<Key> k = [] {
    std::vector<Key> v;
    for (std::uint8_t s : {0x01, 0x02, 0x03, 0x04, 0x05, 0x40, 0x41, 0x42}) {
      v.push_back(testfamily::key(s));
    }
    return v;
  }();
  return k;
}
const Key& pick(std::uint8_t b) { return keys()[b % keys().size()]; }
DeviceId id(std::uint8_t b) { return TestFamily::id(pick(b)); }
Value bytes(const std::vector<std::uint8_t>& b) { return Value(std::span<const std::uint8_t>(b)); }

// The plain walk the look-ups must agree with.
std::optional<family::CertBytes> walked_cert(const qor_record::record::FamilyRecord& record,
                                             const DeviceId& d) {
  const auto hash = record.state().device_cert_entry(d);
  if (!hash) return std::nullopt;
  for (const auto& e : record.all_entries()) {
    if (e.hash() == *hash) return family::cert_in_entry(e);
  }
  return std::nullopt;
}

std::optional<qor_record::ids::Hash32> walked_genesis(
    const qor_record::record::FamilyRecord& record) {
  for (const auto& e : record.all_entries()) {
    if (e.hash() == record.identity().genesis) return e.hash();
  }
  return std::nullopt;
}

void run(std::span<const std::uint8_t> data, qor_record::fold::SharedRegistry registry) {
  TestFamily f({.registry = std::move(registry)});
  Reader r{data};
  for (int steps = 0; steps < 24; ++steps) {
    const auto op = r.byte(), a = r.byte(), b = r.byte(), c = r.byte();
    if (!op || !a || !b || !c) break;
    const Key& author = pick(*a);
    const std::uint64_t role = 1 + *c % 5;
    std::vector<qor_record::body::Item> items;
    switch (*op % 6) {
      case 0: items.push_back(f.device_added(author, pick(*b), role)); break;
      case 1: {
        auto item = f.device_added(author, pick(*b), role);
        item.second = std::move(item.second).with(7u, bytes(r.frame()));
        items.push_back(std::move(item));
        break;
      }
      case 2:
        items.push_back(
            qor_record::body::RoleChanged{id(*b), role, f.cert(author, pick(*b), role)}.item());
        break;
      case 3: {
        Value key = (*c & 1) ? Value(id(*b).bytes) : bytes(r.frame());
        items.push_back({code::kRecoveryKeyReplaced, Map{}.with(0u, std::move(key))});
        break;
      }
      case 4: items.push_back(TestFamily::removal(id(*b))); break;
      case 5: {
        const auto body = qor_cbor::decode(r.frame());
        if (!body || !body->as_map()) continue;
        items.push_back({std::uint64_t{*b}, *body->as_map()});
        break;
      }
    }
    (void)f.try_write(author, std::move(items));
  }

  const auto& record = f.whole();
  const auto roots = family::family_roots(record);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (std::count(roots.begin(), roots.end(), roots[i]) != 1) std::abort();
  }
  if (const auto root = record.state().root(); root && roots.back() != DeviceId{*root})
    std::abort();

  const auto genesis = family::genesis_entry(record);
  if ((genesis ? std::optional(genesis->hash()) : std::nullopt) != walked_genesis(record))
    std::abort();

  std::vector<DeviceId> devices;
  for (std::size_t i = 0; i < keys().size(); ++i)
    devices.push_back(id(static_cast<std::uint8_t>(i)));
  for (const auto& d : record.state().devices()) devices.push_back(d.id);
  for (const DeviceId& d : devices) {
    (void)family::member_role(record, d);
    if (family::member_cert(record, d) != walked_cert(record, d)) std::abort();
    (void)family::highest_seq(record, d);
    const auto chain = family::cert_chain(record, d);
    if (!chain) {
      if (chain.error().kind() != error::NetError::Kind::record_failed) std::abort();
      continue;
    }
    if (chain->empty() || chain->size() > family::kMaxChain) std::abort();
    if (chain->front() != family::member_cert(record, d)) std::abort();
    for (std::size_t i = 0; i < chain->size(); ++i) {
      const auto v = qor_record::cert::MemberCert::verify((*chain)[i]);
      if (!v) std::abort();
      const bool by_root = std::find(roots.begin(), roots.end(), v->signer) != roots.end();
      // Only the last is signed by a root: the walk stops at the first.
      if (by_root != (i + 1 == chain->size())) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto lax = family::testing::lax_rules();
  run({data, size}, nullptr);
  run({data, size}, lax);
  return 0;
}
