/*
 * Makes the tokens, holds their text and compares candidates with it. Secret::generate draws 32
 * raw bytes, encodes them and wipes the raw copy on both paths; Secrets::generate does this twice
 * with one source. The destructor and move assignment wipe the held text through clear.
 */
#include "qor/api/secrets/secrets.hpp"

#include <array>

#include "qor/api/secrets/base64url.hpp"

namespace qor_api::secrets {

std::expected<Secret, RandomError> Secret::generate() { return generate(system_random); }

std::expected<Secret, RandomError> Secret::generate(const RandomSource& source) {
  std::array<std::uint8_t, 32> raw{};
  auto filled = source(raw);
  if (!filled) {
    wipe(raw);
    return std::unexpected(filled.error());
  }
  Secret s(base64url(raw));
  wipe(raw);
  return s;
}

// The state of a moved-from string is unspecified, so clear leaves it surely empty.
Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  // Without this check a self-assignment would wipe the token before moving it.
  if (this != &other) {
    clear();
    text_ = std::move(other.text_);
    other.clear();
  }
  return *this;
}

Secret::~Secret() { clear(); }

void Secret::clear() noexcept {
  // Must come before text_.clear(), which sets the size to 0 and would leave nothing to wipe.
  wipe(std::span<char>(text_.data(), text_.size()));
  text_.clear();
}

bool Secret::matches(std::string_view candidate) const noexcept {
  if (candidate.size() != text_.size()) return false;
  // Every byte pair is looked at; only the folded difference decides.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < text_.size(); ++i) {
    diff = diff | static_cast<unsigned char>(text_[i] ^ candidate[i]);
  }
  return diff == 0;
}

std::expected<std::shared_ptr<const Secrets>, RandomError> Secrets::generate() {
  return generate(system_random);
}

std::expected<std::shared_ptr<const Secrets>, RandomError> Secrets::generate(
    const RandomSource& source) {
  auto api = Secret::generate(source);
  if (!api) return std::unexpected(api.error());
  // A failure here drops (and so wipes) the API token.
  auto media = Secret::generate(source);
  if (!media) return std::unexpected(media.error());
  return std::make_shared<const Secrets>(Secrets{std::move(*api), std::move(*media)});
}

}  // namespace qor_api::secrets
