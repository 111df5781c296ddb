#include "qor/cbor/encode.hpp"

#include <algorithm>
#include <cstring>

namespace qor_cbor {

void write_head(Bytes& out, std::uint8_t major, std::uint64_t a) {
  const auto t = static_cast<std::uint8_t>(major << 5);
  auto big_endian = [&](std::uint8_t info, int bytes) {
    out.push_back(static_cast<std::uint8_t>(t | info));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(a >> (8 * i)));
  };
  if (a < 24) {
    out.push_back(static_cast<std::uint8_t>(t | a));
  } else if (a < 0x100) {
    big_endian(24, 1);
  } else if (a < 0x10000) {
    big_endian(25, 2);
  } else if (a < 0x100000000) {
    big_endian(26, 4);
  } else {
    big_endian(27, 8);
  }
}

Bytes Value::encode() const {
  Bytes out;
  encode_into(out);
  return out;
}

void Value::encode_into(Bytes& out) const {
  switch (kind()) {
    case Kind::unsigned_int: write_head(out, 0, std::get<std::uint64_t>(v_)); break;
    case Kind::negative: write_head(out, 1, std::get<Negative>(v_).n); break;
    case Kind::bytes: {
      const auto& b = std::get<Bytes>(v_);
      write_head(out, 2, b.size());
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    case Kind::text: {
      const auto& s = std::get<std::string>(v_);
      write_head(out, 3, s.size());
      out.insert(out.end(), s.begin(), s.end());
      break;
    }
    case Kind::array: {
      const auto& a = std::get<Array>(v_);
      write_head(out, 4, a.size());
      for (const auto& item : a) item.encode_into(out);
      break;
    }
    case Kind::map: {
      const auto& m = std::get<Map>(v_);
      write_head(out, 5, m.size());
      for (const auto& [k, v] : m) {
        k.encode_into(out);
        v.encode_into(out);
      }
      break;
    }
    case Kind::boolean: out.push_back(std::get<bool>(v_) ? 0xF5 : 0xF4); break;
  }
}

namespace {

// Major type and head argument of a value. A boolean's "argument" is its
// additional information (20 or 21), which gives its one-byte encoding.
std::uint8_t major_of(const Value& v) {
  static constexpr std::uint8_t majors[] = {0, 1, 2, 3, 4, 5, 7};
  return majors[static_cast<std::size_t>(v.kind())];
}

std::uint64_t argument_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::unsigned_int: return *v.as_uint();
    case Value::Kind::negative: return *v.as_negative();
    case Value::Kind::bytes: return v.as_bytes()->size();
    case Value::Kind::text: return v.as_text()->size();
    case Value::Kind::array: return v.as_array()->size();
    case Value::Kind::map: return v.as_map()->size();
    case Value::Kind::boolean: return *v.as_bool() ? 21 : 20;
  }
  return 0;
}

std::strong_ordering compare_bytes(const void* a, const void* b, std::size_t n) {
  if (n == 0) return std::strong_ordering::equal;
  return std::memcmp(a, b, n) <=> 0;
}

}  // namespace

// Encodings begin with the head: the major type decides first, and among
// shortest-form heads of one major type the bytewise order is the numeric
// order of the arguments. With equal heads the lengths are equal, so the
// contents compare bytewise; items of arrays and maps compare one by one,
// which matches the bytewise order because no complete encoding is a proper
// prefix of another.
std::strong_ordering key_order(const Value& a, const Value& b) {
  if (auto c = major_of(a) <=> major_of(b); c != 0) return c;
  if (auto c = argument_of(a) <=> argument_of(b); c != 0) return c;
  switch (a.kind()) {
    case Value::Kind::bytes:
      return compare_bytes(a.as_bytes()->data(), b.as_bytes()->data(), a.as_bytes()->size());
    case Value::Kind::text:
      return compare_bytes(a.as_text()->data(), b.as_text()->data(), a.as_text()->size());
    case Value::Kind::array: {
      const auto& x = *a.as_array();
      const auto& y = *b.as_array();
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (auto c = key_order(x[i], y[i]); c != 0) return c;
      }
      return std::strong_ordering::equal;
    }
    case Value::Kind::map: {
      auto i = a.as_map()->begin();
      auto j = b.as_map()->begin();
      for (; i != a.as_map()->end(); ++i, ++j) {
        if (auto c = key_order(i->first, j->first); c != 0) return c;
        if (auto c = key_order(i->second, j->second); c != 0) return c;
      }
      return std::strong_ordering::equal;
    }
    default: return std::strong_ordering::equal;
  }
}

}  // namespace qor_cbor
