#pragma once
// The entries of album folders, one at a time: which file is a photo's
// original, whether a file in an album folder is really the photo's entry,
// and the making and removing of one entry with its album link row.
//
// Entries are judged by file identity and link count, never by name: an
// entry is the same file as the photo's original (a hard link), or an
// ordinary copy with the same bytes that was found at its place. Nothing is
// removed that could be the last copy of a photo or a person's own file.
//
// Paths are relative to the library folder, "/" between components. Every
// index read or write takes the library's writer for that one call.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/album/folders/layout.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/index/album_links.hpp"

namespace qor_album::folders {

using qor_files::error::IndexError;
using qor_library::core::Library;
using qor_library::index::AlbumLinkRow;
template <class T>
using Result = std::expected<T, IndexError>;

using LinkRows = std::vector<AlbumLinkRow>;
// A folder's name key -> the place in the album list of the album that
// holds it.
using Holders = std::map<std::string, std::size_t>;

// The path of the photo's first file row (by row id) that lies in a person
// folder and is present.
Result<std::optional<std::string>> original(const Library& library, const Hash32& hash);

// Whether the path is the same file as the photo's original.
Result<bool> is_original(const Library& library, std::string_view rel_path, const Hash32& hash);

// Whether the candidate is a regular file of the original's size that is
// not the original itself, and with `compare_bytes`, holds the photo's
// bytes. Any failure to read gives false.
bool is_equal_copy(const std::filesystem::path& library_folder, std::string_view original_rel,
                   std::string_view candidate_rel, const Hash32& hash, bool compare_bytes);

// `is_equal_copy` of the photo's original without comparing bytes.
Result<bool> is_adopted_copy(const Library& library, std::string_view rel_path, const Hash32& hash);

// Whether some row inside `folder` has a real entry at the same place
// inside `other`.
Result<bool> holds_link(const Library& library, std::span<const AlbumLinkRow> rows,
                        std::string_view folder, std::string_view other);

// For the albums in order: each folder of their rows that really holds the
// album's entries goes to the first album that does.
Result<Holders> holders(const Library& library, std::span<const LinkRows> rows_by_album);

// The album's rows inside `folder` move to the same places inside `to`, in
// the index and in `rows`.
Result<void> rows_follow(const Library& library, std::string_view album, LinkRows& rows,
                         std::string_view folder, std::string_view to);

// Makes the photo's entry in `folder` (an equal copy at the first name is
// taken as it is), row first; file-system failures go to `report`.
Result<void> link(const Library& library, std::string_view album, std::string_view folder,
                  const Hash32& hash, AlbumSync& report);

// Removes the row, and its file when that is a plain second link of the
// photo.
Result<void> unlink(const Library& library, const AlbumLinkRow& row, AlbumSync& report);

}  // namespace qor_album::folders
