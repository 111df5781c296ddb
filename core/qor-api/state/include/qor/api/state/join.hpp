#pragma once
// A computer joining an existing family: the pairing with the family's
// Photo home, the role the page chooses meanwhile, and then this computer
// set up as a member (library, record, address book, watcher, node).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qor/api/state/join_live.hpp"
#include "qor/async/asio.hpp"
#include "qor/async/mpsc.hpp"
#include "qor/crypto/links/link.hpp"

namespace qor_api::state {
class EngineState;
}

namespace qor_api::state::real {

// What a join reads of the folder's disk, at its nearest existing ancestor.
struct JoinDisk {
  std::optional<std::uint64_t> free_bytes;
  bool fat32 = false;
};

// Blocking: the space query and the volume lookup (a hung network mount
// can hold either).
JoinDisk join_disk(const EngineState& state, const std::filesystem::path& folder);

// The join task: the join, then its end recorded in the live join ("done",
// or "failed" with the code word, logged).
qor_async::asio::awaitable<void> join(std::shared_ptr<EngineState> state,
                                      qor_crypto::qr::PairingLink link, std::string folder,
                                      JoinCommands commands,
                                      qor_async::mpsc::Receiver<std::uint8_t> received);

// The join itself: nothing on success, the failure's code word otherwise.
// A hidden folder it made is removed again after a later failure.
qor_async::asio::awaitable<std::expected<void, std::string>> join_inner(
    std::shared_ptr<EngineState> state, qor_crypto::qr::PairingLink link, std::string folder,
    JoinCommands commands, qor_async::mpsc::Receiver<std::uint8_t> received);

}  // namespace qor_api::state::real
