#pragma once
// Answers and requests that carry recovery words: never kept by a browser
// or a proxy, and every copy zeroed once it has served.

#include <cstddef>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/api/http/body.hpp"
#include "qor/api/http/message.hpp"

namespace qor_api::routes_setup {

inline http::Response no_store(const nlohmann::json& j) {
  auto r = http::json(j.dump());
  r.headers.set("Cache-Control", "no-store");
  return r;
}

namespace detail {

// Where a JSON text is written: counted only, or copied into room made
// for it beforehand.
class JsonSink final : public std::streambuf {
 public:
  explicit JsonSink(std::string* into = nullptr) : into_(into) {}
  std::size_t size() const { return size_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto k = static_cast<std::size_t>(n);
    if (into_ != nullptr) {
      if (k > into_->size() - size_) return 0;
      std::memcpy(into_->data() + size_, s, k);
    }
    size_ += k;
    return n;
  }
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

 private:
  std::string* into_;
  std::size_t size_ = 0;
};

}  // namespace detail

// An answer that shows a secret: written into a buffer of its final size
// (a growing one would leave copies in the memory it lets go of), kept by
// no cache, and zeroed by the server once sent. The caller wipes `j`.
inline http::Response secret_answer(const nlohmann::json& j) {
  detail::JsonSink count;
  std::ostream(&count) << j;
  std::string text(count.size(), '\0');
  detail::JsonSink fill(&text);
  std::ostream(&fill) << j;
  auto r = http::json(std::move(text));
  r.headers.set("Cache-Control", "no-store");
  r.wipe_after_send = true;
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

}  // namespace qor_api::routes_setup
