#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <utf8proc.h>

namespace qor_text::detail {

bool is_ascii(std::string_view text);

// Overwrites memory with zeros in a way the compiler may not drop.
void wipe(void* data, std::size_t size);

// A vector of scalar values that is overwritten with zeros when destroyed.
class WipedScalars {
 public:
  WipedScalars() = default;
  WipedScalars(const WipedScalars&) = delete;
  WipedScalars& operator=(const WipedScalars&) = delete;
  ~WipedScalars() { wipe(v_.data(), v_.capacity() * sizeof(char32_t)); }
  std::vector<char32_t>& get() { return v_; }

 private:
  std::vector<char32_t> v_;
};

// The scalar values as UTF-8, allocated once at their final size.
std::string encode_exact(std::span<const char32_t> scalars);

// utf8proc's decomposition (and, with UTF8PROC_COMPOSE, composition) of the
// text with the given options. Ill-formed input reads as U+FFFD, so the
// mapping itself cannot fail.
std::string map(std::string_view text, int options);

}  // namespace qor_text::detail
