// The event socket and the job routes, served for real on 127.0.0.1 and
// driven by Beast's WebSocket client and a raw HTTP client; every time
// limit runs on a test clock.

#include <gtest/gtest.h>

#include <cerrno>

#include "events_api.hpp"
#include "qor/api/http/websocket.hpp"
#include "ws_client.hpp"

namespace qor_api::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json error_of(const std::optional<Reply>& r) { return json::parse(r->body).at("error"); }

std::uint64_t seq_of(const std::string& text) {
  return json::parse(text).at("seq").get<std::uint64_t>();
}

TEST(EventSocket, HelloThenTheConnectionsOwnNumbers) {
  EventsApi api;
  api.bus_->publish("photos.changed", 1, json::object());  // bus seq 1, no page yet
  api.bus_->status_version() += 2;
  auto ws = api.connect();
  EXPECT_EQ(
      ws->next(),
      R"({"at_ms":0,"data":{"api_version":"1.0","engine_version":"0.4.2","status_version":2},"seq":0,"type":"hello"})");
  api.bus_->publish("device.changed", 1'700'000'000'001, json{{"device_id", "abc"}});
  api.bus_->publish("record.changed", 1'700'000'000'002, json{{"areas", {"devices"}}});
  EXPECT_EQ(
      ws->next(),
      R"({"at_ms":1700000000001,"data":{"device_id":"abc"},"seq":1,"type":"device.changed"})");
  EXPECT_EQ(seq_of(ws->next()), 2u);
  EXPECT_EQ(api.bus_->last_seq(), 3u);

  // A second connection starts again at 0.
  auto other = api.connect();
  EXPECT_EQ(seq_of(other->next()), 0u);
  api.bus_->publish("previews.ready", 3, json{{"count", 1}});
  EXPECT_EQ(seq_of(other->next()), 1u);
  EXPECT_EQ(seq_of(ws->next()), 3u);
}

TEST(EventSocket, HelloWithoutVersionsInTheEngineInfo) {
  EventsApi api({.engine_info = json{{"status", "ok"}}});
  auto ws = api.connect();
  auto hello = json::parse(ws->next());
  EXPECT_EQ(hello["data"]["api_version"], "1.0");
  EXPECT_EQ(hello["data"]["engine_version"], "");
}

TEST(EventSocket, ALagShowsAsAJumpInNumbers) {
  EventsApi api({.capacity = 4});
  auto ws = api.connect();
  ws->next();  // hello
  for (std::uint64_t n = 1; n <= 5; ++n) {
    api.bus_->publish("photos.changed", 1, json::object());
    EXPECT_EQ(seq_of(ws->next()), n);
  }
  // Seven at once into a ring of four: three lost.
  api.publish_burst(7);
  for (std::uint64_t n = 9; n <= 12; ++n) EXPECT_EQ(seq_of(ws->next()), n);
  // The bus goes on; the slow reader held nobody up.
  EXPECT_EQ(api.bus_->last_seq(), 12u);
}

TEST(EventSocket, PingsEveryThirtySecondsOnTheClockAndLateTicksMoveTheRest) {
  EventsApi api;
  auto ws = api.connect();
  ws->next();  // hello
  auto event_or_ping = [&](std::chrono::nanoseconds step) {
    api.clock_->advance(step);
    api.bus_->publish("marker", 0, json::object());
    return json::parse(ws->next()).at("type").get<std::string>();
  };
  EXPECT_EQ(event_or_ping(29'999ms), "marker");
  api.clock_->advance(1ms);
  auto ping = ws->next();
  EXPECT_EQ(ping, R"({"at_ms":)" + std::to_string(api.clock_->wall_ms()) + R"(,"type":"ping"})");
  EXPECT_EQ(event_or_ping(29s), "marker");
  api.clock_->advance(1s);
  EXPECT_EQ(json::parse(ws->next())["type"], "ping");
  // A tick 15 s late: one ping, and the next one 30 s after it.
  api.clock_->advance(45s);
  EXPECT_EQ(json::parse(ws->next())["type"], "ping");
  EXPECT_EQ(event_or_ping(29s), "marker");
  api.clock_->advance(1s);
  EXPECT_EQ(json::parse(ws->next())["type"], "ping");
}

TEST(EventSocket, ThePagesMessagesChangeNothing) {
  EventsApi api;
  auto ws = api.connect();
  ws->next();  // hello
  auto& s = ws->stream();
  ws->send_text(R"({"type":"subscribe"})");
  s.binary(true);
  s.write(asio::buffer(std::string("\x01\x02", 2)));
  s.ping("are you there");
  // A message in three frames, within the limit.
  s.text(true);
  s.write_some(false, asio::buffer(std::string(20000, 'a')));
  s.write_some(false, asio::buffer(std::string(20000, 'b')));
  s.write_some(true, asio::buffer(std::string(20000, 'c')));
  api.bus_->publish("photos.changed", 1, json::object());
  // No answer to any of them: the next message is the event, numbered 1.
  EXPECT_EQ(seq_of(ws->next()), 1u);
}

TEST(EventSocket, AnOversizedMessageEndsOnlyItsConnection) {
  EventsApi api;
  auto ws = api.connect();
  auto other = api.connect();
  ws->next();
  other->next();
  ws->send_text(std::string(http::kWebSocketMessageLimit + 1, 'x'));
  auto end = ws->read();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->closed);
  EXPECT_EQ(ws->close_code(), 1009);
  api.bus_->publish("photos.changed", 1, json::object());
  EXPECT_EQ(seq_of(other->next()), 1u);
}

TEST(EventSocket, AConnectionDroppedMidSendLeavesTheOthers) {
  EventsApi api;
  auto gone = api.connect();
  auto stays = api.connect();
  gone->next();
  stays->next();
  // The page vanishes without a close while events flow to it.
  boost::beast::get_lowest_layer(gone->stream()).close();
  for (int i = 0; i < 200; ++i)
    api.bus_->publish("backup.progress", 1, json{{"data", std::string(1000, 'p')}});
  for (std::uint64_t n = 1; n <= 200; ++n) ASSERT_EQ(seq_of(stays->next()), n);
  auto later = api.connect();
  EXPECT_EQ(seq_of(later->next()), 0u);
}

TEST(EventSocket, AClientThatStopsReadingHoldsNobodyUpAndIsClosedAfterTheStallTime) {
  EventsApi api({.capacity = 64});
  auto slow = api.connect();
  auto fast = api.connect();
  slow->next();
  fast->next();
  // About 32 MiB towards a page that reads nothing: far more than the
  // socket buffers hold, so its sending end is stuck.
  std::string pad(16 * 1024, 'x');
  for (std::uint64_t n = 1; n <= 2000; ++n) {
    api.bus_->publish("backup.progress", 1, json{{"pad", pad}});
    ASSERT_EQ(seq_of(fast->next()), n);
  }
  api.clock_->advance(30s);
  // What was already on its way arrives in order, then the end.
  std::uint64_t last = 0;
  for (;;) {
    auto got = slow->read();
    ASSERT_TRUE(got);
    if (got->closed) break;
    auto j = json::parse(got->text);
    if (j["type"] == "ping") continue;
    ASSERT_EQ(j["seq"], last + 1);
    last = j["seq"].get<std::uint64_t>();
  }
  EXPECT_LT(last, 2000u);
  api.bus_->publish("photos.changed", 1, json::object());
  auto next = json::parse(fast->next());
  if (next["type"] == "ping") next = json::parse(fast->next());
  EXPECT_EQ(next["seq"], 2001u);
}

TEST(EventTickets, RefusalsAndTheirMessages) {
  EventsApi api;
  auto r = api.upgrade("/api/v1/events");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(error_of(r)["code"], "unauthorized");
  EXPECT_EQ(error_of(r)["message"], "missing ticket");
  EXPECT_TRUE(r->has_cors());

  for (std::string bad : {"tk_" + std::string(32, '0'), std::string(), std::string("tk_%zz")}) {
    r = api.upgrade("/api/v1/events?ticket=" + bad);
    EXPECT_EQ(r->status, 401) << bad;
    EXPECT_EQ(error_of(r)["message"], "wrong or expired ticket") << bad;
  }

  auto t = api.ticket();
  EXPECT_EQ(api.upgrade("/api/v1/events?x=1&ticket=" + t + "&ticket=other")->status, 101);
  r = api.upgrade("/api/v1/events?ticket=" + t);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(error_of(r)["message"], "wrong or expired ticket");
  EXPECT_TRUE(r->has_cors());
}

TEST(EventTickets, AgeLimitOnTheClock) {
  EventsApi api;
  auto young = api.ticket();
  api.clock_->advance(29'999ms);
  EXPECT_EQ(api.upgrade("/api/v1/events?ticket=" + young)->status, 101);
  auto old = api.ticket();
  api.clock_->advance(30s);
  EXPECT_EQ(api.upgrade("/api/v1/events?ticket=" + old)->status, 401);
  EXPECT_EQ(api.bus_->open_tickets(), 0u);
}

TEST(EventTickets, APlainGetOrAForeignOriginLeavesTheTicketUsable) {
  EventsApi api;
  auto t = api.ticket();
  Client c(api.port_);
  auto r =
      c.exchange(api.raw("GET", "/api/v1/events?ticket=" + t, {{"Origin", std::string(kOrigin)}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(r->has_cors());

  r = api.upgrade("/api/v1/events?ticket=" + t, "http://127.0.0.1:1");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(error_of(r)["message"], "wrong Origin");

  WsClient ws(api.port_, "/api/v1/events?ticket=" + t, std::string(kOrigin));
  EXPECT_TRUE(ws.ok());
  EXPECT_EQ(ws.status(), 101);
  EXPECT_EQ(ws.response()["Access-Control-Allow-Origin"], kOrigin);
}

TEST(EventTickets, NoRandomNumbersNoTicket) {
  EventsApi api(
      {.random = [](std::span<std::uint8_t>) -> std::expected<void, secrets::RandomError> {
        return std::unexpected(secrets::RandomError{EIO});
      }});
  Client c(api.port_);
  auto r = c.exchange(api.raw("POST", "/api/v1/events/ticket", {{"Authorization", api.bearer()}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(error_of(r)["code"], "internal");
  EXPECT_EQ(api.bus_->open_tickets(), 0u);
}

TEST(EventSocket, GracefulShutdownClosesWithGoingAway) {
  EventsApi api;
  auto ws = api.connect();
  ws->next();  // hello
  api.stop_.request();
  auto end = ws->read();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->closed);
  EXPECT_EQ(ws->close_code(), 1001);
  // The server ended by itself, with the clock never moved: no time limit
  // had to cut the socket.
  api.stop();
  SUCCEED();
}

TEST(JobRoutes, GetAndCancel) {
  EventsApi api;
  auto exchange = [&](std::string_view method, const std::string& id) {
    Client c(api.port_);
    return c.exchange(api.raw(method, "/api/v1/jobs/" + id, {{"Authorization", api.bearer()}}));
  };
  auto fw = api.jobs_->start_unless_running("fix_firewall", 1);
  auto done = api.jobs_->start("rule_save", 1);
  api.jobs_->finish(done.id, json{{"albums", 2}});
  auto del = api.jobs_->start("delete_here", 3);

  auto r = exchange("GET", fw->id);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, fw->to_json().dump());
  for (const auto& id : {fw->id, done.id, std::string("job_000000000000")}) {
    r = exchange("DELETE", id);
    EXPECT_EQ(r->status, 409) << id;
    EXPECT_EQ(error_of(r)["code"], "conflict");
    EXPECT_EQ(error_of(r)["message"], "this job cannot be cancelled");
  }
  EXPECT_EQ(exchange("DELETE", del.id)->status, 204);
  EXPECT_EQ(json::parse(exchange("GET", del.id)->body)["state"], "cancelled");
  r = exchange("GET", "job_000000000000");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(error_of(r)["message"], "no such job");
}

TEST(ExtraRoutes, ServedBehindEveryLayerAndNeverOverTheFixedTable) {
  auto answer = [](std::string text) {
    return [text](const server::AppState&, http::Request&) -> asio::awaitable<server::Answer> {
      co_return http::json(text);
    };
  };
  EventsApi api({.extra_routes = [&](server::Router& r) {
    r.route("/api/v1/engine", {{"GET", answer(R"({"extra":true})")}});
  }});
  Client c(api.port_);
  auto r = c.exchange(api.raw("GET", "/api/v1/engine", {{"Authorization", api.bearer()}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"extra":true})");
  // HEAD rides on GET and an unserved method is 405, as for any route.
  r = c.exchange(api.raw("DELETE", "/api/v1/engine", {{"Authorization", api.bearer()}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("Allow"), "GET, HEAD");

  // The token is checked before any added route runs.
  Client anon(api.port_);
  r = anon.exchange(api.raw("GET", "/api/v1/engine", {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);

  // A route of the fixed table is not taken over: the API is refused
  // whole, before it serves anything.
  server::Router over;
  over.route("/api/v1/events/ticket", {{"POST", answer(R"({"ticket":"taken over"})")}});
  EXPECT_THROW(server::router({}, std::make_shared<auth::AuthContext>(), {}, std::move(over)),
               std::logic_error);
}

}  // namespace
}  // namespace qor_api::testing
