#pragma once
// The small pieces every album change is made of: the base edit, the entry
// that holds a record slot now, per-photo edits grouped by that holder, the
// edits of a new hand-made album, the name check, the reader of recorded
// album edits, the edit a page names by entry id and the slots an edit
// sets. Pure: they read the folded family state and never write it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/album/rows/row.hpp"
#include "qor/api/errors/api_error.hpp"
#include "qor/cbor/value.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_album::ops {

using qor_album::rows::AlbumRow;
using qor_api::errors::ApiError;
using qor_record::body::AlbumEdit;
using qor_record::entry::Entry;
using qor_record::ids::Hash32;
using qor_record::state::State;

// Entry type codes of album edits.
inline constexpr std::uint64_t kCreate = 20;
inline constexpr std::uint64_t kRename = 21;
inline constexpr std::uint64_t kAdd = 22;
inline constexpr std::uint64_t kRemove = 23;
inline constexpr std::uint64_t kSplit = 24;
inline constexpr std::uint64_t kMerge = 25;
inline constexpr std::uint64_t kDelete = 26;
inline constexpr std::uint64_t kClear = 27;

inline constexpr std::size_t kMaxEditPhotos = 1000;
inline constexpr std::size_t kMaxAlbumNameChars = 80;
// The gathering of albums split off one another stops past this many.
inline constexpr std::size_t kMaxSplitFamily = 9999;

// What planning an album change reads.
struct Cx {
  std::span<const AlbumRow> rows;
  const State* state = nullptr;
  std::function<std::optional<Entry>(const Hash32&)> find_entry;
  // Its refusal (no random bytes, say) is the plan's refusal.
  std::function<std::expected<std::string, ApiError>()> new_album_id;

  // The first row whose id is exactly `id`.
  static const AlbumRow* listed(std::span<const AlbumRow> rows, std::string_view id);
};

// The entry type code of an edit, 20 to 27.
std::uint64_t type_of(const AlbumEdit& edit);

// An edit of `type` (20 to 27) on `album` over the range, made by a person,
// with every optional field empty.
AlbumEdit edit(std::uint64_t type, std::string album, std::uint64_t start, std::uint64_t end);

// 422 "validation_failed" naming the field with its problem word.
ApiError bad(std::string_view field, std::string_view problem);

// The entry that holds a slot now: the first item of "edit/{slot}" when it
// is a 32-byte byte string.
std::optional<Hash32> holder(const State& state, std::string_view slot);

// The body's "name" cleaned (NFC, trimmed) and 1 to 80 characters long.
std::expected<std::string, ApiError> name_field(const nlohmann::json& body);

// Per-photo edits of one type: photos held by different entries never
// share an edit, no edit carries more than 1,000 photos, a photo repeated
// within its group is listed once; groups in the order they were opened.
std::vector<AlbumEdit> photo_edits(const State& state, std::uint64_t type, std::string_view album,
                                   std::pair<std::uint64_t, std::uint64_t> range,
                                   std::span<const Hash32> photos,
                                   const std::optional<Hash32>& undo_of);

// The edits of a new hand-made album: a create with the first 1,000
// distinct photos, then adds of 1,000 each.
std::vector<AlbumEdit> create(std::string_view album, std::string_view name,
                              std::span<const Hash32> photos, std::uint64_t start,
                              std::uint64_t end);

// A recorded album edit read back, tolerating what other devices may have
// written: none unless the type is 20 to 27, the range two unsigned numbers
// and the album a text; optional fields of the wrong kind are left out.
// The undone entry is never read back.
std::optional<AlbumEdit> read_edit(std::uint64_t type, const qor_cbor::Map& body);
std::optional<AlbumEdit> read_edit(const Entry& entry);

// The albums split off `album`, and off those, `album` first.
std::vector<std::string> split_family(const State& state, std::string_view album);

// The edit a page names by "e_" and the entry's hash, when it concerns the
// album or one split off it.
std::expected<std::pair<AlbumEdit, Hash32>, ApiError> named_edit(std::string_view field,
                                                                 std::string_view text,
                                                                 std::string_view album,
                                                                 const Cx& cx);

// The record slots an edit sets, in order.
std::vector<std::string> clash_keys(const AlbumEdit& edit);

// "e_" and the hash's 64 hex digits.
std::string entry_ref(const Hash32& hash);

// At most this many entries are taken back by one undo, and a compound
// operation writes at most this many edits.
inline constexpr std::size_t kMaxUndoEntries = 100;
inline constexpr std::size_t kMaxCompoundEdits = 100;

// The edits one album operation request writes, or its refusal. "undo" and
// "use_other" work on albums no longer listed; every other operation needs
// the album listed and is refused with 404 before its op word is read.
std::expected<std::vector<AlbumEdit>, ApiError> plan(std::string_view album,
                                                     const nlohmann::json& body, const Cx& cx);

// Takes recorded changes back, in request order.
std::expected<std::vector<AlbumEdit>, ApiError> undo(
    std::span<const std::pair<AlbumEdit, Hash32>> pairs, const Cx& cx);
// Makes the losing side of a clash win.
std::expected<std::vector<AlbumEdit>, ApiError> use_other(const AlbumEdit& edit,
                                                          const Hash32& entry, const Cx& cx);
// Merges the other parts of a trip cut at places into this part.
std::expected<std::vector<AlbumEdit>, ApiError> merge_parts(const AlbumRow& row, const Cx& cx);
// Cuts the album at the places it went through; a place visited again goes
// back into the album of its first visit.
std::expected<std::vector<AlbumEdit>, ApiError> split_by_place(const AlbumRow& row, const Cx& cx);

}  // namespace qor_album::ops
