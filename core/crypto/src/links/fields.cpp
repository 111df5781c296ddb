/*
 * Reads the text of a link into decoded fields, with checks in a fixed order that decides which
 * error a link with several faults reports. Length and prefix are tested on the raw text, and the
 * rest is split at & and = before it is percent-decoded, so an escaped separator stays inside its
 * key or value. The slots and views used afterwards point into the decoded parts, which therefore
 * have to stay in place until the function returns.
 */
#include "qor/crypto/links/fields.hpp"

#include <array>

#include "qor/text/utf8.hpp"

namespace qor_crypto::qr {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool well_formed_escape_at(std::string_view text, std::size_t i) {
  // Both digits must lie inside the text: for "%4" at index 0 the test 2 < 2 fails. The caller has
  // to pass an index below the size.
  return text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
         hex_value(text[i + 2]) >= 0;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The six parameter keys, in the order of their slots.
constexpr std::array<char, 6> kKeys = {'v', 'f', 'c', 'a', 's', 'x'};

// The number returned is the position in kKeys, and Fields::read unpacks its slots in that same
// order, so the two must change together. Letter case matters: "V" gives -1.
int slot_of(std::string_view key) {
  if (key.size() != 1) return -1;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key[0]) return static_cast<int>(i);
  }
  return -1;
}

struct Part {
  SecretText key;
  SecretText value;
};

}  // namespace

std::expected<SecretText, QrError> percent_decode(std::string_view text) {
  // Decoding never lengthens the text, so its own size is room enough.
  SecretBuffer<char> out(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (!well_formed_escape_at(text, i))
      return std::unexpected(QrError(QrError::Reason::bad_encoding));
    // For "%2C" this gives 2 * 16 + 12 = 44, a comma; the loop then skips the two digits.
    out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
    i += 2;
  }
  // The check has to follow decoding, because escapes can form bytes the raw text does not show,
  // such as "%FF".
  if (!qor_text::is_valid_utf8(std::string_view(out.data(), out.size()))) {
    return std::unexpected(QrError(QrError::Reason::bad_encoding));
  }
  return SecretText(std::move(out));
}

std::expected<Fields, QrError> Fields::read(std::string_view text, LinkKind kind) {
  // 1. Length, counting each well-formed escape as the one character it
  //    stands for.
  const std::size_t chars = qor_text::count_scalars(text);
  if (chars > kMaxRawLength) return std::unexpected(QrError(QrError::Reason::too_long));
  std::size_t escapes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (well_formed_escape_at(text, i)) ++escapes;
  }
  // An escape takes three characters and counts as one, so two are taken off for each: 300
  // characters with 10 escapes count as 280. Escapes cannot overlap, as % is no hex digit. The
  // count is per byte, so "%C3%A9" counts as two.
  if (chars - 2 * escapes > kMaxLinkLength) {
    return std::unexpected(QrError(QrError::Reason::too_long));
  }

  // 2. The scheme and path, in any ASCII letter case.
  if (text.size() < kLinkPrefix.size()) {
    return std::unexpected(QrError(QrError::Reason::not_a_pairing_link));
  }
  for (std::size_t i = 0; i < kLinkPrefix.size(); ++i) {
    if (ascii_lower(text[i]) != kLinkPrefix[i]) {
      return std::unexpected(QrError(QrError::Reason::not_a_pairing_link));
    }
  }

  // 3. Split into parts and decode every key and value.
  std::vector<Part> parts;
  std::string_view rest = text.substr(kLinkPrefix.size());
  while (true) {
    // When no & is left, amp is npos and substr takes the whole rest, so the last part needs no
    // extra case. A trailing & yields an empty key, which is ignored further down.
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const auto eq = part.find('=');
    auto key = percent_decode(part.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    auto value =
        percent_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    parts.push_back(Part{std::move(*key), std::move(*value)});
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }

  // 4. Only the six one-letter keys count, each at most once.
  std::array<const SecretText*, kKeys.size()> slots{};
  for (const Part& part : parts) {
    const int slot = slot_of(part.key.view());
    if (slot < 0) continue;
    // A repeated key is refused even when both values are equal, while unknown keys may repeat
    // freely.
    if (slots[slot] != nullptr)
      return std::unexpected(QrError(QrError::Reason::duplicate_parameter));
    slots[slot] = &part.value;
  }
  const auto [v, f, c, a, s, x] = slots;

  // 5. Presence and version.
  if (!v) return std::unexpected(QrError::missing('v'));
  // The version is tested before the other parameters are demanded, so a link of another version
  // reports that and not a missing field.
  if (v->view() != "1") return std::unexpected(QrError(QrError::Reason::unknown_version));
  if (!f) return std::unexpected(QrError::missing('f'));
  if (!c) return std::unexpected(QrError::missing('c'));
  if (!a) return std::unexpected(QrError::missing('a'));
  if (kind == LinkKind::pairing) {
    if (!s) return std::unexpected(QrError::missing('s'));
    if (!x) return std::unexpected(QrError::missing('x'));
  }

  // 6. The family, the device and the addresses.
  auto family = ids::FamilyId::from_str(f->view());
  if (!family) return std::unexpected(QrError(QrError::Reason::bad_family_id));
  auto device = ids::PublicKey::parse_text(c->view());
  if (!device) return std::unexpected(QrError(QrError::Reason::bad_device_id));

  std::vector<std::string_view> pieces;
  std::string_view list = a->view();
  while (true) {
    // This split works on the decoded value, so "%2C" separates addresses just as a plain comma
    // does. An empty value gives one empty piece, which parse_address refuses.
    const auto comma = list.find(',');
    pieces.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  if (pieces.empty() || pieces.size() > kMaxAddresses) {
    return std::unexpected(QrError(QrError::Reason::address_count));
  }
  Fields fields{*family, *device, {}, std::nullopt, std::nullopt};
  for (std::string_view piece : pieces) {
    auto address = parse_address(piece);
    if (!address) return std::unexpected(QrError(QrError::Reason::bad_address));
    fields.addresses.push_back(*address);
  }
  // The text is copied because the part it belongs to is destroyed on return. Outside pairing
  // links the secret and expiry are optional, but kept when present.
  if (s) fields.secret = SecretText(SecretBuffer<char>::copy_of(std::span(s->view())));
  if (x) fields.expiry = SecretText(SecretBuffer<char>::copy_of(std::span(x->view())));
  return fields;
}

}  // namespace qor_crypto::qr
