// Endpoints in network namespaces of the test's own, with no route between
// them and the relay program in a third: the relay carries the connection,
// and a route that appears mid-transfer takes it over. Root only (else
// skipped): the namespaces have no names and go with the test process,
// however it ends.

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "endpoint_access.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/certificate.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/netns.hpp"
#include "qor/testkit/process.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "quic_support.hpp"

// A namespace of its own: the unity build puts this file beside the other
// relay tests.
namespace qor_quic::testing::relay_netns {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using State = RelayStatus::State;

constexpr const char* kAlpn = "qor/test/1";
// qa: 198.51.100.2 beside the relay's .1; qb: .130 beside its .129. Each
// reaches the relay's .1 only, and qr forwards nothing until told to.
constexpr const char* kRelayIp = "198.51.100.1";
constexpr const char* kAIp = "198.51.100.2";
constexpr const char* kBIp = "198.51.100.130";

// The setting under /proc is that of the namespace the shell runs in.
std::string forwarding(bool on) {
  return fmt::format("sh -c 'echo {} > /proc/sys/net/ipv4/ip_forward'", on ? 1 : 0);
}

// A network namespace of the test's own and a thread inside it that runs an
// io_context: sockets made on that thread (an endpoint's UDP sockets at
// bind, its relay link's TCP socket at connect) belong to the namespace.
class NetNs {
 public:
  NetNs() {
    if (!ns_.ok()) return;
    std::promise<bool> entered;
    auto in = entered.get_future();
    thread_ = std::thread([this, &entered] {
      entered.set_value(ns_.enter());
      ioc.run();
    });
    ok_ = in.get();
  }
  ~NetNs() {
    work_.reset();
    ioc.stop();
    if (thread_.joinable()) thread_.join();
  }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return ok_; }
  std::string path() const { return ns_.path(); }
  std::string sh(const std::string& command) const { return ns_.sh(command); }

  // Runs `f` on the namespace's thread and gives its result.
  template <class F>
  auto call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return result.get();
  }

  // Runs the coroutine on the namespace's thread; its result comes
  // through the future (asio's own future wants a default value).
  template <class T>
  std::future<T> spawn(Task<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(ioc, deliver(std::move(task), done), [done](std::exception_ptr e) {
      if (e) done->set_exception(e);
    });
    return result;
  }

  asio::io_context ioc;

 private:
  template <class T>
  static Task<void> deliver(Task<T> task, std::shared_ptr<std::promise<T>> done) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done->set_value();
    } else {
      done->set_value(co_await std::move(task));
    }
  }

  qor_testkit::NetNs ns_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc);
  std::thread thread_;
  bool ok_ = false;
};

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<std::optional<Connection>> accept_on(Endpoint& e) {
  auto in = co_await e.accept();
  if (!in) co_return std::nullopt;
  auto accepted = co_await in->handshake();
  if (!accepted) co_return std::nullopt;
  co_return accepted->connection;
}

Task<std::expected<Connection, Error>> connect_on(Endpoint& e, DeviceId to,
                                                  std::vector<SocketAddr> addrs, RelayUrl url) {
  co_return co_await e.connect(to, addrs, kAlpn, url);
}

class RelayNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    for (const char* tool : {"/usr/bin/nsenter", "/usr/sbin/ip", "/usr/bin/openssl"}) {
      if (!qor_testkit::have_tool(tool)) GTEST_SKIP() << "no " << tool << " here";
    }
    qa.emplace();
    qb.emplace();
    qr.emplace();
    if (!qa->ok() || !qb->ok() || !qr->ok()) GTEST_SKIP() << "no network namespaces here";

    // The veth pairs are made inside qr, so their names meet no other
    // test's; one end of each goes to qa and qb.
    const std::string steps[][2] = {
        {"r", "ip link set lo up"},
        {"r", "ip link add ra type veth peer name a0"},
        {"r", "ip link add rb type veth peer name b0"},
        {"r", fmt::format("ip link set a0 netns '{}'", qa->path())},
        {"r", fmt::format("ip link set b0 netns '{}'", qb->path())},
        {"r", fmt::format("ip addr add {}/25 dev ra", kRelayIp)},
        {"r", "ip addr add 198.51.100.129/25 dev rb"},
        {"r", "ip link set ra up"},
        {"r", "ip link set rb up"},
        {"r", forwarding(false)},
        {"a", "ip link set lo up"},
        {"a", fmt::format("ip addr add {}/25 dev a0", kAIp)},
        {"a", "ip link set a0 up"},
        {"b", "ip link set lo up"},
        {"b", fmt::format("ip addr add {}/25 dev b0", kBIp)},
        {"b", "ip link set b0 up"},
        {"b", fmt::format("ip route add {}/32 via 198.51.100.129", kRelayIp)},
    };
    for (const auto& [where, command] : steps) {
      const NetNs& ns = where[0] == 'a' ? *qa : where[0] == 'b' ? *qb : *qr;
      ASSERT_EQ(ns.sh(command), "");
    }

    ASSERT_EQ(qor_testkit::make_certificate(dir.path(), "relay", fmt::format("IP:{}", kRelayIp)),
              "");
    // The port is the namespace's own: nothing else can hold it.
    relay.emplace(
        "/usr/bin/nsenter",
        std::vector<std::string>{"--net=" + qr->path(), qor_testing::path("QOR_RELAY_BIN"),
                                 "--listen", fmt::format("{}:443", kRelayIp), "--cert",
                                 (dir.path() / "relay.pem").string(), "--key",
                                 (dir.path() / "relay.key").string()},
        dir.path() / "relay.log");
    ASSERT_TRUE(relay->spawned());
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (relay_log().find("listening on") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(relay_log().find("listening on"), std::string::npos) << relay_log();
    url = *RelayUrl::parse(fmt::format("https://{}", kRelayIp));
  }

  void TearDown() override {
    // Connections and endpoints go on their own threads, which then run
    // their closes.
    if (qa) {
      qa->call([this] {
        for (auto* c : {&a1, &a2}) {
          if (*c) (*c)->close(0, {});
          c->reset();
        }
        a.reset();
      });
      qa->call([] {});
    }
    if (qb) {
      qb->call([this] {
        b1.reset();
        b2.reset();
        b.reset();
      });
      qb->call([] {});
    }
  }

  std::string relay_log() const {
    std::ifstream in(dir.path() / "relay.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // An endpoint bound to `ip` in `ns`, linked to the relay.
  void make(NetNs& ns, std::optional<Endpoint>& e, std::uint8_t key_no, const char* ip,
            std::vector<std::string> alpns) {
    ns.call([&] {
      EndpointConfig c;
      c.secret_key = key(key_no);
      c.alpns = std::move(alpns);
      c.ipv4 = SocketAddr(asio::ip::make_address(ip), 0);
      c.clock = qor_clock::SystemClock::shared();
      c.relay_anchors = dir.path() / "relay.pem";
      auto bound = Endpoint::bind(ns.ioc.get_executor(), std::move(c));
      ASSERT_TRUE(bound) << bound.error().message();
      e.emplace(std::move(*bound));
      e->insert_relay(url);
    });
  }

  void wait_linked(NetNs& ns, std::optional<Endpoint>& e) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      const auto s = ns.call([&] { return e->relay_status(); });
      if (!s.empty() && s.front().state == State::connected) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "no link to the relay";
  }

  // B accepts one connection and hands it over.
  std::future<std::optional<Connection>> accept_one() { return qb->spawn(accept_on(*b)); }
  std::future<std::expected<Connection, Error>> dial(std::vector<SocketAddr> addrs,
                                                     const DeviceId& to) {
    return qa->spawn(connect_on(*a, to, std::move(addrs), url));
  }
  // A dials B (through the relay, and at `addrs` too) and B accepts: the
  // two ends are kept as `a1` and `b1`.
  void connect_first(std::vector<SocketAddr> addrs, const DeviceId& to) {
    auto accepted = accept_one();
    auto dialled = dial(std::move(addrs), to).get();
    ASSERT_TRUE(dialled) << dialled.error().message();
    keep(a1, std::move(*dialled));
    auto in = accepted.get();
    ASSERT_TRUE(in.has_value());
    keep(b1, std::move(*in));
  }
  // Taken from the future on the test thread, kept and at last let go on
  // the thread that runs it.
  Connection& keep(std::optional<Connection>& slot, Connection c) {
    slot.emplace(std::move(c));
    return *slot;
  }

  // Route between qa and qb through qr, which now forwards.
  void open_routes() {
    ASSERT_EQ(qr->sh(forwarding(true)), "");
    ASSERT_EQ(qa->sh("ip route add 198.51.100.128/25 via 198.51.100.1"), "");
    ASSERT_EQ(qb->sh("ip route add 198.51.100.0/25 via 198.51.100.129"), "");
  }

  qor_testkit::TempDir dir;
  std::optional<NetNs> qa, qb, qr;
  std::optional<qor_testkit::Process> relay;
  RelayUrl url = *RelayUrl::parse("https://127.0.0.1");
  std::optional<Endpoint> a, b;
  // A's connections and B's ends of them.
  std::optional<Connection> a1, a2, b1, b2;
};

// A has B's address and the relay; B's address has no route from qa, so
// the relayed attempt carries the connection. With the relay alone it is
// relayed from the start, and a device that has no link to the relay fails
// the dial at once.
TEST_F(RelayNetns, WithNoRouteBetweenThemTheRelayCarriesTheConnection) {
  make(*qa, a, 1, kAIp, {});
  make(*qb, b, 2, kBIp, {kAlpn});
  wait_linked(*qa, a);
  wait_linked(*qb, b);
  const DeviceId b_id = qb->call([&] { return b->id(); });
  const auto b_addrs = qb->call([&] { return b->local_addrs(); });
  ASSERT_EQ(b_addrs.size(), 1u);
  ASSERT_EQ(b_addrs[0].address().to_string(), kBIp);

  connect_first(b_addrs, b_id);
  ASSERT_FALSE(HasFatalFailure());
  Connection& conn = *a1;
  Connection& theirs = *b1;

  const PathList paths = qa->call([&] { return conn.paths(); });
  ASSERT_EQ(paths.paths.size(), 1u);
  const auto* relayed = std::get_if<RelayAddr>(&paths.paths[0].remote);
  ASSERT_NE(relayed, nullptr);
  EXPECT_EQ(relayed->url, url.text());
  EXPECT_EQ(paths.selected, paths.paths[0].id);

  const auto data = pattern(2u << 20, 21);
  auto echoed = qb->spawn(echo_first_stream(theirs));
  auto got = qa->spawn(send_and_read(conn, data)).get();
  EXPECT_TRUE(echoed.get());
  EXPECT_TRUE(got == data) << "echoed " << got.size() << " of " << data.size() << " bytes";
  const ConnectionStats st = qa->call([&] { return conn.stats(); });
  EXPECT_TRUE(path_bytes_add_up(st));
  EXPECT_GT(st.bytes_sent, data.size());
  EXPECT_GT(st.bytes_received, data.size());

  // The relay alone.
  auto accepted2 = accept_one();
  auto only = dial({}, b_id).get();
  ASSERT_TRUE(only) << only.error().message();
  Connection& relayed_only = keep(a2, std::move(*only));
  auto in2 = accepted2.get();
  ASSERT_TRUE(in2.has_value());
  keep(b2, std::move(*in2));
  const PathList only_paths = qa->call([&] { return relayed_only.paths(); });
  ASSERT_EQ(only_paths.paths.size(), 1u);
  EXPECT_TRUE(only_paths.paths[0].is_relay());

  // Nobody by that key on the relay: said by the relay, not by a time-out.
  const auto asked = std::chrono::steady_clock::now();
  auto absent = dial({}, public_key_of(key(9))).get();
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().message().find("no link to the relay"), std::string::npos)
      << absent.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
}

// The relay carries a stream until a route between qa and qb appears; the
// dialler's next try of B's address answers, the connection moves there
// and the relay path closes. The stream ends byte-exact with bytes on both
// paths, and B's side moves too.
TEST_F(RelayNetns, ARouteThatAppearsMidTransferTakesTheConnectionOver) {
  make(*qa, a, 1, kAIp, {});
  make(*qb, b, 2, kBIp, {kAlpn});
  qa->call([&] { detail::EndpointAccess::set_relay_probe_times(*a, 500ms, 1s); });
  wait_linked(*qa, a);
  wait_linked(*qb, b);
  const DeviceId b_id = qb->call([&] { return b->id(); });
  const auto b_addrs = qb->call([&] { return b->local_addrs(); });

  connect_first(b_addrs, b_id);
  ASSERT_FALSE(HasFatalFailure());
  Connection& conn = *a1;
  Connection& theirs = *b1;
  ASSERT_TRUE(qa->call([&] { return conn.paths().paths.at(0).is_relay(); }));
  // Each side's path events: B moves when its own check of A's new address
  // answers, which may come after A's.
  std::optional<PathEvents> watch, b_watch;
  qa->call([&] { watch.emplace(conn.path_events()); });
  qb->call([&] { b_watch.emplace(theirs.path_events()); });

  const auto data = pattern(6u << 20, 23);
  // A third in, the reader stops until the routes are open and A has
  // moved, so that the move happens mid-stream whatever the speed.
  std::promise<void> third;
  std::atomic<bool> go_on{false};
  std::vector<std::uint8_t> got;
  std::function<Task<void>()> hold = [&]() -> Task<void> {
    third.set_value();
    while (!go_on.load()) co_await pause(10ms);
  };
  auto written = qa->spawn(send_uni(conn, data));
  auto read = qb->spawn(read_uni(theirs, got, data.size() / 3, hold));
  std::vector<PathEvent> events, b_events;
  const auto until_selected = [](PathEvents& w, std::vector<PathEvent>& seen) -> Task<void> {
    for (;;) {
      auto e = co_await w.next();
      if (!e) co_return;
      seen.push_back(*e);
      if (e->kind == PathEventKind::selected) co_return;
    }
  };
  std::future<void> selected, b_selected;
  // Whatever happens, the coroutines end before the case does: closing the
  // connection ends its streams and its events.
  const auto finish = [&] {
    go_on = true;
    for (auto* f : {&written, &read, &selected, &b_selected}) {
      if (f->valid() && f->wait_for(120s) != std::future_status::ready) {
        qa->call([&] { conn.close(0, {}); });
        break;
      }
    }
    for (auto* f : {&written, &read, &selected, &b_selected}) {
      if (f->valid()) f->get();
    }
  };
  if (third.get_future().wait_for(120s) != std::future_status::ready) {
    finish();
    FAIL() << "a third of the stream did not arrive";
  }
  open_routes();
  selected = qa->spawn(until_selected(*watch, events));
  b_selected = qb->spawn(until_selected(*b_watch, b_events));
  finish();
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";

  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, PathEventKind::closed);
  EXPECT_TRUE(events[0].path.is_relay());
  EXPECT_EQ(events[1].kind, PathEventKind::opened);
  EXPECT_EQ(events[1].path.remote, RemoteAddr(b_addrs.at(0)));
  EXPECT_EQ(events[2].kind, PathEventKind::selected);
  const PathList moved = qa->call([&] { return conn.paths(); });
  ASSERT_EQ(moved.paths.size(), 1u);
  EXPECT_EQ(moved.paths[0].remote, RemoteAddr(b_addrs.at(0)));
  ASSERT_FALSE(b_events.empty());
  EXPECT_EQ(b_events.back().kind, PathEventKind::selected);
  for (const auto& side : {std::pair{&*qa, &conn}, std::pair{&*qb, &theirs}}) {
    NetNs* ns = side.first;
    const Connection* c = side.second;
    const ConnectionStats st = ns->call([&] { return c->stats(); });
    ASSERT_EQ(st.paths.size(), 2u) << (ns == &*qa ? "A" : "B");
    for (const auto& [id, p] : st.paths) {
      EXPECT_GT(p.bytes_sent, 0u) << "path " << id;
      EXPECT_GT(p.bytes_received, 0u) << "path " << id;
    }
    EXPECT_TRUE(path_bytes_add_up(st));
  }
  const PathList b_paths = qb->call([&] { return theirs.paths(); });
  ASSERT_EQ(b_paths.paths.size(), 1u);
  EXPECT_FALSE(b_paths.paths[0].is_relay());
  qa->call([&] { watch.reset(); });
  qb->call([&] { b_watch.reset(); });
}

}  // namespace
}  // namespace qor_quic::testing::relay_netns
