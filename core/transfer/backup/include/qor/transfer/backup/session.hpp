#pragma once
// A phone's whole backup (or carry) session on this computer: the opening
// checks and the session accept, the rechecks, the answers to the phone's
// pages and hash reports, the notices of its files, the summary and the
// end. `BackupHandler::handle` runs it for every admitted session of
// "qor/backup/1"; tests without a node call `run_session` directly.
//
// Log lines go to the target "qor_transfer::backup" and name the phone
// by its short id.

#include <chrono>

#include "qor/async/async.hpp"
#include "qor/net/session/session.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/transfer/backup/handler.hpp"

namespace qor_transfer::backup {

// How long a phone has to send its first message.
inline constexpr std::chrono::seconds kFirstMessage{30};
// How long a new session of a phone waits for the file streams of its
// previous session to let go.
inline constexpr std::chrono::seconds kPhoneTurn{10};
// How long the end of a session waits for its file streams to stop.
inline constexpr std::chrono::seconds kStopReceives{10};
// A carry session refused while this computer starts over may try again
// after this long.
inline constexpr std::uint64_t kCarryRetryMs = 30'000;

// Serves the session to its end and closes it. `record` gives the phone's
// person.
asio::awaitable<void> run_session(BackupHandler handler, qor_net::session::Session session,
                                  qor_net::shared::SharedRecord record);

}  // namespace qor_transfer::backup
