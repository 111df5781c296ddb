#pragma once
// A Viewer's catalogue round with one Photo home: the family record
// exchanged, carried photos that the home holds freed, the catalogue and
// the missing small previews taken in up to 100 passes of their own
// session, the kept albums and kept photos brought, the cache of opened
// originals cut to its limit, the record exchanged once more, and the
// outcome written into `ViewerLive`.
//
// The node, the library and the engine's kept-albums step are reached
// through `ViewerRound`, so that a scripted Photo home drives the round in
// tests; `node_viewer_round` is the engine's.
//
// Log lines go to the target "qor_api::computer_viewer".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/viewer/live.hpp"
#include "qor/roles/viewer/on_demand.hpp"
#include "qor/transfer/replica/files.hpp"
#include "qor/transfer/replica/pull.hpp"

namespace qor_roles::viewer {

using qor_record::state::Role;
using qor_transfer::replica::PullError;

inline constexpr std::string_view kViewerTarget = "qor_api::computer_viewer";
inline constexpr std::string_view kCarryNotChecked =
    "carried photos could not be checked with the Photo home; they stay";
inline constexpr std::string_view kKeptNotFetched =
    "a kept photo could not be fetched now; asked again later";
inline constexpr std::string_view kCacheCut = "the cache of opened originals was cut to its limit";

// Small previews one catalogue pass asks at most, and passes per round.
inline constexpr std::uint64_t kPreviewLimit = 2000;
inline constexpr std::uint64_t kMostPasses = 100;
// Months of photos without a small preview are listed again at most this
// often.
inline constexpr std::int64_t kPreviewsAskedEveryMs = 600'000;

// One catalogue pass over a replica session already dialled; run at most
// once.
class CataloguePull {
 public:
  virtual ~CataloguePull() = default;
  // With `ask_previews` the months of photos still lacking a small
  // preview are listed again.
  virtual asio::awaitable<std::expected<PullReport, PullError>> run(
      qor_transfer::replica::Progress progress, bool ask_previews) = 0;
};

// What the cut of the cache of opened originals removed.
struct CacheCut {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The node and the library of one round, held strongly while it lives.
class ViewerRound {
 public:
  virtual ~ViewerRound() = default;
  virtual DeviceId device() const = 0;
  // The device's role while it is a current member, read under the family
  // record's lock.
  virtual std::optional<Role> role_of(const DeviceId& device) const = 0;
  // The family's Photo homes other than this computer, as `photo_homes`
  // reads them.
  virtual std::vector<std::pair<DeviceId, std::string>> photo_homes() const = 0;
  // One record exchange round with the home.
  virtual asio::awaitable<std::expected<void, PullError>> sync_record_with(
      const DeviceId& home) = 0;
  // Frees the carried photos that the home holds; the files freed.
  virtual asio::awaitable<std::expected<std::uint64_t, PullError>> free_carried(
      const DeviceId& home) = 0;
  // Catalogue photos lacking their small preview; 0 when unreadable.
  virtual asio::awaitable<std::uint64_t> lacking_previews() = 0;
  virtual asio::awaitable<std::expected<std::unique_ptr<CataloguePull>, PullError>> dial(
      const DeviceId& home) = 0;
  // The kept-albums step with the home: whether it completed. The step
  // holds `engine` until it ends, since its blocking work may outlive the
  // round that started it.
  virtual asio::awaitable<std::expected<bool, PullError>> kept_albums(
      const DeviceId& home, std::shared_ptr<ViewerEngine> engine) = 0;
  // Kept photos without their original here, at most 50; empty when the
  // selection cannot run.
  virtual asio::awaitable<std::vector<Hash32>> kept_to_fetch() = 0;
  // The original fetched under the photo's fetch lock.
  virtual asio::awaitable<std::expected<void, OnDemandError>> fetch_original(
      const Hash32& hash) = 0;
  // The cache of opened originals cut to the family's limit, sparing kept
  // photos; none when the cut failed.
  virtual asio::awaitable<std::optional<CacheCut>> cut_cache() = 0;
  // The node's address book into the library.
  virtual void save_addresses() = 0;
};

// Whether a round that starts at `start_ms` lists again the months of the
// photos lacking a small preview (`lacking` of them), given when a round
// last did.
bool ask_for_previews(std::uint64_t lacking, std::optional<std::uint64_t> previews_asked_ms,
                      std::int64_t start_ms);

// One round with the home: true when complete, false when not, or the
// error of a step the round cannot do without. A home that the exchange
// shows to be no Photo home any more gives true and changes nothing.
asio::awaitable<std::expected<bool, PullError>> viewer_round(ViewerEnv env, ViewerRound& round,
                                                             DeviceId home, std::string name);

}  // namespace qor_roles::viewer
