// Any bytes through the stored-book reader. A book that reads must write
// bytes that read back to the same book, within the list limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qor/net/addrbook/address_book.hpp"

using qor_net::addrbook::AddressBook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto book = AddressBook::from_cbor(std::span(data, size));
  if (!book) return 0;
  for (const auto& [id, list] : book->devices()) {
    if (list.empty() || list.size() > AddressBook::kMaxEntries) std::abort();
  }
  auto again = AddressBook::from_cbor(book->to_cbor());
  if (!again || !(*again == *book)) std::abort();
  return 0;
}
