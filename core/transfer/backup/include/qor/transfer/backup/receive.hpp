#pragma once
// The file streams of a phone's session: each file the session asked for
// arrives on a unidirectional QUIC stream of its own, a file header frame
// and then the raw bytes. `receive_file` takes one stream into its
// resumable part file against a disk reservation; `accept_files` takes the
// session's streams until the session stops it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "qor/async/async.hpp"
#include "qor/quic/quic.hpp"
#include "qor/transfer/backup/outcome.hpp"
#include "qor/transfer/backup/pairing.hpp"
#include "qor/transfer/backup/state.hpp"

namespace qor_transfer::backup {

inline constexpr std::size_t kMaxHeaderFrame = 4096;
inline constexpr std::size_t kReadSize = 64 * 1024;
inline constexpr std::size_t kChunkQueue = 8;
inline constexpr std::uint64_t kSlowFileMs = 5000;

// One stream: a refusal for the session to tell the phone, or nothing (the
// file went on to be finished, or the stream ended without a file to talk
// about and its part stays for a later resume).
asio::awaitable<std::optional<FileOutcome::Refused>> receive_file(qor_quic::RecvStream stream,
                                                                  std::shared_ptr<Shared> shared,
                                                                  OutcomeSender outcomes);

// Takes the connection's file streams until `stop` is notified, each in a
// task of its own holding a read share of the phone's lock; then stops
// those tasks, waits for them and for the session's disk jobs.
asio::awaitable<void> accept_files(qor_quic::Connection conn, std::shared_ptr<Shared> shared,
                                   OutcomeSender outcomes, qor_async::Notify stop,
                                   qor_async::RwLock phone_lock);

}  // namespace qor_transfer::backup
