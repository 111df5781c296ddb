#include "qor/desktop/shell/descriptor.hpp"

#include <string.h>

#include <algorithm>

namespace qor_desktop::shell {

WipedText::WipedText(WipedText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

WipedText& WipedText::operator=(WipedText other) noexcept {
  wipe();
  text_.swap(other.text_);
  return *this;
}

WipedText::~WipedText() { wipe(); }

void WipedText::wipe() noexcept {
  // The whole buffer, not only the used part: a shortened text leaves its
  // old tail behind the end.
  if (text_.capacity() > 0) ::explicit_bzero(text_.data(), text_.capacity());
  text_.clear();
}

bool descriptor_value_ok(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '_';
  });
}

std::optional<WipedText> descriptor_script(std::string_view origin, std::string_view base,
                                           std::string_view token, std::string_view media_token) {
  if (!descriptor_value_ok(origin) || !descriptor_value_ok(base) || !descriptor_value_ok(token) ||
      !descriptor_value_ok(media_token)) {
    return std::nullopt;
  }
  // Built in place in one buffer reserved up front, so that no partial copy
  // of a token is left behind in a freed allocation.
  std::string s;
  s.reserve(512 + origin.size() + base.size() + token.size() + media_token.size());
  s += "(function () {\n  if (window.location.origin !== \"";
  s += origin;
  s += "\") return;\n  Object.defineProperty(window, \"__QOR_ENGINE__\", {\n    value: "
       "Object.freeze({base: \"";
  s += base;
  s += "\", token: \"";
  s += token;
  s += "\", media_token: \"";
  s += media_token;
  s += "\"}),\n    writable: false, configurable: false, enumerable: false\n  });\n})();\n";
  return WipedText(std::move(s));
}

}  // namespace qor_desktop::shell
