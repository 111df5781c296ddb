#pragma once
// Who changed an album and when, and where two devices changed the same
// thing at once: the album page's history and clash lists, read from the
// family record. Plain functions; the caller holds the record's lock so
// that the entries, the state and the lookup agree.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "qor/album/rows/row.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_album::history {

using qor_album::rows::AlbumRow;
using qor_record::entry::Entry;
using qor_record::state::State;

inline constexpr std::size_t kHistoryLength = 20;

// An entry by its hash; none when the record does not hold it.
using EntryLookup = std::function<const Entry*(const qor_record::ids::Hash32&)>;

// The 20 newest album edits on the album, merged into it or splitting it
// off, newest first.
nlohmann::json edits_of(std::string_view album, std::span<const Entry> entries, const State& state);

// The album's clashes as the state records them, each with both sides; a
// clash between two rules is not shown.
nlohmann::json clashes_of(std::string_view album, const State& state, const EntryLookup& lookup,
                          std::span<const AlbumRow> rows);

// The name of the device and of the person it belongs to.
std::pair<std::optional<std::string>, std::optional<std::string>> who(
    const State& state, const qor_record::ids::DeviceId& device);

// One side of a clash about `what` ("name", "photo", "merge", "delete"),
// with the edit's `by` still in it; none when the entry is no album edit.
std::optional<nlohmann::json> side(const Entry& entry, std::string_view what,
                                   std::span<const AlbumRow> rows, const State& state);

}  // namespace qor_album::history
