#pragma once
// The protocol identifiers a peer connection announces. The value orders
// them (handlers are kept in a map by it); the texts on the wire are fixed.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qor_net::codes {

class Alpn {
 public:
  static const Alpn pair;
  static const Alpn record;
  static const Alpn backup;
  static const Alpn replica;
  static const Alpn fetch;
  static const Alpn diag;
  static const Alpn drop;

  // Every identifier, in the order of their values.
  static const std::array<Alpn, 7>& all();

  // The identifier whose wire text is exactly these bytes: same length, same
  // bytes, no case folding or trimming. None for anything else.
  static std::optional<Alpn> from_bytes(std::span<const std::uint8_t> bytes);
  static std::optional<Alpn> from_bytes(std::string_view text);

  constexpr std::uint8_t value() const { return v_; }
  // The short name used in logs: "pair", "record", ...
  std::string_view name() const;
  // The text on the wire: "qor/pair/1", "qor/record/1", ...
  std::string_view alpn() const;

  friend constexpr auto operator<=>(Alpn, Alpn) = default;

 private:
  constexpr explicit Alpn(std::uint8_t v) : v_(v) {}
  std::uint8_t v_;
};

inline constexpr Alpn Alpn::pair{0};
inline constexpr Alpn Alpn::record{1};
inline constexpr Alpn Alpn::backup{2};
inline constexpr Alpn Alpn::replica{3};
inline constexpr Alpn Alpn::fetch{4};
inline constexpr Alpn Alpn::diag{5};
inline constexpr Alpn Alpn::drop{6};

}  // namespace qor_net::codes
