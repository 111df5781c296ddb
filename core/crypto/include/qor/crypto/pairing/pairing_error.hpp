#pragma once
// Why a step of the pairing exchange failed.

#include <optional>
#include <string>
#include <string_view>

#include "qor/crypto/random.hpp"

namespace qor_crypto::pairing {

class PairingError {
 public:
  // In the order of the exchange's failure table.
  enum class Kind {
    point_not_valid,
    identity,
    confirmation,
    no_random_numbers,
    constant,
  };

  explicit PairingError(Kind kind) : kind_(kind) {}
  explicit PairingError(random::RandomError error)
      : kind_(Kind::no_random_numbers), random_(std::move(error)) {}

  Kind kind() const noexcept { return kind_; }
  const std::optional<random::RandomError>& random_error() const noexcept { return random_; }
  std::string_view code() const;
  std::string message() const;

  friend bool operator==(const PairingError&, const PairingError&) = default;

 private:
  Kind kind_;
  std::optional<random::RandomError> random_;
};

}  // namespace qor_crypto::pairing
