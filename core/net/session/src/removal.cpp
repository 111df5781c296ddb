/*
 * Acts on device removals from two sides: it stores a removal of this device that a peer sends,
 * and it closes connections to peers the record no longer accepts. A received message passes
 * through look, take and take_entry, and reaches the record only after its type, target, signature
 * and author have been checked. For peers, close_on_removal checks once and then leaves a task
 * that checks again whenever the record reports news.
 */
#include "qor/net/session/removal.hpp"

#include <algorithm>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/net/session/admission.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/entry.hpp"

namespace qor_net::session {

namespace asio = qor_async::asio;

namespace {

void dropped(std::string_view why, const DeviceId& peer) {
  qor_applog::info(kTarget, why, {qor_applog::text("peer", peer.short_text())});
}

}  // namespace

// A node that does not announce gets no sink, so its sessions skip the handling of received
// removals.
std::optional<RemovalSink> RemovalSink::of(const node::NodeCtx& ctx) {
  if (!ctx.config.announce) return std::nullopt;
  return RemovalSink(ctx.record, ctx.device, ctx.clock);
}

bool RemovalSink::removed() const {
  return record_.read([&](const FamilyRecord& r) { return r.state().removal(own_).has_value(); });
}

// Returns whether the record shows this device as removed after the call, not whether this entry
// was new. A device already removed answers true without decoding the bytes.
bool RemovalSink::take_entry(const DeviceId& peer, std::span<const std::uint8_t> bytes) const {
  if (removed()) return true;
  const auto entry = qor_record::entry::Entry::decode(bytes);
  if (!entry) {
    dropped("a removal that is no entry was dropped", peer);
    return false;
  }
  const auto device = entry->body().get_fixed<32>(qor_cbor::Value(0u));
  // The missing-device test stands before the dereference, so a body without a 32-byte value under
  // key 0 is dropped here.
  if (entry->type() != qor_record::body::code::kDeviceRemoved || !device ||
      DeviceId{*device} != own_) {
    dropped("a removal of another device was dropped", peer);
    return false;
  }
  if (!entry->signature_valid()) {
    dropped("a removal with a wrong signature was dropped", peer);
    return false;
  }
  // The right to remove comes from this device's own record: the author must be the root key or
  // one of the photo homes. The peer that delivered the entry plays no part in it.
  const bool may_remove = record_.read([&](const FamilyRecord& r) {
    const auto& state = r.state();
    const auto root = state.root();
    const auto homes = state.photo_homes();
    return (root && *root == entry->author().bytes) ||
           std::find(homes.begin(), homes.end(), entry->author()) != homes.end();
  });
  if (!may_remove) {
    dropped("a removal by a key that may not remove devices was dropped", peer);
    return false;
  }
  const std::vector<std::span<const std::uint8_t>> one{bytes};
  const auto report = record_.receive(entry->author(), one, peer, clock_->wall_ms());
  // Read back from the record, since storing an entry and having it take effect are separate
  // results.
  const bool now_removed = removed();
  qor_applog::info(
      kTarget, "a peer sent this device's removal",
      {qor_applog::text("peer", peer.short_text()), qor_applog::num("stored", report.stored.size()),
       qor_applog::flag("removed", now_removed)});
  return now_removed;
}

// Key 6 of the details must hold the entry as bytes, the same place where send_removed puts it. An
// Error without it changes nothing.
bool RemovalSink::take(const DeviceId& peer, const msg::ErrorMsg& error) const {
  if (error.code != codes::ErrorCode::device_removed) return false;
  if (removed()) return true;
  if (!error.details) return false;
  const auto* bytes = error.details->get_u(6);
  const auto* raw = bytes != nullptr ? bytes->as_bytes() : nullptr;
  if (raw == nullptr) return false;
  return take_entry(peer, *raw);
}

// Safe to call with any message type: whatever is not a readable Error is passed over, and the
// result of take is dropped because the caller goes on either way.
void RemovalSink::look(const DeviceId& peer, const qor_cbor::Map& message) const {
  const auto type = msg::message_type(message);
  if (!type || *type != msg::ErrorMsg::type) return;
  const auto error = msg::ErrorMsg::from_map(message);
  if (error) (void)take(peer, *error);
}

void close_for(const qor_quic::Connection& conn, const DeviceId& peer, codes::ErrorCode code) {
  auto c = conn;
  c.close(close_code(code.code()), code.name());
  if (code == codes::ErrorCode::device_removed) {
    qor_applog::info(kTarget, "the peer was removed: connection closed",
                     {qor_applog::text("peer", peer.short_text())});
    return;
  }
  qor_applog::info(
      kTarget,
      "the record no longer lists the peer as a member or vouches for its "
      "certificate chain: connection closed",
      {qor_applog::text("peer", peer.short_text()), qor_applog::display("code", code.name())});
}

namespace {

asio::awaitable<void> removal_watch(shared::SharedRecord record,
                                    qor_async::broadcast::Receiver<shared::NewEntriesItem> news,
                                    qor_quic::WeakConnection conn, DeviceId peer,
                                    std::optional<CertChain> chain) {
  for (;;) {
    auto r = co_await qor_async::select(conn.closed(), news.recv());
    if (r.index() == 0) co_return;
    const auto& item = std::get<1>(r);
    // Only a closed channel ends the watch. Another receive error may mean missed news, so it
    // leads to a fresh check just as an item does.
    if (!item && item.error().kind() == qor_async::Error::Kind::closed) co_return;
    if (const auto code = peer_gone(record, peer, chain)) {
      if (auto live = conn.upgrade()) close_for(*live, peer, *code);
      co_return;
    }
  }
}

}  // namespace

// A peer that is already gone is closed here and no task starts. Otherwise the task holds the
// connection weakly and ends with it.
void close_on_removal(const asio::any_io_executor& ex, const shared::SharedRecord& record,
                      const qor_quic::Connection& conn, const DeviceId& peer,
                      std::optional<CertChain> chain) {
  auto news = record.subscribe();  // before the check: nothing stored later is missed
  if (const auto code = peer_gone(record, peer, chain)) {
    close_for(conn, peer, *code);
    return;
  }
  qor_async::spawn(ex, removal_watch(record, std::move(news), conn.weak(), peer, std::move(chain)))
      .detach();
}

}  // namespace qor_net::session
