/*
 * Turns the free text a USB device gives about itself into a model and, where there is a usable
 * one, a serial number. parse_cable_description looks for a serial marker, takes the model from
 * before it and the serial from after it, and returns empty tags when the model names just a kind
 * of gadget. usb_device_tags runs that parse first and turns to the separately given serial when
 * the text yields none. Both put a serial through is_generic_serial, so a placeholder is dropped
 * while the model stays.
 */
#include <array>
#include <string>
#include <string_view>

#include "qor/media/camera/identity.hpp"
#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"

namespace qor_media::camera {

namespace {

bool is_alnum(char32_t c) { return qor_text::is_alphabetic(c) || qor_text::is_numeric(c); }

// Changes ASCII letters alone, so the length stays the same and an offset found in the lowered
// copy is valid in the original text.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The scalar ending just before byte `pos` (pos > 0).
char32_t scalar_before(std::string_view text, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  const auto d = qor_text::decode_at(text, start);
  // The bytes stepped back over must form one scalar that ends exactly at pos; a stray
  // continuation byte gives the replacement character instead.
  return start + d.length == pos ? d.scalar : qor_text::replacement_character;
}

std::string_view trim_nul(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// Trims white space and the punctuation that separates a model from what
// follows it, from both ends.
std::string_view trim_model(std::string_view s) {
  constexpr std::string_view punct = "_-,;:(";
  // Space and punctuation can alternate, so passes repeat until one removes nothing: "X1 - ("
  // loses "(", then " " and "-", then the last space.
  for (;;) {
    const std::size_t before = s.size();
    s = qor_text::trim_white_space(s);
    while (!s.empty() && punct.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && punct.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    if (s.size() == before) return s;
  }
}

struct Found {
  std::size_t marker_at;
  std::size_t serial_at;
};

std::optional<Found> find_marker(std::string_view text, std::string_view lower) {
  // The longest marker comes first: with "serial" ahead, "serial number 12" would give the serial
  // "number".
  constexpr std::array<std::string_view, 4> markers{"serial number", "serial", "s/n", "sn"};
  // A hyphen is absent here, so "SN-1" stays part of a model name, though hyphens after a first
  // separator are skipped.
  constexpr std::string_view after_marker = " #:=_";
  constexpr std::string_view skipped = " #-:=_";
  for (const auto marker : markers) {
    for (std::size_t at = lower.find(marker); at != std::string_view::npos;
         at = lower.find(marker, at + 1)) {
      if (at > 0 && is_alnum(scalar_before(text, at))) continue;
      const std::size_t end = at + marker.size();
      if (end >= text.size() || after_marker.find(text[end]) == std::string_view::npos) continue;
      std::size_t value = end;
      while (value < text.size() && skipped.find(text[value]) != std::string_view::npos) ++value;
      if (value >= text.size() || !is_alnum(qor_text::decode_at(text, value).scalar)) continue;
      return Found{at, value};
    }
  }
  return std::nullopt;
}

// Lower case, as they are searched for anywhere inside the lowered model.
constexpr std::array<std::string_view, 19> kGenericModels{
    "mass storage",   "usb device",      "usb composite", "file-stor",  "disk drive",
    "removable",      "portable device", "generic",       "flash disk", "flash drive",
    "storage device", "card reader",     "usb storage",   "reader",     "crw",
    "sd/mmc",         "multi-card",      "multi card",    "card r/w"};

}  // namespace

DeviceTags parse_cable_description(std::string_view description) {
  const std::string_view text =
      qor_text::trim_white_space(trim_nul(qor_text::trim_white_space(description)));
  const std::string lower = ascii_lower(text);
  std::string_view model_part = text;
  std::optional<std::string> serial;
  if (const auto found = find_marker(text, lower)) {
    model_part = text.substr(0, found->marker_at);
    std::size_t end = found->serial_at;
    // "X1 (S/N: 1234)" gives the serial "1234", stopped by the ")", and the model part "X1 (",
    // trimmed to "X1".
    while (end < text.size()) {
      const auto d = qor_text::decode_at(text, end);
      if (qor_text::is_white_space(d.scalar) || d.scalar == U',' || d.scalar == U';' ||
          d.scalar == U')')
        break;
      end += std::max<std::size_t>(d.length, 1);
    }
    serial = std::string(text.substr(found->serial_at, end - found->serial_at));
  }
  const std::string_view model = trim_model(model_part);
  const std::string model_lower = ascii_lower(model);
  if (model.empty() || model_lower == "external") return {};
  for (const auto generic : kGenericModels) {
    if (model_lower.find(generic) != std::string::npos) return {};
  }
  DeviceTags tags;
  tags.model = std::string(model);
  if (serial && !serial->empty() && !is_generic_serial(*serial)) tags.serial = std::move(serial);
  return tags;
}

DeviceTags usb_device_tags(const std::optional<std::string>& description,
                           const std::optional<std::string>& serial) {
  DeviceTags tags = parse_cable_description(description.value_or(""));
  if (!tags.model) return {};
  if (!tags.serial && serial) {
    const std::string_view given = qor_text::trim_white_space(*serial);
    if (!given.empty() && !is_generic_serial(given)) tags.serial = std::string(given);
  }
  tags.make.reset();
  return tags;
}

bool is_generic_serial(std::string_view serial) {
  std::string s;
  for (const char c : serial) {
    if (c >= 'a' && c <= 'z') {
      s.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      s.push_back(c);
    }
  }
  // After letters are raised and other characters dropped, "---" is empty and counts as generic,
  // while one to three characters pass as real.
  if (s.size() < 4) return s.empty();
  if (s.find_first_not_of(s.front()) == std::string::npos) return true;
  // True when the whole serial is the beginning of a counting run, within the length limits:
  // "123456" is caught, "12345" is too short and "123457" breaks the run.
  const auto run_of = [&](std::string_view run, std::size_t lo, std::size_t hi) {
    return s.size() >= lo && s.size() <= hi && run.starts_with(s);
  };
  if (run_of("0123456789ABCDEF", 6, 16) || run_of("123456789ABCDEF", 6, 15) ||
      run_of("1234567890", 6, 10) || run_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 6, 26)) {
    return true;
  }
  constexpr std::array<std::string_view, 8> words{
      "NONE", "NULL", "SERIAL", "UNKNOWN", "DEFAULT", "NOSERIAL", "SERIALNUMBER", "NOTAVAILABLE"};
  for (const auto w : words) {
    if (s == w) return true;
  }
  return false;
}

}  // namespace qor_media::camera
