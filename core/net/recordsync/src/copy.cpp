// The whole-record copy. The sender is trusted with nothing here: what it
// sends is only collected and counted; the checks come when the copy is
// turned into a record.

#include "qor/net/recordsync/copy.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "log_target.hpp"
#include "qor/applog/event.hpp"

namespace qor_net::recordsync {

namespace asio = qor_async::asio;

namespace {

void ignored(std::string_view line, const DeviceId& peer) {
  qor_applog::info(kTarget, line, {qor_applog::text("peer", peer.short_text())});
}

// A fatal Error or a Bye ends the copy; none for every other message.
std::optional<NetError> ending(const msg::RecordMsg& m) {
  if (const auto* e = std::get_if<msg::ErrorMsg>(&m.msg); e && e->fatal) {
    return NetError::refused(*e);
  }
  if (const auto* bye = std::get_if<msg::Bye>(&m.msg)) return NetError::peer_closed(bye->code);
  return std::nullopt;
}

NetError ended_early() {
  return NetError::unexpected("the record stream ended before the copy was whole");
}

}  // namespace

asio::awaitable<std::expected<Copied, NetError>> take_everything(MessagePort& port) {
  const DeviceId peer = port.peer();

  // The Summary phase.
  std::optional<msg::Summary> summary;
  while (!summary) {
    auto got = co_await port.recv_within(kCopyMessageWait, "summary");
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return std::unexpected(ended_early());
    auto decoded = msg::RecordMsg::decode(**got);
    if (decoded) {
      if (auto end = ending(*decoded)) co_return std::unexpected(std::move(*end));
      if (auto* s = std::get_if<msg::Summary>(&decoded->msg)) {
        summary = std::move(*s);
        break;
      }
    }
    ignored("a message before the summary ignored", peer);
  }

  Copied out{std::move(*summary), {}};
  std::set<DeviceId> wanted;
  msg::Want want;
  for (const auto& line : out.summary.logs) {
    if (line.count > 0 && wanted.insert(line.log).second) {
      want.ranges.push_back(msg::WantRange{line.log, 1, std::nullopt});
    }
  }
  if (wanted.empty()) co_return out;
  // The Summary lists logs in its own order; the Want in the order of ids.
  std::ranges::sort(want.ranges, {}, &msg::WantRange::log);
  if (auto sent = co_await port.send(want.to_map()); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }

  // The copy phase.
  std::uint64_t total = 0;
  for (;;) {
    auto got = co_await port.recv_within(kCopyMessageWait, "entries");
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return std::unexpected(ended_early());
    auto decoded = msg::RecordMsg::decode(**got);
    if (decoded) {
      if (auto end = ending(*decoded)) co_return std::unexpected(std::move(*end));
      auto* entries = std::get_if<msg::Entries>(&decoded->msg);
      if (entries && wanted.contains(entries->log)) {
        for (const auto& e : entries->entries) {
          total += e.size();
          if (total > kCopyCap) {
            co_return std::unexpected(NetError::unexpected("the record copy is too large"));
          }
        }
        if (!entries->more) wanted.erase(entries->log);
        auto& list = out.entries[entries->log];
        for (auto& e : entries->entries) list.push_back(std::move(e));
        if (wanted.empty()) co_return out;
        continue;
      }
    }
    ignored("a message during the copy ignored", peer);
  }
}

}  // namespace qor_net::recordsync
