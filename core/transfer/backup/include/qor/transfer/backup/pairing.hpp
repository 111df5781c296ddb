#pragma once
// A file's body and its file_done arrive on different streams, in either
// order: the first to come waits in the session's pending table for the
// other, and the second finishes the file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qor/async/async.hpp"
#include "qor/transfer/backup/outcome.hpp"
#include "qor/transfer/backup/state.hpp"
#include "qor/transfer/msg/backup.hpp"

namespace qor_transfer::backup {

// The session's outcomes; the session reads them in order.
using OutcomeSender = qor_async::mpsc::Sender<FileOutcome>;

// A whole body: finished at once when its file_done is waiting, else left
// waiting for it (holding the file's lock). A body that finds another body
// or another item's file_done waiting is dropped; its part file stays.
asio::awaitable<void> complete_body(std::shared_ptr<Shared> shared, msg::FileHeader header,
                                    Transfer transfer, TransferGuard guard, OutcomeSender outcomes);

// Remembers a refused stream of the file unless something of it waits
// already; only originals and previews are remembered.
asio::awaitable<void> note_refused(std::shared_ptr<Shared> shared, std::uint64_t part,
                                   std::string item_id, ErrorCode code, std::uint64_t retry);

}  // namespace qor_transfer::backup
