// The engine, update, terms and settings routes served on 127.0.0.1
// through every layer of the local API.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <fstream>

#include "qor/api/interface/interface.hpp"
#include "qor/api/routes_engine/routes.hpp"
#include "qor/api/server/server.hpp"
#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_api::routes_engine {
namespace {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using nlohmann::json;

struct Reply {
  int status = 0;
  std::string body;
};

// Runs the real router, layers and listener on a runtime of its own, so a test sees the bytes a
// client would. The constructor starts serving and the destructor stops it; call() blocks the
// test's thread while the runtime's two workers answer.
class Served {
 public:
  explicit Served(std::shared_ptr<qor_state::EngineState> engine) {
    auto iface = interface::LocalInterface::open(rt_.executor());
    if (!iface) throw std::runtime_error(iface.error().message());
    port_ = iface->port();
    secrets_ = iface->secrets();
    auto cx = std::make_shared<auth::AuthContext>();
    cx->secrets = secrets_;
    // The auth context gets the port that was really opened and the same secrets call() sends, so
    // the Host header and the bearer token match what the server holds.
    cx->port = port_;
    server::Router r;
    add_routes(r);
    r.fallback(server::fallback);
    auto api = server::layered(std::move(r).bind({engine, nullptr, nullptr, {}}), cx);
    task_ = rt_.spawn(server::serve(iface->take_listener(), std::move(api), cx, {}, stop_));
  }
  ~Served() {
    // Order matters: the stop request lets serve() finish, the wait sees it end, and only then is
    // the runtime shut down. Shutting down first would leave the wait without workers to complete
    // the task.
    stop_.request();
    if (task_.valid()) task_.wait_blocking();
    rt_.shutdown(std::chrono::seconds(5));
  }

  // One request on its own connection, closed by the server after it.
  Reply call(std::string_view method, std::string_view path,
             std::optional<std::string> body = std::nullopt) {
    // This io_context is never run; it only backs the socket, as all calls on it are synchronous.
    asio::io_context ctx;
    tcp::socket sock(ctx);
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    std::string req = std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nAuthorization: Bearer " + std::string(secrets_->api.expose()) +
                      "\r\nConnection: close\r\n";
    if (body)
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
             "\r\n";
    // The blank line ends the headers even when there is no body. Content-Length is sent only with
    // a body, so "{}" gives a length of 2.
    req += "\r\n" + body.value_or("");
    asio::write(sock, asio::buffer(req));
    std::string raw;
    boost::system::error_code ec;
    // Reads until the server closes, which is why the request asks for "Connection: close". The
    // end of file arrives as an error in ec, and without ec the read would throw on every good
    // reply.
    asio::read(sock, asio::dynamic_buffer(raw), ec);
    Reply r;
    // "HTTP/1.1 " is nine characters, so in "HTTP/1.1 200 OK" the three from index 9 are "200".
    r.status = std::stoi(raw.substr(9, 3));
    auto end = raw.find("\r\n\r\n");
    r.body = raw.substr(end + 4);
    return r;
  }

 private:
  // Declared first so that it is destroyed last, after the task handle and the stop signal that
  // belong to work running on it.
  qor_async::Runtime rt_{{.workers = 2}};
  std::uint16_t port_ = 0;
  std::shared_ptr<const secrets::Secrets> secrets_;
  http::Shutdown stop_;
  qor_async::JoinHandle<void> task_;
};

class RoutesTest : public ::testing::Test {
 protected:
  // Each call builds a new engine, but on the fixture's one clock and data folder.
  std::shared_ptr<qor_state::EngineState> make() {
    qor_state::EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.app_data = app_data;
    c.headless = true;
    return qor_state::EngineState::create(std::move(c));
  }

  // Python's canonical form of the answer gives its bytes back.
  void expect_canonical(const std::string& body) {
    const auto in = dir.path() / "answer.json";
    const auto out = dir.path() / "canonical.json";
    qor_testkit::write_file(in, body);
    // Keys are sorted, separators carry no spaces and non-ASCII text stays as UTF-8, so {"b": 1,
    // "a": "é"} would come out as {"a":"é","b":1}. An answer with other spacing or key order fails
    // the byte comparison.
    const std::string cmd =
        "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), "
        "sort_keys=True, "
        "separators=(\",\",\":\"), ensure_ascii=False))' " +
        in.string() + " > " + out.string();
    // A fatal assertion in a helper ends only the helper; the calling test goes on, marked as
    // failed.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(qor_testkit::read_file(out), body);
  }

  // Must stay above app_data, whose initialiser calls dir.path(); members are initialised in the
  // order they are declared.
  qor_testkit::TempDir dir{"qor-routes"};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  fs::path app_data = dir.path() / "app";
};

TEST_F(RoutesTest, EngineAndUpdates) {
  Served api(make());
  auto engine = api.call("GET", "/api/v1/engine");
  ASSERT_EQ(engine.status, 200);
  auto info = json::parse(engine.body);
  for (auto key :
       {"family_id", "family_name", "this_device", "build_number", "terms", "folder_conflict"}) {
    // A key holding null would still count as contained, so these have to be left out altogether.
    EXPECT_FALSE(info.contains(key)) << key;
  }
  EXPECT_EQ(info["setup_done"], false);
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["headless"], true);
  expect_canonical(engine.body);

  auto update = api.call("GET", "/api/v1/update");
  // Compared as raw text, so key order counts too: "reason" comes before "state".
  EXPECT_EQ(update.body, R"({"reason":"not_in_this_build","state":"disabled"})");
  EXPECT_EQ(api.call("GET", "/api/v1/update/setting").body, R"({"available":false,"on":false})");

  auto on = api.call("PUT", "/api/v1/update/setting", R"({"on":true})");
  EXPECT_EQ(on.status, 412);
  EXPECT_EQ(json::parse(on.body)["error"]["message"], "this build does not check for updates");
  // The same route gives 412 for a well-typed value and 422 for a string, so the type is checked
  // before the build's refusal. The message is just the name of the bad field.
  auto bad = api.call("PUT", "/api/v1/update/setting", R"({"on":"x"})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(json::parse(bad.body)["error"]["message"], "on");
  // The refusal comes from inside the pool job and keeps its own status and message, rather than
  // becoming the internal error for a job that stopped.
  auto install = api.call("POST", "/api/v1/update/install");
  EXPECT_EQ(install.status, 412);
  EXPECT_EQ(json::parse(install.body)["error"]["message"],
            "this build does not install updates by itself");
}

TEST_F(RoutesTest, TermsWithoutAFamilyAndBadBodies) {
  Served api(make());
  auto r = api.call("POST", "/api/v1/terms/accept", "{}");
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(json::parse(r.body)["error"]["message"], "no family yet");
  // There is still no family here, yet the answer is 409 and not 412: a version that differs is
  // reported ahead of the missing family.
  auto differs = api.call("POST", "/api/v1/terms/accept", R"({"version":"2026-10-13"})");
  EXPECT_EQ(differs.status, 409);
  EXPECT_EQ(json::parse(differs.body)["error"]["details"]["reason"], "terms_version_differs");
  // The brackets balance, so this is well-formed JSON, an array nested 200 deep. The test asks
  // only for some 4xx status, for this body as for the one that is not JSON.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  for (const std::string& body : {std::string("not json"), deep}) {
    auto refused = api.call("POST", "/api/v1/terms/accept", body);
    EXPECT_GE(refused.status, 400);
    EXPECT_LT(refused.status, 500);
  }
}

TEST_F(RoutesTest, Settings) {
  Served api(make());
  EXPECT_EQ(api.call("GET", "/api/v1/settings").body, R"({"start_with_computer":true})");
  // Both values are refused in one answer, so checking does not stop at the first. The fields come
  // back in name order, not in the order sent: "trash_days" is first in the request and second in
  // the reply.
  auto both = api.call("PATCH", "/api/v1/settings", R"({"trash_days":30,"start_with_computer":1})");
  EXPECT_EQ(both.status, 422);
  auto fields = json::parse(both.body)["error"]["details"]["fields"];
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0]["field"], "start_with_computer");
  EXPECT_EQ(fields[1]["field"], "trash_days");
  // Valid JSON, but not an object, so it gets 400 from the body reader and not the 422 of a field
  // error.
  auto arr = api.call("PATCH", "/api/v1/settings", "[true]");
  EXPECT_EQ(arr.status, 400);
  EXPECT_EQ(json::parse(arr.body)["error"]["message"],
            "the request is not valid: wrong JSON or a wrong value");
  auto off = api.call("PATCH", "/api/v1/settings", R"({"start_with_computer":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"start_with_computer":false})");
  // Read again through the same engine, to show that the change was kept and not merely echoed by
  // the PATCH.
  EXPECT_EQ(api.call("GET", "/api/v1/settings").body, R"({"start_with_computer":false})");
  expect_canonical(off.body);
}

}  // namespace
}  // namespace qor_api::routes_engine
