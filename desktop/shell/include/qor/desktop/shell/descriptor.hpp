#pragma once
// The page's engine descriptor: a script run before the page's own that
// gives the app's page (and no other) the API's address and this run's two
// tokens as `window.__QOR_ENGINE__`, frozen, not writable, not enumerable.

#include <optional>
#include <string>
#include <string_view>

namespace qor_desktop::shell {

// Text that holds a secret: its bytes are overwritten with zeros when it is
// released or replaced.
class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  WipedText(const WipedText& other) : text_(other.text_) {}
  WipedText(WipedText&& other) noexcept;
  WipedText& operator=(WipedText other) noexcept;
  ~WipedText();

  std::string_view view() const { return text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

// Only A-Z, a-z, 0-9, "-", ".", "/", ":" and "_": the values go into the
// script between quotes without escaping.
bool descriptor_value_ok(std::string_view value);

// The script, or none when a value has any other character.
std::optional<WipedText> descriptor_script(std::string_view origin, std::string_view base,
                                           std::string_view token, std::string_view media_token);

}  // namespace qor_desktop::shell
