#pragma once
// Items of the freedesktop Secret Service (the desktop's keyring), reached
// through the session bus. Items belong to one schema and are told apart by
// their "account" attribute. No call ever shows a prompt: where the service
// would ask the person (a locked keyring), the call fails as locked.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qor_secret_service {

struct Failure {
  enum class Kind : std::uint8_t {
    NotAvailable,  // no session bus, no service on it, or no default keyring
    Locked,        // the keyring is locked (or would need a prompt)
    Denied,        // the service refuses this program
    Other,
  };
  Kind kind = Kind::Other;
  std::string detail;  // the service's own words
};

enum class State : std::uint8_t { NotAvailable, Locked, Unlocked };

class Client {
 public:
  // `schema` names the items' schema, e.g. "org.example.App.device".
  explicit Client(std::string schema);

  // Hands the secret of the item to `take` and returns true; false when
  // there is no such item. The bytes are wiped after `take` returns.
  using Take = std::function<void(std::span<const std::uint8_t>)>;
  std::expected<bool, Failure> find(std::string_view account, const Take& take) const;
  // Replaces the secret of the item, or makes the item in the default
  // keyring with `label` as its name shown to people.
  std::expected<void, Failure> write(std::string_view account, std::string_view label,
                                     std::span<const std::uint8_t> secret) const;
  // Deletes every item of that account.
  std::expected<void, Failure> remove(std::string_view account) const;
  // The state of the default keyring.
  State state() const;

  const std::string& schema() const noexcept { return schema_; }

 private:
  std::string schema_;
};

// Whether a Secret Service answers on the session bus (starting it if the
// bus knows how).
bool answers_on_session_bus();

}  // namespace qor_secret_service
