#pragma once
// Answers and requests that carry recovery words: never kept by a browser
// or a proxy, and every copy zeroed once it has served.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/api/http/body.hpp"
#include "qor/api/http/message.hpp"

namespace qor_api::setup {

inline http::Response no_store(const nlohmann::json& j) {
  auto r = http::json(j.dump());
  r.headers.set("Cache-Control", "no-store");
  return r;
}

// Overwrites the text with zero bytes where it lies.
inline void wipe_text(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

// Overwrites every text in `j` with zero bytes before it is released.
inline void wipe_texts(nlohmann::json& j) {
  if (j.is_string()) {
    wipe_text(j.get_ref<std::string&>());
    return;
  }
  if (j.is_structured()) {
    for (auto& v : j) wipe_texts(v);
  }
}

}  // namespace qor_api::setup
