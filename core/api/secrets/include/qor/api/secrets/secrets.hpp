#pragma once
// The two secrets of one engine run: the API token (sent by the page as
// "Bearer <token>") and the media token (the `mt` query parameter of image
// and video addresses). They live only in memory and are wiped when
// dropped; a new run has new ones.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "qor/api/secrets/random.hpp"

namespace qor_api::secrets {

class Secret {
 public:
  // Length of the text: 32 random bytes in unpadded base64url.
  static constexpr std::size_t kTextLength = 43;

  static std::expected<Secret, RandomError> generate();
  static std::expected<Secret, RandomError> generate(const RandomSource& source);

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  // Whether `candidate` is the token. The time taken depends only on the
  // lengths, never on where a difference lies.
  bool matches(std::string_view candidate) const noexcept;

  // The token text, for the page's descriptor. Do not log it.
  std::string_view expose() const noexcept { return text_; }

 private:
  explicit Secret(std::string text) : text_(std::move(text)) {}
  void clear() noexcept;

  std::string text_;
};

struct Secrets {
  Secret api;
  Secret media;

  // Makes the API token first, then the media token.
  static std::expected<std::shared_ptr<const Secrets>, RandomError> generate();
  static std::expected<std::shared_ptr<const Secrets>, RandomError> generate(
      const RandomSource& source);
};

}  // namespace qor_api::secrets
