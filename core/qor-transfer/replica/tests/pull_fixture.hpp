#pragma once
// The pulling side against a sender over real QUIC on 127.0.0.1: either a
// real serving handler or a sender scripted by the test, which answers
// each message of the puller with the replies the test gives and keeps
// what it got.

#include <fmt/format.h>

#include <functional>

#include "qor/transfer/replica/compare.hpp"
#include "serve_fixture.hpp"

namespace replica_test {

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

inline ReplicaItem item_in(std::uint32_t n, std::uint32_t year, std::uint32_t month) {
  ReplicaItem it;
  it.hash = hash_n(n);
  it.size = 100 + n;
  it.rel_path = fmt::format("P/{}/{:02}/IMG_{}.jpg", year, month, n);
  it.capture_local = fmt::format("{}-{:02}-01T10:00:00.000", year, month);
  return it;
}

}  // namespace replica_test
