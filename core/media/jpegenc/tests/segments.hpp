#pragma once
// Reads a JPEG file's marker segments for the tests: each segment's marker
// code and body (without the length bytes), and the entropy-coded data
// between SOS and EOI.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qor_media::jpegenc::test {

struct Segment {
  std::uint8_t code = 0;
  std::vector<std::uint8_t> body;
};

struct Parsed {
  std::vector<Segment> segments;   // in file order, SOS included
  std::vector<std::uint8_t> scan;  // bytes after the SOS segment up to EOI
  bool ends_with_eoi = false;
};

inline Parsed parse(std::span<const std::uint8_t> f) {
  Parsed p;
  if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8) return p;
  std::size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF) {
    const std::uint8_t code = f[i + 1];
    const std::size_t len = std::size_t{f[i + 2]} << 8 | f[i + 3];
    if (len < 2 || i + 2 + len > f.size()) return p;
    p.segments.push_back({code, {f.begin() + i + 4, f.begin() + i + 2 + len}});
    i += 2 + len;
    if (code == 0xDA) break;
  }
  if (f.size() >= i + 2 && f[f.size() - 2] == 0xFF && f[f.size() - 1] == 0xD9) {
    p.ends_with_eoi = true;
    p.scan.assign(f.begin() + i, f.end() - 2);
  }
  return p;
}

// Quantisation tables by id, entries in the order stored (zigzag).
inline std::map<int, std::vector<int>> quant_tables(const Parsed& p) {
  std::map<int, std::vector<int>> out;
  for (const auto& s : p.segments) {
    if (s.code != 0xDB) continue;
    for (std::size_t i = 0; i + 65 <= s.body.size(); i += 65) {
      if ((s.body[i] >> 4) != 0) break;  // 16-bit entries are not expected
      out[s.body[i] & 15] = std::vector<int>(s.body.begin() + i + 1, s.body.begin() + i + 65);
    }
  }
  return out;
}

// Huffman tables by class and id byte: the 16 counts followed by symbols.
inline std::map<int, std::vector<std::uint8_t>> huffman_tables(const Parsed& p) {
  std::map<int, std::vector<std::uint8_t>> out;
  for (const auto& s : p.segments) {
    if (s.code != 0xC4) continue;
    std::size_t i = 0;
    while (i + 17 <= s.body.size()) {
      std::size_t n = 0;
      for (std::size_t k = 0; k < 16; ++k) n += s.body[i + 1 + k];
      if (i + 17 + n > s.body.size()) break;
      out[s.body[i]] =
          std::vector<std::uint8_t>(s.body.begin() + i + 1, s.body.begin() + i + 17 + n);
      i += 17 + n;
    }
  }
  return out;
}

}  // namespace qor_media::jpegenc::test
