#pragma once
// The receiving side of a whole-record copy, for a device that has no
// record yet: the sender's Summary, one Want of every log from its first
// entry, and the Entries collected until every log is complete, within a
// cap on the bytes held.
//
// Log lines go to the target "qor_net::recordsync".

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/net/msg/record.hpp"
#include "qor/net/recordsync/port.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::recordsync {

// The most entry bytes one copy may hold, counted as they arrive.
inline constexpr std::uint64_t kCopyCap = 268'435'456;
// How long the copy waits for each message.
inline constexpr std::chrono::seconds kCopyMessageWait{30};

// Each author's entry bytes in the order they arrived.
using CopiedEntries = std::map<DeviceId, std::vector<qor_cbor::Bytes>>;

// What a whole-record copy brought: the sender's Summary and its entries.
struct Copied {
  msg::Summary summary;
  CopiedEntries entries;
};

// Waits for the sender's Summary (messages before it are ignored), asks
// for every log it counts entries of, and collects the Entries until each
// log's last batch came. Fails on a fatal Error or Bye from the sender, a
// silence of 30 s, the stream's end, or more than kCopyCap entry bytes.
qor_async::asio::awaitable<std::expected<Copied, NetError>> take_everything(MessagePort& port);

}  // namespace qor_net::recordsync
