#pragma once
// Why a pairing link was refused or could not be written.

#include <string>
#include <string_view>

namespace qor_crypto::qr {

class QrError {
 public:
  enum class Reason {
    too_long,
    not_a_pairing_link,
    bad_encoding,
    duplicate_parameter,
    missing_parameter,
    unknown_version,
    bad_family_id,
    bad_device_id,
    address_count,
    bad_address,
    bad_secret,
    bad_expiry,
    no_address,
  };

  explicit QrError(Reason reason) : reason_(reason) {}
  static QrError missing(char key) {
    QrError e(Reason::missing_parameter);
    e.key_ = key;
    return e;
  }

  Reason reason() const noexcept { return reason_; }
  // The key letter of a missing parameter; 0 for every other reason.
  char missing_key() const noexcept { return key_; }
  // The reason word, "missing_parameter" for a missing parameter.
  std::string_view code() const;
  std::string message() const;

  friend bool operator==(const QrError&, const QrError&) = default;

 private:
  Reason reason_;
  char key_ = 0;
};

}  // namespace qor_crypto::qr
