/*
 * Runs a viewer's two pulling passes: one brings the catalogue up to date and fetches small
 * previews, the other fetches the originals kept for albums. Each opens the pass with start_pass
 * under its own scope, works out a list of wanted parts, and hands the session, library and clock
 * over to run_files, whose result is the result of the pass. Library queries and stores run
 * through run_blocking, which adds a failure of the task itself to whatever the library call may
 * report. A full disk ends the catalogue pass before anything is stored.
 */
#include "qor/transfer/replica/viewer.hpp"

#include <set>
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/library/core/viewer.hpp"

namespace qor_transfer::replica {

namespace {

namespace rm = replica_msg;
using Out = std::expected<PullReport, PullError>;
using qor_library::core::viewer::CatalogueReport;

// What the one catalogue step of a pass did.
struct CatalogueTaken {
  CatalogueReport stored;
  std::vector<Hash32> previews;
};

// Holds the catalogue open only around the store and its mark, so that
// readers never see a half-stored catalogue as the whole of it.
std::expected<CatalogueTaken, IndexError> take_catalogue(const Library& library,
                                                         const std::vector<ReplicaItem>& listed,
                                                         std::uint64_t preview_limit) {
  CatalogueTaken taken;
  {
    const auto hold = library.hold_catalogue_open();
    auto stored = library.store_catalogue(listed);
    if (!stored) return std::unexpected(std::move(stored.error()));
    taken.stored = *stored;
    // A failed mark is only logged: the items are stored by then, and the pass can still go on to
    // the previews.
    if (auto marked = library.mark_catalogue_complete(); !marked) {
      qor_applog::warn(kTarget, "the catalogue mark could not be written",
                       {qor_applog::text("error", marked.error().message())});
    }
  }
  // Asked after the store, so that photos listed in this very pass can be among those wanted, and
  // outside the block, so that the catalogue is no longer held open meanwhile.
  auto wanted = library.viewer_wants_small_previews(preview_limit);
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  taken.previews = std::move(*wanted);
  return taken;
}

}  // namespace

asio::awaitable<std::expected<PullReport, PullError>> pull_catalogue_with(
    Session session, Library library, qor_clock::SharedClock clock, std::uint64_t preview_limit,
    Progress progress, bool refresh_small_previews) {
  const DeviceId peer = session.peer().device;
  rm::ReplicaStart start;
  start.scope = rm::scope::catalogue;
  auto starting = start_pass(session, start);
  if (auto started = co_await std::move(starting); !started) {
    co_return Out(std::unexpected(std::move(started.error())));
  }

  auto own_items = [library] { return library.viewer_items(); };
  auto own = co_await qor_async::run_blocking(std::move(own_items));
  // Two layers of failure: the outer one says that the task did not finish, the inner one that the
  // library could not answer.
  if (!own) co_return Out(std::unexpected(pull_task_stopped(own.error())));
  if (!*own) co_return Out(std::unexpected(PullError::library(own->error().message())));

  // A month whose photos lack their small previews here is listed again
  // even when it agrees, so that the previews the Photo home has since
  // made become known.
  std::set<BucketKey> forced;
  if (refresh_small_previews) {
    for (const auto& it : **own) {
      // One photo without its small preview is enough to force its whole month; further ones in
      // the same month change nothing in the set.
      if ((it.previews & qor_library::replica::preview_bits::kSmall) == 0) {
        forced.insert(it.bucket_key());
      }
    }
  }
  auto comparing = compare(session, **own, forced);
  auto compared = co_await std::move(comparing);
  if (!compared) co_return Out(std::unexpected(std::move(compared.error())));
  PullReport report;
  report.listing_ms = compared->listing_ms;

  // Whatever keeps the guard from answering is no room: the catalogue is
  // not changed on a disk that may be full.
  auto checking = [library] { return library.disk_guard().check(0).has_value(); };
  auto room = co_await qor_async::run_blocking(std::move(checking));
  if (!room) co_return Out(std::unexpected(pull_task_stopped(room.error())));
  if (!*room) {
    qor_applog::info(kTarget, "viewer pass: the disk is full, the catalogue is not changed",
                     {qor_applog::text("peer", peer.short_text())});
    // A full disk is a result and not an error: the caller gets a report with disk_full set. With
    // nothing asked and 0 passed here, end_early still tells the peer that one is missing.
    report.disk_full = true;
    auto ending = end_early(session, report, 0);
    co_return co_await std::move(ending);
  }

  // The listed items are moved into the task, so compared->items must not be read below; the
  // listing time was copied into the report before.
  auto storing = [library, listed = std::move(compared->items), preview_limit] {
    return take_catalogue(library, listed, preview_limit);
  };
  auto taken = co_await qor_async::run_blocking(std::move(storing));
  if (!taken) co_return Out(std::unexpected(pull_task_stopped(taken.error())));
  if (!*taken) co_return Out(std::unexpected(PullError::library(taken->error().message())));
  report.catalogue_added = (*taken)->stored.added;
  report.small_previews_asked = (*taken)->previews.size();
  qor_applog::info(kTarget, "viewer pass: catalogue taken",
                   {qor_applog::text("peer", peer.short_text()),
                    qor_applog::num("added", (*taken)->stored.added),
                    qor_applog::num("updated", (*taken)->stored.updated),
                    qor_applog::num("previews", report.small_previews_asked)});
  // The first progress call comes before any file is fetched, when the number of previews to
  // expect is known.
  if (progress && *progress) (*progress)(report);

  // The receptions know a preview by its hash alone.
  std::vector<WantedPart> wanted;
  wanted.reserve((*taken)->previews.size());
  for (const Hash32& h : (*taken)->previews) {
    ReplicaItem bare;
    bare.hash = h;
    // The last field is the offset to resume from: a preview starts from its first byte, unlike
    // the originals in pull_kept.
    wanted.push_back({std::move(bare), part_kind::small_preview, 0});
  }
  PullOptions options;
  options.viewer = true;
  const std::uint64_t listing_ms = report.listing_ms;
  // Session, library and clock are given away here, so nothing after this call may use them.
  auto files = run_files(std::move(session), std::move(options), std::move(wanted), report,
                         std::move(library), std::move(clock), {}, std::move(progress), listing_ms);
  co_return co_await std::move(files);
}

// The count is cut before the overlong texts are dropped, so a text past the limit does not move
// up into a freed place: with one overlong text among the first kMaxAlbumTexts, one fewer than the
// limit is sent. The length is counted in bytes.
std::vector<std::string> kept_album_texts(std::vector<std::string> albums) {
  if (albums.size() > rm::kMaxAlbumTexts) albums.resize(rm::kMaxAlbumTexts);
  std::erase_if(albums, [](const std::string& a) { return a.size() > rm::kMaxAlbumText; });
  return albums;
}

asio::awaitable<std::expected<PullReport, PullError>> pull_kept(Session session, Library library,
                                                                qor_clock::SharedClock clock,
                                                                std::vector<KeptWant> wants,
                                                                std::vector<std::string> albums,
                                                                Progress progress) {
  const DeviceId peer = session.peer().device;
  rm::ReplicaStart start;
  start.scope = rm::scope::kept_albums;
  start.albums = kept_album_texts(std::move(albums));
  auto starting = start_pass(session, start);
  if (auto started = co_await std::move(starting); !started) {
    co_return Out(std::unexpected(std::move(started.error())));
  }

  // One item per photo: a photo kept for two albums is one file to bring,
  // whose arrival the file pass places in every album its wants name.
  std::vector<ReplicaItem> items;
  std::set<Hash32> seen;
  PullReport report;
  for (const auto& w : wants) {
    // The first want of a hash decides size and name. Wants for A (10 bytes), B (20) and A again
    // give two items, asked 2 and asked_bytes 30; the full list with both wants for A goes on in
    // options.kept.
    if (!seen.insert(w.hash).second) continue;
    ReplicaItem it;
    it.hash = w.hash;
    it.size = w.size;
    // part_meta takes the file name from the end of rel_path, so the want's name has to stand
    // there.
    it.rel_path = w.name;
    report.asked = add_saturating(report.asked, 1);
    report.asked_bytes = add_saturating(report.asked_bytes, w.size);
    items.push_back(std::move(it));
  }
  if (progress && *progress) (*progress)(report);

  // Awaited to its end before the resume offsets are read, and while items is still whole: the
  // next step moves it away.
  auto settling = settle_old_writers(items, library.incoming(), peer, clock);
  co_await std::move(settling);
  // Resumes each original from what an earlier pass left of it.
  auto listing = [library, items = std::move(items), peer] {
    std::vector<WantedPart> out;
    out.reserve(items.size());
    for (const auto& it : items) {
      // This record serves only to look up the offset and is then dropped, so its times can be 0.
      const auto meta = part_meta(peer, part_kind::original, it, it.size, 0);
      // An offset that cannot be had counts as 0: the original is then fetched from the start and
      // the pass does not fail.
      const auto offset = library.incoming().resume_offset(peer, meta).value_or(0);
      out.push_back({it, part_kind::original, offset});
    }
    return out;
  };
  auto wanted = co_await qor_async::run_blocking(std::move(listing));
  // One check is enough here, as the task returns a plain list and has already turned its lookup
  // failures into offset 0.
  if (!wanted) co_return Out(std::unexpected(pull_task_stopped(wanted.error())));

  PullOptions options;
  // The wants may be moved only now, since the loop above still read them.
  options.kept = std::move(wants);
  options.viewer = true;
  // The closing 0 is the listing time: this pass asks for no listing.
  auto files = run_files(std::move(session), std::move(options), std::move(*wanted), report,
                         std::move(library), std::move(clock), {}, std::move(progress), 0);
  co_return co_await std::move(files);
}

}  // namespace qor_transfer::replica
