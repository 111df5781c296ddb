#pragma once
// A computer joining an existing family: the pairing with the family's
// Photo home, the role the page chooses meanwhile, and then this computer
// set up as a member (library, record, address book, watcher, node).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "qor/async/asio.hpp"
#include "qor/async/mpsc.hpp"
#include "qor/crypto/links/link.hpp"
#include "qor/net/pairing/registry.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/state/engine/join_live.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::online {

// What a join reads of the folder's disk, at its nearest existing ancestor.
struct JoinDisk {
  std::optional<std::uint64_t> free_bytes;
  bool fat32 = false;
};

// The code word of a pairing that did not end in a welcome: "timeout" when
// the Photo home did not answer or the connection broke after the code,
// "bad_message" when its answer failed the checks or the join failed, else
// the abort reason's name ("other" for a reason without one).
std::string join_failure_word(const qor_net::pairing::JoinError& e);

// The role a member certificate gives: Photo home, Mirror or Viewer for
// codes 1 to 3; a certificate that does not verify, or any other code, is
// a Photo home.
qor_record::state::Role certificate_role(std::span<const std::uint8_t> bytes);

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

}  // namespace qor_state::online
