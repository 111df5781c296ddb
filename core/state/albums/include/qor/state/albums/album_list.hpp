#pragma once
// The engine's album list and its cache. The list is computed from the
// index's photo rows, the family record's hand-made album input and the
// trip rule; it is kept as one shared set and computed again only when an
// input changed. When only the ready previews changed, covers are chosen
// again on a copy. Readers that can show a slightly old list get it while
// one refresh thread makes the new one; on a Viewer whose catalogue is
// still filling, computing is put off for a while.
//
// What the list needs of the engine (the library, the family record, the
// geocoder, the bus, the clock) comes through `AlbumSources`, which the
// engine state implements; the engine state owns one `AlbumList`.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/album/geo/geo.hpp"
#include "qor/album/list/album_list.hpp"
#include "qor/album/rule_json/rules.hpp"
#include "qor/api/errors/api_error.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/async/notify.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/state/albums/album_set.hpp"
#include "qor/state/albums/folder_job.hpp"

namespace qor_state {

using qor_api::errors::ApiError;
using PhotoRows = std::vector<qor_library::index::PhotoRow>;

// The photos the screens show: held here, missing, then held elsewhere,
// each newest first.
qor_library::index::Result<PhotoRows> shown_photo_rows(qor_library::index::Index& index);

inline constexpr std::int64_t kPutOffWhileFillingMs = 300'000;
inline constexpr std::int64_t kPutOffFirstFillMs = 1'800'000;

class AlbumSources {
 public:
  virtual ~AlbumSources() = default;
  // The open library, if any.
  virtual std::optional<Library> open_library() const = 0;
  // The open library, else the engine's 412.
  virtual std::expected<Library, ApiError> library() const = 0;
  // The running node's family record; none without a node.
  virtual std::optional<qor_net::shared::SharedRecord> family_record() const = 0;
  // This computer's device while the node runs, else the engine's 412.
  virtual std::expected<qor_record::ids::DeviceId, ApiError> node_device() const = 0;
  // Loaded once; the loading error every time after a failure.
  virtual std::expected<std::shared_ptr<const qor_album::geo::Geo>, std::string> geocoder()
      const = 0;
  virtual std::shared_ptr<qor_api::events::EventBus> events() const = 0;
  virtual qor_clock::SharedClock clock() const = 0;
  // Keeps the owner alive for as long as the refresh thread runs.
  virtual std::shared_ptr<const void> hold() const = 0;
};

// A Viewer's catalogue as the album list reads it.
struct CatalogueFlags {
  bool viewer = false;
  std::uint64_t fill_count = 0;
  bool fill_running = false;
  bool first_fill = false;
};

// What tests cannot cause otherwise.
struct AlbumSeams {
  // In place of the library's own catalogue flags.
  std::function<CatalogueFlags(const Library&)> catalogue;
  // An error here fails the index read it stands before.
  std::function<std::optional<ApiError>()> index_read;
  // Just before the generation is read the second time.
  std::function<void()> before_store;
  // The hand-made album text and the trip rule text of each computation.
  std::function<void(std::string_view hand, std::string_view trip)> texts;
  AlbumFolderJob::Seams folders;
};

// Called under the computation lock for each kept set, with the set it
// replaced (none for the first).
using NoteTimes = std::function<void(const Library& library, std::uint64_t generation,
                                     const SharedSet& made, const SharedSet& replaced)>;

struct AlbumInput {
  PhotoRows rows;
  ::qor_album::list::HandInput hand;
  std::uint64_t hash = 0;
};

class AlbumList : public std::enable_shared_from_this<AlbumList> {
 public:
  static std::shared_ptr<AlbumList> make(std::shared_ptr<const AlbumSources> sources,
                                         AlbumSeams seams = {});

  // The current set; `for_reading` callers may get a put-off answer.
  std::expected<SharedSet, ApiError> albums_of(bool for_reading);
  // The cached set, stale while a newer one is made.
  std::expected<ForRead, ApiError> albums_for_read();
  // Starts the refresh thread unless one runs.
  void start_album_refresh();

  std::expected<std::pair<std::uint64_t, PhotoRows>, ApiError> read_photo_rows(
      const Library& library);
  std::expected<std::optional<std::uint64_t>, ApiError> rows_hash_if_unchanged(
      const Library& library);
  std::expected<SharedReady, ApiError> ready_previews_list(const Library& library);

  // Never fails: the defaults without a family.
  qor_album::rule_json::TripRule trip_rule() const;
  // Empty without a family.
  ::qor_album::list::HandInput hand_input() const;
  std::expected<AlbumInput, ApiError> album_input();
  std::expected<::qor_album::list::Built, ApiError> run_albums(
      std::span<const qor_library::index::PhotoRow> rows, const ::qor_album::list::HandInput& hand,
      const qor_album::rules::TripSettings& trip, std::span<const qor_record::ids::Hash32> ready);
  std::vector<qor_record::ids::PersonId> person_ids() const;
  // 403 "role_not_allowed" on a Mirror; 412 without a node.
  std::expected<void, ApiError> albums_editable() const;

  // The set to answer instead of computing, or none.
  std::optional<SharedSet> put_off_answer(const SharedSet& cached, bool first_fill,
                                          std::string_view inputs_key,
                                          const qor_album::rules::TripSettings& trip,
                                          bool fill_running, bool for_reading);
  static SharedSet arriving_set(const qor_album::rules::TripSettings& trip);

  const std::shared_ptr<AlbumFolderJob>& folder_job() const { return job_; }
  std::vector<std::string> album_folders_failed() const { return job_->failed(); }
  void library_changes() { job_->library_changes(); }
  // The family left this computer: the folder job lets go of its library
  // and the set kept of its albums goes, so that nothing of it is shown
  // or sent again.
  void forget_family();
  void set_note_times(NoteTimes note);

  SharedSet cached() const;
  std::uint64_t album_runs() const { return runs_.load(); }
  bool refresh_running() const { return refresh_running_.load(); }
  std::atomic<bool>& albums_wanted() { return wanted_; }
  qor_async::Notify& albums_wake() { return wake_; }

 private:
  AlbumList(std::shared_ptr<const AlbumSources> sources, AlbumSeams seams);
  CatalogueFlags catalogue(const Library& library) const;
  std::optional<ApiError> index_fault() const;
  AlbumFolderJob::Done folder_callback() const;
  std::pair<qor_album::rule_json::TripRule, ::qor_album::list::HandInput> inputs() const;
  std::int64_t now_ms() const { return albums::capped_ms(*sources_->clock()); }

  std::shared_ptr<const AlbumSources> sources_;
  AlbumSeams seams_;
  std::shared_ptr<AlbumFolderJob> job_;

  mutable std::mutex albums_mu_;
  SharedSet albums_;
  std::uint64_t albums_generation_ = 0;  // the folder job's generation it was kept under
  std::mutex making_;
  std::atomic<std::uint64_t> runs_{0};
  struct RowsMemo {
    std::uint64_t handle = 0, rows_version = 0, hash = 0;
  };
  std::mutex rows_memo_mu_;
  std::optional<RowsMemo> rows_memo_;
  struct ReadyMemo {
    SharedReady list;
    std::uint64_t handle = 0, previews_version = 0;
  };
  std::mutex ready_memo_mu_;
  std::optional<ReadyMemo> ready_memo_;
  std::mutex put_off_mu_;
  std::optional<std::int64_t> fill_running_since_, first_fill_since_;
  std::atomic<bool> refresh_running_{false};
  std::atomic<bool> arriving_answered_{false};
  std::atomic<bool> wanted_{false};
  qor_async::Notify wake_;
  std::mutex note_mu_;
  NoteTimes note_times_;
};

}  // namespace qor_state
