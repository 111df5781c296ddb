#pragma once
// A real library in a temporary folder receiving replica file streams from
// a sender on 127.0.0.1 that the test drives: the streams' heads and
// bodies, the parts asked, the part files and the free space.

#include <atomic>

#include "pull_fixture.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/command.hpp"
#include "qor/transfer/replica/receive.hpp"
#include "store_fixture.hpp"

namespace replica_test {

namespace guard = qor_library::diskguard;

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// Free space the test sets while a body arrives.
class SettableSpace final : public guard::SpaceSource {
 public:
  std::atomic<std::uint64_t> free{1ull << 41};
  std::string debug() const override { return "SettableSpace"; }
  std::expected<guard::Space, std::error_code> space(const fs::path&) const override {
    return guard::Space{1ull << 42, free.load()};
  }
};

// A JPEG padded to `size` bytes (readers stop at its end marker).
inline std::string photo_bytes(std::uint32_t seed, std::size_t size = 0) {
  std::string b = library_test::jpeg_bytes(seed, 48);
  for (std::size_t i = b.size(); i < size; ++i)
    b.push_back(static_cast<char>((i * 31 + seed) & 0xff));
  return b;
}

class ReceiveTest : public library_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    reopen_with_space();
    pair.connect(kMirrorCode);
    peer = pair.home_ep->id();
  }
  void TearDown() override {
    for (auto& s : senders) {
      if (!s.is_finished()) s.abort();
    }
    pair.pump(100ms);
  }
  void reopen_with_space() {
    lib.reset();
    auto c = config();
    c.space = space;
    auto opened = open(c);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
  }

  std::shared_ptr<RecvCtx> ctx() {
    auto c = std::make_shared<RecvCtx>(RecvCtx{.mirror = nullptr,
                                               .library = *lib,
                                               .clock = clock,
                                               .wanted = wanted,
                                               .replace_plans = nullptr,
                                               .kept = nullptr,
                                               .peer = peer,
                                               .phone_hook = nullptr,
                                               .viewer = viewer});
    return c;
  }
  ReplicaItem want(const std::string& bytes, std::uint64_t kind = part_kind::original,
                   std::string rel = "Anna/Phone/2024/05/IMG_1.jpg") {
    ReplicaItem it;
    it.hash = qor_record::crypto::blake3_256(bytes);
    it.size = bytes.size();
    it.rel_path = std::move(rel);
    it.capture_ms = 1'714'557'600'000;
    std::lock_guard l(wanted->mu);
    wanted->parts[{it.hash, kind}] = it;
    return it;
  }
  static rm::FileHeader header(const ReplicaItem& it, std::uint64_t kind, std::uint64_t offset,
                               std::uint64_t size) {
    return rm::FileHeader{it.hash, kind, offset, size, it.rel_path};
  }

  // Sends one stream: the head bytes (a whole frame), then the pieces that
  // arrive on the returned sender; ended once that sender is gone. Gives
  // the receiver's stop code, if it stopped the stream.
  std::pair<std::size_t, qor_async::mpsc::Sender<std::string>> open_raw(qor_cbor::Bytes head) {
    auto [tx, rx] = qor_async::mpsc::channel<std::string>(64);
    qor_quic::Connection conn = pair.home->connection();
    senders.push_back(qor_async::spawn(
        pair.ioc.get_executor(),
        [](qor_quic::Connection c, qor_cbor::Bytes head, qor_async::mpsc::Receiver<std::string> rx)
            -> asio::awaitable<std::optional<std::uint64_t>> {
          auto opening = c.open_uni();
          auto s = co_await std::move(opening);
          if (!s) co_return std::nullopt;
          auto w1 = s->write_all(head);
          (void)co_await std::move(w1);
          for (;;) {
            auto piece = co_await rx.recv();
            if (!piece) break;
            auto w = s->write_all(
                std::span(reinterpret_cast<const std::uint8_t*>(piece->data()), piece->size()));
            if (!co_await std::move(w)) break;
          }
          (void)s->finish();
          auto st = s->stopped();
          auto stopped = co_await std::move(st);
          if (!stopped) co_return std::nullopt;
          co_return *stopped;
        }(conn, std::move(head), std::move(rx))));
    return {senders.size() - 1, std::move(tx)};
  }
  std::size_t send_raw(qor_cbor::Bytes head, std::string body) {
    auto [i, tx] = open_raw(std::move(head));
    (void)tx.try_send(std::move(body));
    return i;
  }
  std::size_t send(const rm::FileHeader& h, std::string body) {
    return send_raw(*qor_net::frame::encode_frame(h.to_map()), std::move(body));
  }
  std::optional<Received> receive(std::shared_ptr<RecvCtx> c = nullptr) {
    if (!c) c = ctx();
    return pair.run([&]() -> asio::awaitable<std::optional<Received>> {
      auto s = co_await pair.pconn->accept_uni();
      if (!s) throw std::runtime_error("no stream");
      auto op = receive_file(std::move(*s), c);
      co_return co_await std::move(op);
    }());
  }
  // The receiver's stop code for sender `i`, once it is known.
  std::optional<std::uint64_t> stop_code(std::size_t i) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!senders[i].is_finished() && std::chrono::steady_clock::now() < until) pair.pump(5ms);
    if (!senders[i].is_finished()) return std::nullopt;
    auto r = senders[i].wait_blocking();
    return r ? *r : std::nullopt;
  }
  fs::path part_file(const ReplicaItem& it, std::uint64_t kind) {
    return lib->incoming().paths(peer, part_meta(peer, kind, it, it.size, 0).transfer).first;
  }
  std::uint64_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
  }
  // Leaves `bytes` in the part file of the original, as an earlier pass would.
  void earlier_part(const ReplicaItem& it, std::string_view bytes) {
    auto t = lib->incoming().begin(peer, part_meta(peer, part_kind::original, it, it.size, 1), 1);
    ASSERT_TRUE(t) << t.error().debug();
    ASSERT_TRUE(t->write(bytes));
  }
  std::string b3sum(const fs::path& p) {
    // The paths are the test's own temporary folder's.
    auto r = qor_testkit::run_command("b3sum --no-names '" + p.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
  }

  std::shared_ptr<SettableSpace> space = std::make_shared<SettableSpace>();
  SessionPair pair{qor_clock::ManualClock::shared()};
  DeviceId peer;
  std::shared_ptr<WantedMap> wanted = std::make_shared<WantedMap>();
  bool viewer = false;
  std::vector<qor_async::JoinHandle<std::optional<std::uint64_t>>> senders;
};

}  // namespace replica_test
