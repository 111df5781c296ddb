#pragma once
// A key store that is the operating system's own, with the two questions the
// layered choice asks of it besides the item operations.

#include <memory>

#include "qor/keystore/key_store.hpp"

namespace qor_keystore::system {

class SystemKeyStore : public KeyStore {
 public:
  virtual StoreKind kind() const = 0;
  // Asked of the operating system at the time of the call.
  virtual StoreState state() = 0;
};

using SharedSystemKeyStore = std::shared_ptr<SystemKeyStore>;

}  // namespace qor_keystore::system
