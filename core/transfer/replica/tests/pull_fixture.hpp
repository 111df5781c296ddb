#pragma once
// The pulling side against a sender over real QUIC on 127.0.0.1: either a
// real serving handler or a sender scripted by the test, which answers
// each message of the puller with the replies the test gives and keeps
// what it got.

#include <fmt/format.h>

#include <functional>
#include <set>

#include "qor/transfer/replica/compare.hpp"
#include "serve_fixture.hpp"

namespace replica_test {

namespace rx = qor_library::replica;

using Replies = std::function<std::vector<Map>(const Map&)>;

class ScriptedSender {
 public:
  explicit ScriptedSender(SessionPair& pair) : pair_(pair) {}
  ~ScriptedSender() { stop(); }

  // Starts answering on the serving side's session.
  void start(Replies replies) {
    replies_ = std::move(replies);
    session_.emplace(std::move(*pair_.home));
    pair_.home.reset();
    task_ = qor_async::spawn(pair_.ioc.get_executor(), loop());
  }
  void stop() {
    if (task_.valid() && !task_.is_finished()) {
      task_.abort();
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!task_.is_finished() && std::chrono::steady_clock::now() < until) {
        pair_.ioc.run_for(2ms);
      }
    }
  }
  std::vector<Map> got;
  // The sending side's session, for file streams on its connection.
  qor_net::session::Session& session() { return *session_; }

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto m = co_await session_->recv();
      if (!m || !*m) co_return;
      got.push_back(**m);
      for (const auto& r : replies_(**m)) {
        auto sent = co_await session_->send(r);
        if (!sent) co_return;
      }
    }
  }

  SessionPair& pair_;
  Replies replies_;
  std::optional<qor_net::session::Session> session_;
  qor_async::JoinHandle<void> task_;
};

// A sender that answers from its item list as a serving side would, in
// inventories of at most `per_inventory` buckets and pages of at most
// `per_page` items, and counts what it was asked.
struct ListingSender {
  std::vector<ReplicaItem> items;
  std::size_t per_inventory = rm::kMaxBuckets;
  std::size_t per_page = rm::kMaxListItems;
  std::uint64_t listed_ms = 777;

  std::vector<Map> operator()(const Map& m) const {
    const auto type = type_of(m);
    if (type == rm::kind::inventory_request) {
      auto req = *rm::InventoryRequest::from_map(m);
      const auto all = req.level == rm::InventoryRequest::months
                           ? rx::buckets(items, rx::Level::month, req.filter)
                           : rx::buckets(items, rx::Level::year);
      std::vector<Map> out;
      for (std::size_t at = 0; at == 0 || at < all.size(); at += per_inventory) {
        rm::Inventory inv;
        inv.level = req.level;
        const auto end = std::min(all.size(), at + per_inventory);
        inv.buckets.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                           all.begin() + static_cast<std::ptrdiff_t>(end));
        inv.more = end < all.size();
        inv.listed_ms = listed_ms + out.size();
        out.push_back(inv.to_map());
      }
      return out;
    }
    if (type == rm::kind::list_request) {
      auto req = *rm::ListRequest::from_map(m);
      const std::set<BucketKey> keys(req.keys.begin(), req.keys.end());
      std::vector<ReplicaItem> in;
      for (const auto& it : items) {
        if (keys.contains(it.bucket_key())) in.push_back(it);
      }
      std::size_t from = req.cursor ? (*req.cursor)[0] * 256u + (*req.cursor)[1] : 0;
      rm::ListPage page;
      const auto end = std::min(in.size(), from + per_page);
      for (auto i = from; i < end; ++i) {
        auto wire = in[i];
        wire.capture_local.reset();
        page.items.push_back(wire);
      }
      if (end < in.size()) {
        page.cursor =
            rm::Bytes{static_cast<std::uint8_t>(end / 256), static_cast<std::uint8_t>(end % 256)};
      }
      return {page.to_map()};
    }
    return {};
  }
};

inline ReplicaItem item_in(std::uint32_t n, std::uint32_t year, std::uint32_t month) {
  ReplicaItem it;
  it.hash = hash_n(n);
  it.size = 100 + n;
  it.rel_path = fmt::format("P/{}/{:02}/IMG_{}.jpg", year, month, n);
  it.capture_local = fmt::format("{}-{:02}-01T10:00:00.000", year, month);
  return it;
}

}  // namespace replica_test
