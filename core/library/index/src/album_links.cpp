/*
 * Reads and changes the rows of table album_links, each of which ties an album and a photo's hash
 * to the path of a link. Each method prepares a fresh statement, binds its values, runs it and
 * returns the first error it meets. None of them begins a transaction, so a caller whose changes
 * must land together has to hold one around the calls.
 */
#include "qor/library/index/album_links.hpp"

#include <string>

#include "qor/library/index/index.hpp"
#include "query_steps.hpp"

namespace qor_library::index {

using qor_record::ids::Hash32;

Result<std::vector<AlbumLinkRow>> Index::album_links() {
  auto st = conn_.prepare("SELECT album, hash, rel_path FROM album_links ORDER BY album, rel_path");
  if (!st) return std::unexpected(st.error());
  std::vector<AlbumLinkRow> out;
  auto r = steps::for_each_row(*st, [&]() -> Result<void> {
    // A row whose hash column yields no Hash32 is skipped, and the rest are still listed.
    if (auto h = st->column_id<Hash32>(1))
      out.push_back({st->column_text(0), *h, st->column_text(2)});
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::optional<AlbumLinkRow>> Index::album_link(std::string_view album, const Hash32& hash) {
  auto st =
      conn_.prepare("SELECT album, hash, rel_path FROM album_links WHERE album = ?1 AND hash = ?2");
  if (!st) return std::unexpected(st.error());
  if (auto b = steps::all_of({st->bind_text(1, album), st->bind_id(2, hash)}); !b)
    return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // No match is a success with an empty optional; only a failed step is an error.
  if (!*row) return std::optional<AlbumLinkRow>();
  return std::optional<AlbumLinkRow>(AlbumLinkRow{st->column_text(0), hash, st->column_text(2)});
}

Result<void> Index::insert_album_link(const AlbumLinkRow& row) {
  // REPLACE drops both the link of the same album and photo and the link
  // of the same path.
  auto st = conn_.prepare(
      "INSERT OR REPLACE INTO album_links (album, hash, rel_path) VALUES (?1, ?2, ?3)");
  if (!st) return std::unexpected(st.error());
  auto b = steps::all_of(
      {st->bind_text(1, row.album), st->bind_id(2, row.hash), st->bind_text(3, row.rel_path)});
  if (!b) return b;
  return st->run();
}

Result<void> Index::delete_album_link(std::string_view album, const Hash32& hash) {
  auto st = conn_.prepare("DELETE FROM album_links WHERE album = ?1 AND hash = ?2");
  if (!st) return std::unexpected(st.error());
  if (auto b = steps::all_of({st->bind_text(1, album), st->bind_id(2, hash)}); !b) return b;
  return st->run();
}

Result<bool> Index::rename_album_link(std::string_view from, std::string_view to,
                                      const Hash32& hash) {
  // Without OR REPLACE, unlike the insert: if `to` already links this photo, the UPDATE fails and
  // the old row stays.
  auto st = conn_.prepare("UPDATE album_links SET album = ?2 WHERE album = ?1 AND hash = ?3");
  if (!st) return std::unexpected(st.error());
  auto b = steps::all_of({st->bind_text(1, from), st->bind_text(2, to), st->bind_id(3, hash)});
  if (!b) return std::unexpected(b.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // Read straight after the run, before another statement replaces the count. False means no such
  // link.
  return conn_.changes() > 0;
}

Result<std::uint64_t> Index::move_album_links(std::string_view album, std::string_view from,
                                              std::string_view to) {
  // Only paths strictly inside the folder: "0" directly follows "/".
  auto st = conn_.prepare(
      "UPDATE album_links SET rel_path = ?4 || substr(rel_path, length(?1) + 1) "
      "WHERE album = ?5 AND rel_path >= ?2 AND rel_path < ?3");
  if (!st) return std::unexpected(st.error());
  // With `from` "Trips", "Trips/a.jpg" lies in the range, while "Trips" and "Trips 2/a.jpg" do
  // not. The UPDATE keeps the text from character 6 on, "/a.jpg", and puts `to` before it.
  const std::string lower = std::string(from) + "/";
  const std::string upper = std::string(from) + "0";
  auto b = steps::all_of({st->bind_text(1, from), st->bind_text(2, lower), st->bind_text(3, upper),
                          st->bind_text(4, to), st->bind_text(5, album)});
  if (!b) return std::unexpected(b.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return steps::count_of(conn_.changes());
}

}  // namespace qor_library::index
