#pragma once
// Small media structures built byte by byte, for tests that need a fault
// no encoder would write.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_media::metadata::testing {

inline std::string be(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  return s;
}

inline std::string le(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  return s;
}

inline std::string box(std::string_view type, std::string_view payload) {
  return be(payload.size() + 8, 4) + std::string(type) + std::string(payload);
}

inline std::string full_box(std::string_view type, int version, std::string_view payload) {
  return box(type, be(static_cast<std::uint64_t>(version) << 24, 4) + std::string(payload));
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A TIFF structure with IFD0 and optional Exif and GPS IFDs. Values are
// given as numbers or texts and laid out in the chosen byte order.
class Tiff {
 public:
  struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::vector<std::uint64_t> units;  // numbers; for RATIONAL num, den pairs
    std::string text;                  // ASCII bytes as they are
  };
  enum Where { Ifd0, Exif, Gps };

  Tiff& ascii(Where w, std::uint16_t tag, std::string_view text, bool nul = true) {
    std::string t(text);
    if (nul) t.push_back('\0');
    return add(w, {tag, 2, static_cast<std::uint32_t>(t.size()), {}, t});
  }
  Tiff& shorts(Where w, std::uint16_t tag, std::vector<std::uint64_t> v) {
    return add(w, {tag, 3, static_cast<std::uint32_t>(v.size()), std::move(v), {}});
  }
  Tiff& longs(Where w, std::uint16_t tag, std::vector<std::uint64_t> v) {
    return add(w, {tag, 4, static_cast<std::uint32_t>(v.size()), std::move(v), {}});
  }
  Tiff& rationals(Where w, std::uint16_t tag,
                  std::vector<std::pair<std::uint32_t, std::uint32_t>> v) {
    std::vector<std::uint64_t> units;
    for (auto [n, d] : v) {
      units.push_back(n);
      units.push_back(d);
    }
    return add(w, {tag, 5, static_cast<std::uint32_t>(v.size()), std::move(units), {}});
  }
  Tiff& raw(Where w, Entry e) { return add(w, std::move(e)); }
  Tiff& magic(std::uint16_t m) {
    magic_ = m;
    return *this;
  }

  std::string bytes(bool little = true) const {
    const auto num = [little](std::uint64_t v, int n) { return little ? le(v, n) : be(v, n); };
    std::vector<std::vector<Entry>> ifds{ifd_[0], ifd_[1], ifd_[2]};
    // IFD0 points to the others; the pointer values are patched below.
    if (!ifds[1].empty()) ifds[0].push_back({0x8769, 4, 1, {0}, {}});
    if (!ifds[2].empty()) ifds[0].push_back({0x8825, 4, 1, {0}, {}});
    std::uint64_t at = 8;
    std::uint64_t offsets[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      if (i > 0 && ifds[i].empty()) continue;
      offsets[i] = at;
      at += 2 + 12 * ifds[i].size() + 4;
    }
    for (auto& e : ifds[0]) {
      if (e.tag == 0x8769) e.units = {offsets[1]};
      if (e.tag == 0x8825) e.units = {offsets[2]};
    }
    std::string out = (little ? "II" : "MM") + num(magic_, 2) + num(8, 4);
    std::string data;
    const std::uint64_t data_start = at;
    for (int i = 0; i < 3; ++i) {
      if (i > 0 && ifds[i].empty()) continue;
      out += num(ifds[i].size(), 2);
      for (const auto& e : ifds[i]) {
        std::string value = e.text;
        const int unit = e.type == 3 ? 2 : 4;
        for (auto u : e.units) value += num(u, unit);
        out += num(e.tag, 2) + num(e.type, 2) + num(e.count, 4);
        if (value.size() <= 4) {
          out += value + std::string(4 - value.size(), '\0');
        } else {
          out += num(data_start + data.size(), 4);
          data += value;
          if (data.size() % 2) data.push_back('\0');
        }
      }
      out += num(0, 4);  // no next IFD
    }
    return out + data;
  }

 private:
  Tiff& add(Where w, Entry e) {
    ifd_[w].push_back(std::move(e));
    return *this;
  }
  std::vector<Entry> ifd_[3];
  std::uint16_t magic_ = 42;
};

// A JPEG with the TIFF structure in APP1 and a frame header of w x h.
inline std::string jpeg(std::string_view tiff, std::uint16_t w, std::uint16_t h) {
  std::string out = "\xFF\xD8";
  if (!tiff.empty())
    out += "\xFF\xE1" + be(tiff.size() + 8, 2) + std::string("Exif\0\0", 6) + std::string(tiff);
  out += "\xFF\xC0" + be(17, 2) + "\x08" + be(h, 2) + be(w, 2) + std::string(10, '\x01');
  out += "\xFF\xDA" + be(2, 2) + "\xFF\xD9";
  return out;
}

}  // namespace qor_media::metadata::testing
