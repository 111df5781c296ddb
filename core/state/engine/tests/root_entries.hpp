#pragma once
// Every entry a family root key signed, as an outside reader (Python's
// CBOR and PyNaCl's Ed25519) makes of it: one line per entry, each signature
// checked against the root key.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qor/net/shared/shared_record.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/hex.hpp"

namespace qor_state::testing {

inline bool outside_reader() {
  return qor_testkit::run_command("/usr/bin/python3 -c 'import nacl, cbor2'").status == 0;
}

// The lines of check_root_entries.py for the root's chain and singles;
// `scratch` is a folder of the test's own.
inline std::vector<std::string> root_entries(const qor_net::shared::SharedRecord& record,
                                             const std::array<std::uint8_t, 32>& root,
                                             const std::filesystem::path& scratch) {
  using qor_testkit::to_hex;
  const std::filesystem::path lines = scratch / "root-entries.txt";
  {
    std::ofstream out(lines);
    record.read([&](const qor_record::record::FamilyRecord& r) {
      const qor_record::ids::DeviceId author{root};
      for (const auto& e : r.log(author)) out << to_hex(e.bytes()) << "\n";
      for (const auto& e : r.singles(author)) out << to_hex(e.bytes()) << "\n";
    });
  }
  const auto read = qor_testkit::run_command(std::string("/usr/bin/python3 '") +
                                             qor_testing::path("QOR_CHECK_ROOT_ENTRIES") + "' " +
                                             to_hex(root) + " '" + lines.string() + "'");
  EXPECT_EQ(read.status, 0) << read.err;
  std::vector<std::string> out;
  std::istringstream in(read.out);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace qor_state::testing
