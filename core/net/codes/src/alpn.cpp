/*
 * Maps each protocol identifier to its log name and wire text through one table, and finds an
 * identifier again by comparing wire bytes.
 */
#include "qor/net/codes/alpn.hpp"

#include <cstring>

namespace qor_net::codes {

namespace {

struct Row {
  std::string_view name;
  std::string_view alpn;
};

// Indexed by the identifier's value.
constexpr Row kRows[] = {
    {"pair", "qor/pair/1"},       {"record", "qor/record/1"}, {"backup", "qor/backup/1"},
    {"replica", "qor/replica/1"}, {"fetch", "qor/fetch/1"},   {"diag", "qor/diag/1"},
    {"drop", "qor/drop/1"},
};

}  // namespace

const std::array<Alpn, 7>& Alpn::all() {
  // Listed by ascending value, the same order as the rows of `kRows`.
  static constexpr std::array<Alpn, 7> kAll{pair, record, backup, replica, fetch, diag, drop};
  return kAll;
}

std::optional<Alpn> Alpn::from_bytes(std::span<const std::uint8_t> bytes) {
  for (Alpn a : all()) {
    std::string_view text = a.alpn();
    // The length is compared first, so `memcmp` never reads past either text and a mere prefix
    // does not match.
    if (text.size() == bytes.size() && std::memcmp(text.data(), bytes.data(), bytes.size()) == 0) {
      return a;
    }
  }
  return std::nullopt;
}

std::optional<Alpn> Alpn::from_bytes(std::string_view text) {
  return from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The index needs no check: the constructor is private and the constants run from 0 to 6, one per
// row.
std::string_view Alpn::name() const { return kRows[v_].name; }
std::string_view Alpn::alpn() const { return kRows[v_].alpn; }

}  // namespace qor_net::codes
