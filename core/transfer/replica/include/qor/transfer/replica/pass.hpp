#pragma once
// One pull pass over an admitted replica session: this computer names what
// it wants, compares its own items with the sender's month by month, works
// out what it lacks and receives it. A Mirror computer first follows the
// sender's moves and replacements, within its mass-change guard.
//
//   auto r = co_await pull_with(std::move(session), options, library, clock, progress);
//   if (!r) log(r.error().message());
//   else if (r->complete) ...   // a Mirror records its status only then

#include <expected>

#include "qor/transfer/replica/files.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_transfer::replica {

// The pass with `start` as the request. A relayed first copy and a stop
// by the mass-change guard end it early with a report (flag set, not
// complete); every other early end is the error. Takes the session over.
asio::awaitable<std::expected<PullReport, PullError>> run_pull(Session session, PullOptions options,
                                                               replica_msg::ReplicaStart start,
                                                               Library library,
                                                               qor_clock::SharedClock clock,
                                                               Progress progress);

// A whole copy (scope 1), a first copy when the options hold a Mirror
// that has none recorded yet.
asio::awaitable<std::expected<PullReport, PullError>> pull_with(Session session,
                                                                PullOptions options,
                                                                Library library,
                                                                qor_clock::SharedClock clock,
                                                                Progress progress);

// The Photo home takes the photos a travel carrier brings (scope 2): each
// is stored as its phone's, under the person `phone_hook` names for that
// phone, and the carrier may then let its copy go.
asio::awaitable<std::expected<PullReport, PullError>> pull_carry(Session session, Library library,
                                                                 qor_clock::SharedClock clock,
                                                                 PhoneHook phone_hook,
                                                                 Progress progress);

}  // namespace qor_transfer::replica
