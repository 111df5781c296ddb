#pragma once
// What a backup session tells the phone about each file, and how it pairs
// a file's body (from its stream) with its file_done (from the control
// stream): whichever comes first waits in the pending table for the other.
// Also the waits before a page is answered and before the session's summary
// goes out, so that the phone hears of every file it is owed.
//
//   if (auto o = co_await complete_done(shared, done)) {
//     report.count(*o);
//     co_await deliver(*o, session, *clock, carrying);
//   }

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "qor/async/async.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/net/session/session.hpp"
#include "qor/transfer/backup/outcome.hpp"
#include "qor/transfer/backup/pairing.hpp"
#include "qor/transfer/backup/report.hpp"
#include "qor/transfer/backup/state.hpp"
#include "qor/transfer/msg/backup.hpp"

namespace qor_transfer::backup {

using OutcomeReceiver = qor_async::mpsc::Receiver<FileOutcome>;

// The longest a page's answer waits for the receptions of its items.
inline constexpr std::chrono::seconds kSettleRunning{10};
// The end of a session waits for owed files in ticks of this length, at
// most kOwedTicks of them, and gives up after kQuietTicks without news.
inline constexpr std::chrono::milliseconds kOwedTick{100};
inline constexpr std::uint64_t kOwedTicks = 200;
inline constexpr std::uint64_t kQuietTicks = 20;

// Sends the outcome's notice (nothing for a quiet one). An error means the
// control stream is gone.
asio::awaitable<std::expected<void, qor_net::error::NetError>> deliver(
    const FileOutcome& outcome, qor_net::session::Session& session, const qor_clock::Clock& clock,
    bool carrying);

// A refused file's file_done already waiting is forgotten: nothing is owed
// for it any more.
asio::awaitable<void> forget_done_of_failed(Shared& shared, const FileOutcome& outcome);

// The refusal the receiver recorded for this file before its file_done
// came, taken out of the table; nothing otherwise.
asio::awaitable<std::optional<FileOutcome>> refused_before(Shared& shared,
                                                           const msg::FileDone& done);

// A file_done of an original or preview: the file's outcome when its body
// was waiting, else nothing (the file_done now waits for the body, or it
// was a second one and is only logged).
asio::awaitable<std::optional<FileOutcome>> complete_done(std::shared_ptr<Shared> shared,
                                                          const msg::FileDone& done);

// Checks and places a whole part on the blocking pool. A part taken
// elsewhere meanwhile, or disk work that did not finish, is an io_error to
// try later.
asio::awaitable<FileOutcome> finalize_on_disk(std::shared_ptr<Shared> shared,
                                              std::shared_ptr<PartInHand> part,
                                              std::optional<Hash32> header_hash,
                                              msg::FileDone done);

// Waits, at most kSettleRunning in all, until no original of these items
// is being received.
asio::awaitable<void> settle_running(Shared& shared, std::span<const std::string> item_ids);

// At the session's end: delivers outcomes while file_dones wait for their
// bytes or parts are being finished, then whatever outcome is queued. False
// when a notice could not be sent.
asio::awaitable<bool> settle_owed(Shared& shared, OutcomeReceiver& outcomes, SessionReport& report,
                                  qor_net::session::Session& session);

}  // namespace qor_transfer::backup
