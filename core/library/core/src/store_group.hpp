#pragma once
// Received files go into the library in groups: each is placed in its
// folder on its own, then the group is made durable together (one flush
// per folder, one append to the received list, one index transaction), and
// only then does any store of the group answer. Stores that arrive while a
// group is being placed join it; those that arrive while it is being made
// durable wait and form the next group, so a phone's files on parallel
// streams share their flushes, and so do a pull's from another computer.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "qor/library/core/store.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/library/incoming/record.hpp"
#include "qor/library/replica/item.hpp"
#include "store_parts.hpp"

namespace qor_library::core {

// One received file waiting for its store, and the store's answer.
struct StoreTicket {
  qor_library::incoming::Finished finished;
  std::optional<CameraTarget> camera;
  std::optional<store_parts::Result<StoreOutcome>> answer;
  // A file of another computer's library, stored at the item's own path;
  // the item outlives the ticket's store.
  const qor_library::replica::ReplicaItem* replica = nullptr;
};

// A file placed in its folder whose flush, list line and rows are still
// owed.
struct StoreDraft {
  std::size_t slot = 0;
  // Where a rename put the file; empty when a copy found there is used.
  std::filesystem::path renamed_into;
  store_parts::StoredRows rows;
  qor_library::incoming::Record record;
  // The received file itself goes once the rows are written: the found
  // copy stands for it.
  bool found_copy = false;
  bool jpeg = false;
  std::uint16_t orientation = 1;
  bool video = false;
  StoreOutcome::Stored stored;
};

// The tickets waiting for a group; one caller at a time leads a group.
struct StoreQueue {
  std::mutex mu;
  std::condition_variable turn;
  std::vector<StoreTicket*> waiting;
  bool leading = false;
};

// The end of a placement: the placed file's times set to its capture when
// the settings ask, and its status read for its rows. A file whose status
// cannot be read fails its store, its folder's rename flushed first.
store_parts::Result<qor_files::FileStat> settle_placed(const qor_files::SafeFs& sfs,
                                                       bool set_file_times,
                                                       const qor_media::metadata::Capture& capture,
                                                       const std::filesystem::path& placed,
                                                       const StoreDraft& draft);

// What `Library::place_received` does for a ticket of another computer's
// file (store_replica.cpp); `asked` when the person asked for a photo
// deleted here back. The placement lock is held.
store_parts::Result<std::optional<StoreOutcome>> place_replica(const Library& library, Inner& in,
                                                               StoreTicket& ticket,
                                                               StoreDraft& draft, bool asked);

// The most files one group takes: a bound on how long the first of them
// waits for its answer and on the size of the one transaction.
inline constexpr std::size_t kStoreGroup = 128;

}  // namespace qor_library::core
