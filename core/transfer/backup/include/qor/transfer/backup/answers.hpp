#pragma once
// The answer to every item a phone offers (a manifest page) or reports the
// hash of (a hash report), and which phone previews those answers ask for.
// Each runs the library's decision and blocks: call them on the blocking
// pool.
//
//   auto answers = decide_page(shared, page.items);     // one per item, in order
//   Map reply = msg::ManifestAnswer{page.page, answers}.to_map();

#include <cstdint>
#include <optional>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/files/error.hpp"
#include "qor/library/core/store.hpp"
#include "qor/quic/stream.hpp"
#include "qor/transfer/backup/outcome.hpp"
#include "qor/transfer/backup/state.hpp"
#include "qor/transfer/msg/backup.hpp"

namespace qor_transfer::backup {

// The answer for one item. A library that cannot answer is told to the
// phone as "no room", the one refusal phones know; the error itself is
// handed to `failure` when given.
msg::AnswerItem answer_for(Shared& shared, const std::string& item_id, const ItemInfo& item,
                           const qor_library::core::Offer& offer,
                           std::optional<IndexError>* failure = nullptr);

// One answer per item, in page order; each item's facts are kept for the
// rest of the session (a later item of the same id replaces them). A
// failing library is logged once per page.
std::vector<msg::AnswerItem> decide_page(Shared& shared,
                                         const std::vector<msg::ManifestItem>& items);
// One answer per reported item, in report order, with the facts of the
// item's offer when this session saw one.
std::vector<msg::AnswerItem> decide_hashes(Shared& shared, const msg::HashReport& report);

// Milliseconds from `since` to now; 0 for an instant still to come.
std::uint64_t receive_ms(const qor_clock::Clock& clock, qor_clock::MonoTime since);

// A file stream whose part cannot be written: the stream is stopped with
// io_error and the file refused with retry advice 2.
FileOutcome cannot_write(qor_quic::RecvStream& stream, const msg::FileHeader& header);

}  // namespace qor_transfer::backup
