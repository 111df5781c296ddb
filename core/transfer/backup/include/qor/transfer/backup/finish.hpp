#pragma once
// A phone's part file from its beginning to its end: begun (or resumed) in
// the incoming folder, given up, or finished: its size and BLAKE3 checked
// against the file_done, then placed in the library, the carry folder or
// the preview store. Each blocks on the disk: run them through `on_disk`.

#include <optional>
#include <string>

#include "qor/library/incoming/incoming.hpp"
#include "qor/transfer/backup/outcome.hpp"
#include "qor/transfer/backup/state.hpp"
#include "qor/transfer/msg/backup.hpp"

namespace qor_transfer::backup {

// The part of `header`'s file: its bytes so far are kept when the part on
// disk is of the same item. An item this session never offered is begun
// with the file name "Unnamed" and no capture facts.
std::expected<Transfer, IndexError> begin_part(Shared& shared, const msg::FileHeader& header);
// Removes the part and its sidecar; a failure leaves them for the incoming
// folder's clean-up.
void discard_part(Shared& shared, const std::string& transfer_id);

// The outcome of a whole part whose file_done came.
FileOutcome finalize(Shared& shared, Transfer transfer, std::optional<Hash32> header_hash,
                     const msg::FileDone& done);

}  // namespace qor_transfer::backup
