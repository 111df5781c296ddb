/*
 * Turns a byte span into one Value in a single forward pass and stops at the first fault. `decode`
 * sets up a Decoder, asks it for one value at depth 1 and then insists that no bytes are left.
 * `value` reads a head byte and either finishes the item itself or hands arrays and maps to
 * `container`, which calls `value` again one level deeper. All these calls share the read position
 * and the remaining item budget, and an error travels up unchanged with the position where it
 * arose.
 */
#include "qor/cbor/decode.hpp"

#include <algorithm>
#include <cstring>

#include "utf8.hpp"

namespace qor_cbor {

namespace {

// Containers reserve room for at most this many items up front; beyond it
// they grow only as items are actually read.
constexpr std::uint64_t max_reserve = 1024;

std::unexpected<CborError> fail(std::uint64_t pos, Reason reason) {
  return std::unexpected(CborError{pos, reason});
}

// Bytewise, then shorter first: the order of deterministic key encodings.
int compare_raw(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::expected<Value, CborError> decode(std::span<const std::uint8_t> input) {
  return decode(input, std::numeric_limits<std::uint64_t>::max());
}

std::expected<Value, CborError> decode(std::span<const std::uint8_t> input,
                                       std::uint64_t max_items) {
  Decoder d(input, max_items);
  auto v = d.value(1);
  if (!v) return v;
  if (d.remaining() != 0) return fail(d.position(), Reason::trailing_bytes);
  return v;
}

std::expected<std::uint64_t, CborError> Decoder::argument(std::uint8_t info,
                                                          std::uint64_t head_pos) {
  if (info < 24) return info;
  if (info == 31) return fail(head_pos, Reason::indefinite_length);
  if (info > 27) return fail(head_pos, Reason::reserved_info);
  // Worked example: 19 00 FF has info 25, so two bytes are read and a = 255. That is below
  // minimum[1] = 0x100, so it is refused as not_shortest; 18 FF is the accepted form.
  const std::size_t len = std::size_t{1} << (info - 24);  // 1, 2, 4 or 8
  if (remaining() < len) return fail(head_pos, Reason::truncated);
  std::uint64_t a = 0;
  for (std::size_t i = 0; i < len; ++i) a = (a << 8) | in_[pos_ + i];
  pos_ += len;
  // The smallest argument that needs this form: anything below it fits a
  // shorter one.
  static constexpr std::uint64_t minimum[] = {24, 0x100, 0x10000, 0x100000000};
  if (a < minimum[info - 24]) return fail(head_pos, Reason::not_shortest);
  return a;
}

std::expected<Value, CborError> Decoder::value(unsigned depth) {
  // The end of the input is tested before the budget, so data that stops early reports truncated
  // even when the cap is used up too.
  if (remaining() == 0) return fail(pos_, Reason::truncated);
  if (items_left_ == 0) return fail(pos_, Reason::too_many_items);
  // A container is charged before its contents: 82 01 02 costs three items, and a cap of 2 refuses
  // it at byte 2.
  --items_left_;
  const std::uint64_t p = pos_;
  const std::uint8_t head = in_[pos_++];
  const auto major = static_cast<std::uint8_t>(head >> 5);
  const auto info = static_cast<std::uint8_t>(head & 0x1F);

  switch (major) {
    case 0:
    case 1: {
      auto a = argument(info, p);
      if (!a) return std::unexpected(a.error());
      if (major == 0) return Value(*a);
      return Value(Negative{*a});
    }
    case 2:
    case 3: {
      auto len = argument(info, p);
      if (!len) return std::unexpected(len.error());
      // Compared as 64-bit numbers before the cast below, so the narrowing to size_t cannot lose
      // bits.
      if (*len > remaining()) return fail(p, Reason::truncated);
      const auto bytes = in_.subspan(pos_, static_cast<std::size_t>(*len));
      pos_ += bytes.size();
      if (major == 2) return Value(bytes);
      if (!detail::valid_utf8(bytes)) return fail(p, Reason::invalid_utf8);
      return Value(std::string(bytes.begin(), bytes.end()));
    }
    case 4:
    case 5: return container(major, info, p, depth);
    case 6: return fail(p, Reason::tag);
    default:  // 7
      // `argument` is not called here, so the head byte alone decides the fault: a lone F9 is
      // floating_point, not truncated.
      switch (info) {
        case 20: return Value(false);
        case 21: return Value(true);
        case 25:
        case 26:
        case 27: return fail(p, Reason::floating_point);
        case 28:
        case 29:
        case 30: return fail(p, Reason::reserved_info);
        case 31: return fail(p, Reason::indefinite_length);
        default: return fail(p, Reason::simple_value);
      }
  }
}

std::expected<Value, CborError> Decoder::container(std::uint8_t major, std::uint8_t info,
                                                   std::uint64_t p, unsigned depth) {
  // Checked before the count is read, so this bounds the recursion between `value` and `container`
  // whatever the count says.
  if (depth > max_depth) return fail(p, Reason::too_deep);
  auto count = argument(info, p);
  if (!count) return std::unexpected(count.error());
  // Every item takes at least one byte: a larger count cannot be honest,
  // and refusing it here keeps a hostile count from reserving memory.
  if (*count > remaining()) return fail(p, Reason::truncated);
  const auto reserve = static_cast<std::size_t>(std::min(*count, max_reserve));

  if (major == 4) {
    Array items;
    items.reserve(reserve);
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto item = value(depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    return Value(std::move(items));
  }

  // A pair needs two bytes, but the check above asks for only one per pair. A2 01 02 therefore
  // passes it and fails as truncated at byte 3, when the second key is read.
  Map map;
  map.pairs_.reserve(reserve);
  // A view into the input, not a copy. Comparing each key with the one before it is enough, since
  // strictly rising neighbours make the whole map sorted and free of duplicates.
  std::span<const std::uint8_t> prev_key;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::size_t key_pos = pos_;
    auto key = value(depth + 1);
    if (!key) return key;
    const auto raw = in_.subspan(key_pos, pos_ - key_pos);
    // Runs before the pair's value is read, so a bad key is reported ahead of any fault in its
    // value. In A2 02 00 01 00 the key 01 follows 02 and is refused at byte 3.
    if (i > 0) {
      const int c = compare_raw(prev_key, raw);
      if (c == 0) return fail(key_pos, Reason::duplicate_key);
      if (c > 0) return fail(key_pos, Reason::keys_out_of_order);
    }
    prev_key = raw;
    auto val = value(depth + 1);
    if (!val) return val;
    map.append_sorted(std::move(*key), std::move(*val));
  }
  return Value(std::move(map));
}

}  // namespace qor_cbor
