// The relay's TLS links on loopback: a server and a client of our own, and
// OpenSSL's s_client as an outside client, with certificates made by
// `openssl req` for this run.

#include "qor/relay/tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cctype>

#include "qor/async/runtime.hpp"
#include "qor/testkit/certificate.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/hex.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class RelayTls : public ::testing::Test {
 protected:
  // The serving task goes before the acceptor it waits on.
  ~RelayTls() override { rt.shutdown(std::chrono::seconds(5)); }

  void SetUp() override {
    if (!qor_testkit::have_tool("/usr/bin/openssl")) GTEST_SKIP() << "no openssl on this machine";
    // A self-signed certificate for localhost and 127.0.0.1, and one that
    // nothing trusts.
    for (const char* name : {"server", "stranger"}) {
      const auto failed = qor_testkit::make_certificate(dir.path(), name, "DNS:localhost,IP:127.0.0.1");
      ASSERT_EQ(failed, "");
    }
    auto id = ServerIdentity::load(pem("server"), dir.path() / "server.key");
    ASSERT_TRUE(id) << id.error().message;
    identity = *id;
  }

  std::filesystem::path pem(const char* name) const { return dir.path() / (std::string(name) + ".pem"); }

  // Listens on 127.0.0.1, port 0; each connection is handshaken and its
  // bytes echoed until it ends. The last accept's result is kept.
  std::uint16_t serve() {
    acceptor.emplace(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor->local_endpoint().port();
    rt.spawn(serve_loop()).detach();
    return port;
  }

  // (Coroutines here take what they use as parameters, never as a lambda's
  // captures: the lambda is gone once the coroutine first waits.)
  asio::awaitable<void> serve_loop() {
        for (;;) {
          auto socket = co_await acceptor->async_accept(asio::use_awaitable);
          auto stream = co_await TlsStream::accept(std::move(socket), identity);
          {
            std::lock_guard lock(mu);
            accepted = stream ? std::string("ok") : stream.error().message;
            if (stream) server_exporter = stream.value()->exporter().value_or(Exporter{});
          }
          if (!stream) continue;
          std::vector<std::uint8_t> buf(64 * 1024);
          for (;;) {
            auto n = co_await (*stream)->read_some(buf);
            if (!n || *n == 0) break;
            if (!co_await (*stream)->write_all(std::span(buf.data(), *n))) break;
          }
          (*stream)->close();
        }
  }

  static asio::awaitable<std::expected<std::unique_ptr<TlsStream>, TlsError>> connect_to(
      std::uint16_t port, std::shared_ptr<const ClientTrust> trust, std::string host) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  asio::use_awaitable);
    co_return co_await TlsStream::connect(std::move(socket), std::move(trust), std::move(host));
  }

  std::expected<std::unique_ptr<TlsStream>, TlsError> dial(
      std::uint16_t port, const std::optional<std::filesystem::path>& anchors, std::string host) {
    auto trust = ClientTrust::load(anchors);
    if (!trust) return std::unexpected(trust.error());
    auto r = rt.block_on(connect_to(port, *trust, std::move(host)));
    if (!r) return std::unexpected(TlsError{"the task failed"});
    return std::move(*r);
  }

  std::string last_accept() {
    std::lock_guard lock(mu);
    return accepted;
  }

  qor_testkit::TempDir dir;
  // One worker: a stream stays on one thread.
  qor_async::Runtime rt{{.workers = 1}};
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<const ServerIdentity> identity;
  std::mutex mu;
  std::string accepted;
  Exporter server_exporter{};
};

asio::awaitable<bool> write(TlsStream* stream, const std::vector<std::uint8_t>* bytes) {
  co_return (co_await stream->write_all(*bytes)).has_value();
}

// Writes `sent` while it reads the echo back, as a link does both at once.
asio::awaitable<std::vector<std::uint8_t>> echo(TlsStream* stream, std::vector<std::uint8_t> sent) {
  std::vector<std::uint8_t> got;
  auto writing = qor_async::spawn(co_await asio::this_coro::executor, write(stream, &sent));
  std::vector<std::uint8_t> buf(10'000);
  while (got.size() < sent.size()) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  (void)co_await writing.join();
  co_return got;
}

asio::awaitable<void> close(TlsStream* stream) {
  stream->close();
  co_return;
}

TEST_F(RelayTls, BytesGoBothWaysAndBothSidesShareTheExporter) {
  const auto port = serve();
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto client = dial(port, pem("server"), host);
    ASSERT_TRUE(client) << host << ": " << client.error().message;
    std::vector<std::uint8_t> sent(1 << 20);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    auto back = rt.block_on(echo(client->get(), sent));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == sent) << host;
    const auto mine = (*client)->exporter();
    ASSERT_TRUE(mine);
    EXPECT_TRUE(qor_testkit::eventually([&] { return last_accept() == "ok"; }));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(*mine, server_exporter) << host;
    }
    (void)rt.block_on(close(client->get()));
  }
}

TEST_F(RelayTls, AServerNotTrustedOrNotOfTheHostIsRefused) {
  const auto port = serve();
  const struct {
    std::optional<std::filesystem::path> anchors;
    std::string host;
  } cases[] = {
      {std::nullopt, "localhost"},           // self-signed: not in the system's store
      {pem("stranger"), "localhost"},        // another anchor
      {pem("server"), "relay.example.org"},  // trusted, but not that host's
      {pem("server"), "127.0.0.2"},
  };
  for (const auto& c : cases) {
    auto client = dial(port, c.anchors, c.host);
    ASSERT_FALSE(client) << c.host;
    EXPECT_NE(client.error().message.find("the TLS handshake failed"), std::string::npos)
        << client.error().message;
  }
}

TEST_F(RelayTls, OpenSslSeesTls13AndOurProtocolAndNoOtherIsTaken) {
  const auto port = serve();
  const auto s_client = [&](const std::string& options) {
    const auto r = qor_testkit::run_command(fmt::format(
        "echo | openssl s_client -connect 127.0.0.1:{} -CAfile '{}' {} 2>&1", port,
        pem("server").string(), options));
    return r.out + r.err;
  };
  const auto ours = s_client(
      "-alpn qor-relay/1 -verify_return_error -keymatexport EXPORTER-qor-relay/1 "
      "-keymatexportlen 32");
  EXPECT_NE(ours.find("New, TLSv1.3, Cipher is"), std::string::npos) << ours;
  EXPECT_NE(ours.find("ALPN protocol: qor-relay/1"), std::string::npos) << ours;
  EXPECT_NE(ours.find("Verify return code: 0 (ok)"), std::string::npos) << ours;
  EXPECT_TRUE(qor_testkit::eventually([&] { return last_accept() == "ok"; }));
  // OpenSSL's exporter for the session is the server's: a phone's proof
  // signs the same 32 bytes.
  {
    std::lock_guard lock(mu);
    std::string want = qor_testkit::to_hex(server_exporter);
    for (auto& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(ours.find("Keying material: " + want),
              std::string::npos)
        << ours;
  }
  // TLS 1.2, or another protocol: no session.
  for (const char* options : {"-alpn qor-relay/1 -tls1_2", "-alpn h2"}) {
    const auto refused = s_client(options);
    EXPECT_NE(refused.find("Cipher is (NONE)"), std::string::npos) << options << "\n" << refused;
  }
  EXPECT_TRUE(qor_testkit::eventually([&] { return last_accept().starts_with("the TLS handshake failed"); }));
}

}  // namespace
}  // namespace qor_relay
