#pragma once
// The page's files as the build packed them into the program: each one
// Brotli-compressed in one blob, found by its path through a perfect hash.
// tools/pack.mjs packs the page's build; an assembler `.incbin` takes the
// blob in with a generated table (paths, Content-Types, offsets, sizes, the
// hash), so `find_entry` costs one hash and one comparison and `read`
// decompresses one file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qor_desktop::page {

struct Entry {
  std::string_view path;  // from the page's root: "/index.html", "/assets/…"
  std::string_view content_type;
  std::uint32_t offset;  // of the stored bytes in the blob
  std::uint32_t stored;  // compressed size
  std::uint32_t size;    // size once decompressed
};

// The file packed under exactly `path`, or none: one hash, one comparison.
const Entry* find_entry(std::string_view path);

// Every packed file, in path order.
std::span<const Entry> entries();

// Whether the blob in the program is the one the table was made for: its
// size as recorded, and every entry's bytes inside it.
bool blob_matches_table();

// The entry's compressed bytes as they lie in the program.
std::string_view stored_bytes(const Entry& entry);

// The entry's bytes, decompressed into a buffer of the caller's; fails when
// the stored bytes do not decompress to exactly the recorded size.
std::expected<std::string, std::string> read(const Entry& entry);

// The hash the table is built with (FNV-1a over the bytes, from `seed`).
std::uint32_t page_hash(std::string_view bytes, std::uint32_t seed);

}  // namespace qor_desktop::page
