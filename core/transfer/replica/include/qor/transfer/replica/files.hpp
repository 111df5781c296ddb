#pragma once
// The file pass, the last phase of every pull: the parts this computer
// wants are asked in need lists, the file streams the serving side opens
// are received (at most 8 at once), every stored part is reported back at
// once, and the pass ends with pass_end. A complete pass on a Mirror
// empties its trash of expired files.
//
//   auto report = co_await run_files(std::move(session), options, wanted, report,
//                                     library, clock, plans, progress, listing_ms);

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "qor/async/mpsc.hpp"
#include "qor/transfer/replica/compare.hpp"
#include "qor/transfer/replica/pull.hpp"
#include "qor/transfer/replica/receive.hpp"

namespace qor_transfer::replica {

// Receptions of one pass writing at once.
inline constexpr std::size_t kReceptions = 8;
// A pass ends when nothing arrived for this long.
inline constexpr std::chrono::seconds kPassSilence{180};

using Progress = std::shared_ptr<const std::function<void(const PullReport&)>>;

// The pass. Each (hash, part kind) is asked once however often `wanted`
// names it, and the kept wants of one photo keep every destination: a
// photo kept for two albums gets both copies and the pass can complete.
// Takes the session over.
asio::awaitable<std::expected<PullReport, PullError>> run_files(
    Session session, PullOptions options, std::vector<WantedPart> wanted, PullReport report,
    Library library, qor_clock::SharedClock clock, std::map<Hash32, ReplacePlan> replace_plans,
    Progress progress, std::uint64_t listing_ms);

// Accepts the file streams on `conn` and receives each, at most 8 at once,
// sending every verdict on `out`; ends when the connection yields no more
// streams and its receptions have ended.
asio::awaitable<void> accept_files(qor_quic::Connection conn, std::shared_ptr<const RecvCtx> ctx,
                                   qor_async::mpsc::Sender<Received> out);

}  // namespace qor_transfer::replica
