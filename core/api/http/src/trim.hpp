#pragma once
// Private to the library: the body's and the WebSocket upgrade's header
// values share it, defined once so that both can share a unity batch.

#include <string_view>

namespace qor_api::http {

// A field value without the spaces and tabs around it.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace qor_api::http
