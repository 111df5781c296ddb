#pragma once

namespace qor_crypto::detail {

// Makes sure libsodium is initialised before its first use in this library.
void ensure_sodium() noexcept;

}  // namespace qor_crypto::detail
