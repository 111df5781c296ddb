/*
 * Finds and unpacks the page's files from a blob linked into the program. The included table
 * supplies the slots, the entries, the seed and the blob's recorded size. find_entry turns a path
 * into an entry, and read takes that entry's bytes from the blob and decompresses them. Neither
 * checks offsets, so blob_matches_table is the place where the table and the blob are compared.
 */
#include "qor/desktop/page/page.hpp"

#include <brotli/decode.h>

#include <array>

extern "C" {
// C linkage keeps the names unmangled, so they match the assembler's labels.
extern const unsigned char qor_page_blob[];
extern const unsigned char qor_page_blob_end[];
}

namespace qor_desktop::page {

namespace {

#include "page_table.inc"

}  // namespace

std::uint32_t page_hash(std::string_view bytes, std::uint32_t seed) {
  std::uint32_t h = 0x811c9dc5u ^ seed;
  for (const char c : bytes) {
    // Without the cast, a byte from 0x80 up could be sign-extended where char is signed and change
    // the upper bits of the hash.
    h = (h ^ static_cast<unsigned char>(c)) * 0x01000193u;
  }
  return h;
}

const Entry* find_entry(std::string_view path) {
  // With a power of two, the mask below equals a remainder: for 8 slots, hash & 7 is hash % 8.
  static_assert((kSlots.size() & (kSlots.size() - 1)) == 0);
  const std::int32_t slot = kSlots[page_hash(path, kSeed) & (kSlots.size() - 1)];
  if (slot < 0) return nullptr;
  const Entry& entry = kEntries[static_cast<std::size_t>(slot)];
  // An unknown path can land on a used slot too, so the full comparison decides.
  return entry.path == path ? &entry : nullptr;
}

std::span<const Entry> entries() { return kEntries; }

bool blob_matches_table() {
  // The end label lies right after the blob's last byte.
  const auto size = static_cast<std::size_t>(qor_page_blob_end - qor_page_blob);
  if (size != kBlobSize) return false;
  for (const auto& e : kEntries) {
    // Widened before adding, because a sum of two 32-bit values could wrap round and look small
    // enough.
    if (std::size_t{e.offset} + e.stored > size) return false;
  }
  return true;
}

std::string_view stored_bytes(const Entry& entry) {
  const auto* base = reinterpret_cast<const char*>(qor_page_blob);
  return {base + entry.offset, entry.stored};
}

std::expected<std::string, std::string> read(const Entry& entry) {
  const std::string_view stored = stored_bytes(entry);
  // One byte more than recorded: a file longer than its record would fill
  // it, and is told apart from an exact one.
  std::string out(std::size_t{entry.size} + 1, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t written = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(stored.size(), reinterpret_cast<const std::uint8_t*>(stored.data()),
                              &written, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != entry.size) {
    return std::unexpected(std::string(entry.path) + " does not decompress to its recorded size");
  }
  // Drops the spare byte.
  out.resize(entry.size);
  return out;
}

}  // namespace qor_desktop::page
