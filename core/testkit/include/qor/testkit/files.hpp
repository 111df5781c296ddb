#pragma once
// Whole files read and written in one call, byte for byte.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qor_testkit {

// The file's bytes; empty when it cannot be opened. Read through the
// stream buffer in one copy: a character iterator costs a call a byte in the
// unoptimised test build.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// Replaces the file's content with `text`.
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace qor_testkit
