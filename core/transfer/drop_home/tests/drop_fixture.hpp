#pragma once
// Drops over real QUIC on 127.0.0.1: a Photo home node of a real family
// (its record made through the record's append path) hands "qor/drop/1"
// connections to the receiver, which stores into a real library in a
// temporary folder. The receiver's waits and the age of drops run on the
// library's manual clock; QUIC and the node run in real time.

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "qor/async/async.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/phone/drop.hpp"
#include "qor/testkit/phone/phone.hpp"
#include "qor/testkit/run_to_end.hpp"
#include "qor/transfer/drop_home/receiver.hpp"
#include "store_fixture.hpp"

namespace drop_test {

using namespace library_test;
using namespace qor_transfer::drop_home;
using namespace std::chrono_literals;
namespace ph = qor_testkit::phone;
namespace qa = qor_async;
using qor_net::testfamily::TestFamily;
using Bytes = std::vector<std::uint8_t>;

inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// The b3sum tool's hash of a file.
inline std::string b3sum(const fs::path& file) {
  const auto r = qor_testkit::run_command("b3sum --no-names '" + file.string() + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

inline std::optional<std::uint8_t> answer(DropAnswer a) { return static_cast<std::uint8_t>(a); }

class DropTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    qa::configure_blocking_pool(ioc, 4);
  }

  void TearDown() override {
    sending.clear();
    if (phone) phone->close();
    if (home) {
      run([&]() -> qa::asio::awaitable<void> { (void)co_await home->shutdown_within(10s); });
    }
    ioc.restart();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ioc.stopped() && std::chrono::steady_clock::now() < until) ioc.run_one_for(20ms);
    StoreTest::TearDown();
  }

  DropObserver observer() {
    return std::make_shared<const std::function<void(const DropEvent&)>>(
        [this](const DropEvent& e) {
          std::lock_guard lock(events_mu);
          events.push_back(e);
        });
  }
  std::vector<DropEvent> events_now() {
    std::lock_guard lock(events_mu);
    return events;
  }

  // The Photo home's node with the receiver, and the phone's endpoint.
  void start_home() {
    run([&]() -> qa::asio::awaitable<void> {
      auto c = qor_net::node::NetConfig::computer(1, "Photo home");
      c.ipv4 = {127, 0, 0, 1};
      c.port = 0;
      c.ipv6 = false;
      auto system = qor_clock::SystemClock::shared();
      auto h = co_await qor_net::node::Node::start_with(
          c, {}, fam.home_keys, qor_net::shared::SharedRecord{fam.record_for(home_id)}, system);
      EXPECT_TRUE(h.has_value());
      if (!h) co_return;
      home.emplace(*h);
      receiver.emplace(DropReceiver::make(*lib, clock, fam.home_keys).with_observer(observer()));
      home->set_drop_handler(std::make_shared<DropReceiver>(*receiver));
    });
    ASSERT_TRUE(home.has_value());
    qor_quic::SecretKey key{};
    key.fill(0x77);
    phone.emplace(
        ph::Phone::make(ioc.get_executor(), key, qor_clock::SystemClock::shared()).value());
  }

  ph::DropRecipientKey home_recipient() const {
    return {qor_crypto::ids::PublicKey(fam.home_keys->public_key()),
            fam.home_keys->x25519_public()};
  }

  // A drop of the plaintext signed by `signer`, for `to` (the Photo home).
  ph::SealedDrop sealed(const Bytes& plain, const qor_crypto::sign::SigningKey* signer = nullptr,
                        std::optional<DeviceId> to = std::nullopt,
                        std::optional<std::uint64_t> created = std::nullopt,
                        std::optional<qor_transfer::msg::ManifestItem> item = std::nullopt) {
    ph::DropSealer sealer(signer ? *signer : fam.phone, fam.genesis->family(), {home_recipient()});
    return ph::seal_drop(sealer, to.value_or(home_id), plain, item.value_or(ph::drop_item(plain)),
                         created.value_or(clock->wall_ms()));
  }

  // Dials and sends the drop in a task of its own.
  qa::JoinHandle<std::optional<std::uint8_t>> send(ph::SealedDrop drop,
                                                   ph::DropFaults faults = {}) {
    auto body = [](ph::Phone* p, DeviceId to, std::vector<qor_quic::SocketAddr> addrs,
                   ph::SealedDrop d,
                   ph::DropFaults f) -> qa::asio::awaitable<std::optional<std::uint8_t>> {
      auto conn = co_await p->dial(to, std::move(addrs), std::string(ph::kDropAlpn));
      if (!conn) co_return std::nullopt;
      auto sent = co_await ph::send_drop(*conn, std::move(d), std::move(f));
      conn->close(0, "");
      if (!sent) co_return std::nullopt;
      co_return sent->answer;
    };
    return qa::spawn(ioc.get_executor(),
                     body(&*phone, home_id, addrs(), std::move(drop), std::move(faults)));
  }

  // Sends the drop and waits for the phone to end.
  std::optional<std::uint8_t> drop(ph::SealedDrop d, ph::DropFaults faults = {}) {
    std::optional<std::uint8_t> got;
    run([&]() -> qa::asio::awaitable<void> {
      auto h = send(std::move(d), std::move(faults));
      auto r = co_await h.join();
      if (r) got = *r;
    });
    return got;
  }

  std::vector<qor_quic::SocketAddr> addrs() const { return home->bound_addrs(); }

  template <class F>
  void run(F&& body) {
    const auto end = qor_testkit::run_to_end(ioc, std::forward<F>(body)());
    ASSERT_TRUE(end.done) << "the test did not finish in time";
    if (end.failure) std::rethrow_exception(end.failure);
  }

  static qa::asio::awaitable<void> pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  template <class P>
  static qa::asio::awaitable<bool> eventually(P pred) {
    for (int i = 0; i < 5000 && !pred(); ++i) co_await pause(2ms);
    co_return pred();
  }
  // Moves the manual clock on in steps until `pred` holds (at most `most`).
  template <class P>
  qa::asio::awaitable<bool> advance_until(P pred, std::chrono::milliseconds step,
                                          std::chrono::milliseconds most) {
    for (auto moved = 0ms; !pred() && moved < most; moved += step) {
      co_await pause(5ms);
      clock->advance(step);
    }
    co_return co_await eventually(pred);
  }

  // The library's file of the photo, when it has one.
  std::optional<fs::path> stored_file(const Hash32& h) {
    auto rows = files(h);
    if (rows.empty()) return std::nullopt;
    return library / rows.front().rel_path;
  }
  bool no_part_files() { return no_files_below(paths.incoming); }

  boost::asio::io_context ioc;
  TestFamily fam;
  DeviceId home_id = TestFamily::id(fam.home);
  std::optional<qor_net::node::Node> home;
  std::optional<DropReceiver> receiver;
  std::optional<ph::Phone> phone;
  std::mutex events_mu;
  std::vector<DropEvent> events;
  std::vector<qa::JoinHandle<std::optional<std::uint8_t>>> sending;
};

}  // namespace drop_test
