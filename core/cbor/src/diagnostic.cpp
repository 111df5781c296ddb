/*
 * Renders a Value as a single line of readable text by walking it recursively and appending to one
 * string. `diagnostic` owns that string, and both stream operators print its result.
 */
#include <ostream>

#include "qor/cbor/value.hpp"

namespace qor_cbor {

namespace {

// The switch on `kind` is what makes each dereference below valid: the matching `as_*` reader is
// never empty or null for that kind.
void write(std::string& out, const Value& v) {
  static constexpr char digits[] = "0123456789abcdef";
  switch (v.kind()) {
    case Value::Kind::unsigned_int: out += std::to_string(*v.as_uint()); break;
    case Value::Kind::negative: {
      // -1 - n; n + 1 overflows for n == UINT64_MAX, i.e. -2^64.
      const auto n = *v.as_negative();
      if (n == UINT64_MAX) {
        out += "-18446744073709551616";
      } else {
        // For example, n = 4 is written as "-5".
        out += '-';
        out += std::to_string(n + 1);
      }
      break;
    }
    case Value::Kind::bytes:
      out += "h'";
      for (auto b : *v.as_bytes()) {
        out += digits[b >> 4];
        out += digits[b & 15];
      }
      out += '\'';
      break;
    case Value::Kind::text:
      out += '"';
      for (char c : *v.as_text()) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (u < 0x20 || u == 0x7F) {
          out += "\\u00";
          out += digits[u >> 4];
          out += digits[u & 15];
        } else {
          out += c;
        }
      }
      out += '"';
      break;
    case Value::Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        write(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::map: {
      out += '{';
      bool first = true;
      for (const auto& [k, val] : *v.as_map()) {
        if (!first) out += ", ";
        first = false;
        write(out, k);
        out += ": ";
        write(out, val);
      }
      out += '}';
      break;
    }
    case Value::Kind::boolean: out += *v.as_bool() ? "true" : "false"; break;
  }
}

}  // namespace

std::string diagnostic(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << diagnostic(v); }

// Wrapping the map in a Value copies it deeply, so printing a large map costs a full copy.
std::ostream& operator<<(std::ostream& os, const Map& m) { return os << diagnostic(Value(m)); }

}  // namespace qor_cbor
