// The served API over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "api_fixture.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_api::testing {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Gives the exact text of an error answer. Nothing is escaped, so code and message must hold no
// quotes or backslashes. The tests compare whole bodies, which pins key order and spacing as well.
std::string error_body(std::string_view code, std::string_view message) {
  return std::string(R"({"error":{"code":")") + std::string(code) + R"(","message":")" +
         std::string(message) + "\"}}";
}

// All rows go through one Client in turn, so a refusal must also leave the server ready for the
// row after it. A row with no headers relies on the fixture's request to supply the right host and
// token.
TEST(Api, RequestChecks) {
  Api api;
  std::string hash(64, 'c');
  std::string media = "/api/v1/media/" + hash + "/preview-320";
  std::string mt = api.media_token();
  struct Case {
    std::string name;
    std::string method, target;
    Headers headers;
    int status;
    std::string body;  // empty: a success from the test route
  };
  std::string host_msg = error_body("forbidden_origin", "bad or missing Host header");
  std::string origin_msg = error_body("forbidden_origin", "wrong Origin");
  std::string token_msg = error_body("unauthorized", "missing or wrong token");
  std::string media_msg = error_body("unauthorized", "missing or wrong media token");
  // Several rows pin which check comes first. An unknown path gives 404 with a token but 401
  // without one, so the token is checked before the routing. A good media token with a wrong
  // Origin is still 403. The two kinds of token do not stand in for each other: the media token
  // fails as a bearer, and the bearer alone does not open media. When mt is repeated, the first
  // value decides, whether it is the right or the wrong one.
  std::vector<Case> cases{
      {"right host and token", "GET", "/api/v1/photos/abc", {}, 200, ""},
      {"localhost host",
       "GET",
       "/api/v1/photos/abc",
       {{"Host", "localhost:" + std::to_string(api.port())}},
       403,
       host_msg},
      {"no port", "GET", "/api/v1/photos/abc", {{"Host", "127.0.0.1"}}, 403, host_msg},
      {"other port", "GET", "/api/v1/photos/abc", {{"Host", "127.0.0.1:1"}}, 403, host_msg},
      {"non-ascii host",
       "GET",
       "/api/v1/photos/abc",
       {{"Host", api.host() + "\xc3\xa9"}},
       403,
       host_msg},
      {"allowed origin", "GET", "/api/v1/photos/abc", {{"Origin", std::string(kOrigin)}}, 200, ""},
      {"foreign origin",
       "GET",
       "/api/v1/photos/abc",
       {{"Origin", "http://evil.example"}},
       403,
       origin_msg},
      {"foreign origin on events",
       "GET",
       "/api/v1/events?ticket=tk_x",
       {{"Origin", "http://evil.example"}},
       403,
       origin_msg},
      {"foreign origin on media",
       "GET",
       media + "?mt=" + mt,
       {{"Origin", "null"}},
       403,
       origin_msg},
      {"non-ascii origin counts as none",
       "GET",
       "/api/v1/photos/abc",
       {{"Origin", "qor://l\xc3\xb6"}},
       200,
       ""},
      {"no token", "GET", "/api/v1/photos/abc", {{"Authorization", ""}}, 401, token_msg},
      {"lower-case scheme",
       "GET",
       "/api/v1/photos/abc",
       {{"Authorization", "bearer " + api.token()}},
       401,
       token_msg},
      {"two spaces",
       "GET",
       "/api/v1/photos/abc",
       {{"Authorization", "Bearer  " + api.token()}},
       401,
       token_msg},
      {"token plus one",
       "GET",
       "/api/v1/photos/abc",
       {{"Authorization", "Bearer " + api.token() + "x"}},
       401,
       token_msg},
      {"media token as bearer",
       "GET",
       "/api/v1/photos/abc",
       {{"Authorization", "Bearer " + mt}},
       401,
       token_msg},
      {"non-ascii token",
       "GET",
       "/api/v1/photos/abc",
       {{"Authorization", "Bearer \xff" + api.token()}},
       401,
       token_msg},
      {"events without token", "GET", "/api/v1/events", {{"Authorization", ""}}, 200, ""},
      {"events ticket route needs the token",
       "POST",
       "/api/v1/events/ticket",
       {{"Authorization", ""}},
       401,
       token_msg},
      {"media with mt", "GET", media + "?mt=" + mt, {{"Authorization", ""}}, 200, ""},
      {"media first mt counts",
       "GET",
       media + "?x=1&mt=" + mt + "&mt=wrong",
       {{"Authorization", ""}},
       200,
       ""},
      {"media wrong mt first",
       "GET",
       media + "?mt=wrong&mt=" + mt,
       {{"Authorization", ""}},
       401,
       media_msg},
      {"media mt without =", "GET", media + "?mt&x=" + mt, {{"Authorization", ""}}, 401, media_msg},
      {"media wrong mt",
       "GET",
       media + "?mt=" + mt.substr(1),
       {{"Authorization", ""}},
       401,
       media_msg},
      {"media bearer only", "GET", media, {}, 401, media_msg},
      {"media head",
       "HEAD",
       media + "?mt=" + mt,
       {},
       401,
       error_body("unauthorized", "the media token only opens GET /media")},
      {"unknown path with token",
       "GET",
       "/api/v1/nothing/here",
       {},
       404,
       error_body("not_found", "no such route")},
      {"unknown path without token",
       "GET",
       "/api/v1/nothing/here",
       {{"Authorization", ""}},
       401,
       token_msg},
  };
  Client c(api.port());
  for (const auto& k : cases) {
    // The flag is set for HEAD alone: its answer may announce a length that no body follows, and a
    // reader waiting for those bytes would hang.
    auto r = c.exchange(api.request(k.method, k.target, k.headers), k.method == "HEAD");
    // ASSERT leaves the test here, because the lines below dereference r.
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    if (!k.body.empty() && k.method != "HEAD") {
      EXPECT_EQ(r->body, k.body) << k.name;
    }
    // A refusal must not be stored, or a client could be shown it again after its token or origin
    // was put right.
    if (k.status >= 400) {
      EXPECT_EQ(r->header("Cache-Control"), "no-store") << k.name;
    }
    // CORS headers are expected on refusals too, even for a foreign origin; without them a browser
    // hides the status and body from the page.
    EXPECT_TRUE(r->has_cors()) << k.name;
  }
}

// Pairs a good value with a bad one, the good one first, so a server that looked only at the first
// of the pair would let the request through.
TEST(Api, RepeatedCheckedHeadersAreRefused) {
  Api api;
  Client c(api.port());
  auto twice = [&](std::string_view name, std::string_view a, std::string_view b) {
    auto raw = api.request("GET", "/api/v1/photos/abc");
    // The last two bytes are the CRLF of the blank line that ends the header block. Inserting
    // before them keeps both new lines inside the headers; this works only because the request has
    // no body.
    raw.insert(raw.size() - 2, std::string(name) + ": " + std::string(a) + "\r\n" +
                                   std::string(name) + ": " + std::string(b) + "\r\n");
    return c.exchange(raw);
  };
  auto host = twice("Host", api.host(), "evil.example");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->status, 403);
  auto authz = twice("Authorization", "Bearer " + api.token(), "Bearer x");
  ASSERT_TRUE(authz);
  EXPECT_EQ(authz->status, 401);
  auto origin = twice("Origin", std::string(kOrigin), "http://evil.example");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->status, 403);
  // All three requests must have been refused before a test handler ran.
  EXPECT_EQ(api.handled(), 0);
}

// A browser sends a preflight without the token, so OPTIONS has to succeed with no Authorization.
// Here it does so for known and unknown paths alike, and even with a wrong Host and Origin.
TEST(Api, PreflightsAnswerWithoutAnyHandler) {
  Api api;
  Client c(api.port());
  for (std::string target :
       {"/api/v1/albums", "/api/v1/photos/abc", "/nowhere", "/api/v1/media/x/y"}) {
    auto r = c.exchange("OPTIONS " + target +
                        " HTTP/1.1\r\nHost: evil\r\nOrigin: http://evil.example\r\n\r\n");
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 204) << target;
    EXPECT_TRUE(r->has_cors()) << target;
    EXPECT_EQ(r->body, "");
  }
  // This has to be checked before the requests below, since some of those do reach a handler.
  EXPECT_EQ(api.handled(), 0);
  // The path also fits the photo route that answers GET for abc, yet the literal lookup route is
  // chosen and lists only POST. The method plays no part in choosing the route, so the result is
  // 405 and not a photo named lookup.
  auto r = c.exchange(api.request("GET", "/api/v1/photos/lookup"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("Allow"), "POST");
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(r->has_cors());
  auto head = c.exchange(api.request("HEAD", "/api/v1/photos/abc"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // 14 is the length of {"hash":"abc"}, the body that a GET of the same path would carry.
  EXPECT_EQ(head->header("Content-Length"), "14");
  // The connection still works after a bodiless HEAD answer.
  auto after = c.exchange(api.request("GET", "/api/v1/photos/def"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"hash":"def"})");
}

TEST(Api, BodyLimitsAndJsonRefusals) {
  Api api;
  // At 1048577 bytes this is the smallest body over the 1 MiB limit. The route with the larger
  // limit takes the same bytes and reports that count back.
  std::string over_1mib(1024 * 1024 + 1, 'x');
  std::string json_ctype = "application/json";
  struct Case {
    std::string name, method, target;
    Headers headers;
    std::string body;
    int status;
    std::string reply;
  };
  // The content type is judged apart from the JSON: a good body with no type or a text type gets
  // its own message, while a charset after application/json is accepted. Broken JSON, valid JSON
  // of the wrong form such as [1], and too deep nesting share one message. The 100000 open
  // brackets check that a parser which descends one level per bracket does not run out of stack.
  std::vector<Case> cases{
      {"1 MiB + 1 to a 1 MiB route",
       "PATCH",
       "/api/v1/settings",
       {{"Content-Type", json_ctype}},
       over_1mib,
       413,
       error_body("too_large", "the request body is over 1 MiB")},
      {"the same to a 16 MiB route",
       "POST",
       "/api/v1/photos/lookup",
       {},
       over_1mib,
       200,
       R"({"bytes":1048577})"},
      {"no content type",
       "PATCH",
       "/api/v1/settings",
       {},
       R"({"a":1})",
       400,
       error_body("bad_request", "the body must be JSON with Content-Type application/json")},
      {"text content type",
       "PATCH",
       "/api/v1/settings",
       {{"Content-Type", "text/plain"}},
       R"({"a":1})",
       400,
       error_body("bad_request", "the body must be JSON with Content-Type application/json")},
      {"broken json",
       "PATCH",
       "/api/v1/settings",
       {{"Content-Type", json_ctype}},
       R"({"a":)",
       400,
       error_body("bad_request", "the request is not valid: wrong JSON or a wrong value")},
      {"wrong form",
       "PATCH",
       "/api/v1/settings",
       {{"Content-Type", json_ctype}},
       "[1]",
       400,
       error_body("bad_request", "the request is not valid: wrong JSON or a wrong value")},
      {"too deep",
       "PATCH",
       "/api/v1/settings",
       {{"Content-Type", json_ctype}},
       std::string(100000, '['),
       400,
       error_body("bad_request", "the request is not valid: wrong JSON or a wrong value")},
      {"good json",
       "PATCH",
       "/api/v1/settings",
       {{"Content-Type", "application/json; charset=utf-8"}},
       R"({"a":1})",
       200,
       R"({"ok":true})"},
  };
  for (const auto& k : cases) {
    // Each row has its own connection, because a refused body can end the one it came on, as the
    // last part of this test shows.
    Client c(api.port());
    auto r = c.exchange(api.request(k.method, k.target, k.headers, k.body));
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->body, k.reply) << k.name;
    EXPECT_TRUE(r->has_cors()) << k.name;
  }

  // Over 16 MiB is refused there too, naming its own limit, on the announced length alone,
  // before any of the body is sent; the connection is not reused.
  Client big(api.port());
  // 16777217 is 16 * 1024 * 1024 + 1, the first length over the limit. Only the header goes out,
  // so a server that waited for the body would leave this exchange without an answer.
  auto r =
      big.exchange(api.request("POST", "/api/v1/photos/lookup", {{"Content-Length", "16777217"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, error_body("too_large", "the request body is over 16 MiB"));
  EXPECT_EQ(r->header("Connection"), "close");
}

// Sends bodies with no announced length, so the limit can only be applied while the chunks come
// in.
TEST(Api, ChunkedBodiesAreCountedAsTheyArrive) {
  Api api;
  Client c(api.port());
  auto head = api.request("POST", "/api/v1/echo", {{"Transfer-Encoding", "chunked"}});
  // Each chunk is its size in hex, then its data, and the chunk of size 0 ends the body. The
  // answer counts 5 + 6 = 11 bytes, so the framing is not part of the total.
  auto r = c.exchange(head + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"bytes":11})");
  // A chunked body that grows past 1 MiB is cut at the limit.
  std::string chunk(512 * 1024, 'z');
  char size[32];
  // The size line must be in hex: 524288 is written as 80000. Two such chunks come to exactly 1
  // MiB, which is not over the limit, so it is the third one that crosses it.
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  std::string body;
  for (int i = 0; i < 3; ++i) body += size + chunk + "\r\n";
  body += "0\r\n\r\n";
  auto over = c.exchange(head + body);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
}

TEST(Api, PipelinedRequestsAreAnsweredInOrder) {
  Api api;
  Client c(api.port());
  // All three requests are sent before any answer is read, so the server must treat the bytes left
  // after one request as the start of the next. The different bodies show whether the order was
  // kept.
  ASSERT_TRUE(c.send(api.request("GET", "/api/v1/photos/one") +
                     api.request("POST", "/api/v1/echo", {}, "abc") +
                     api.request("GET", "/api/v1/photos/two")));
  auto a = c.read();
  auto b = c.read();
  auto d = c.read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, R"({"hash":"one"})");
  EXPECT_EQ(b->body, R"({"bytes":3})");
  EXPECT_EQ(d->body, R"({"hash":"two"})");
  // A body the handler did not read is skipped, not taken for a request.
  ASSERT_TRUE(c.send(api.request("GET", "/api/v1/photos/three", {}, "GET /evil HTTP/1.1\r\n\r\n") +
                     api.request("GET", "/api/v1/photos/four")));
  // The unread body itself looks like a request. If it were parsed as one, the second answer would
  // belong to /evil and not to photo four.
  auto e = c.read();
  auto f = c.read();
  ASSERT_TRUE(e && f);
  EXPECT_EQ(e->body, R"({"hash":"three"})");
  EXPECT_EQ(f->body, R"({"hash":"four"})");
}

TEST(Api, ExpectContinueAndHttp10KeepAlive) {
  Api api;
  {
    // The word to go on comes first, then the answer to the whole body;
    // the connection then carries the next request.
    Client c(api.port());
    // Five bytes are announced but held back, so the server has to speak first.
    ASSERT_TRUE(c.send(api.request("POST", "/api/v1/echo",
                                   {{"Expect", "100-continue"}, {"Content-Length", "5"}})));
    // The interim answer is exactly 25 bytes: 21 for the status line and 4 for its line end and
    // the blank line. Taking just those leaves the stream at the start of the final answer.
    EXPECT_EQ(c.take(25), "HTTP/1.1 100 Continue\r\n\r\n");
    // Only the bare body is sent here; its header went out above.
    auto r = c.exchange("hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"bytes":5})");
    auto next = c.exchange(api.request("GET", "/api/v1/photos/after"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"hash":"after"})");
  }
  {
    // A body over the limit is refused before the client sends it, and the
    // connection ends: what the client sends next would be that body.
    Client c(api.port());
    ASSERT_TRUE(c.send(api.request("POST", "/api/v1/echo",
                                   {{"Expect", "100-continue"}, {"Content-Length", "2000000"}})));
    // These 12 characters are the first bytes on the connection, so the check also shows that no
    // 100 Continue came before the refusal.
    EXPECT_EQ(c.take(12), "HTTP/1.1 413");
    EXPECT_TRUE(c.closed());
  }
  // An HTTP/1.0 connection ends after one answer unless the client asks otherwise, the reverse of
  // HTTP/1.1; keep adds the header that asks for it.
  auto http10 = [&](bool keep) {
    return "GET /api/v1/photos/old HTTP/1.0\r\nHost: " + api.host() + "\r\nAuthorization: Bearer " +
           api.token() + "\r\n" + (keep ? "Connection: keep-alive\r\n" : "") + "\r\n";
  };
  {
    Client c(api.port());
    auto r = c.exchange(http10(true));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    EXPECT_EQ(r->body, R"({"hash":"old"})");
    // A second exchange on the same client shows that the connection really stayed open, beyond
    // what the header promised.
    auto again = c.exchange(http10(true));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, R"({"hash":"old"})");
  }
  {
    // Without the word, an HTTP/1.0 connection ends after its answer.
    Client c(api.port());
    auto r = c.exchange(http10(false));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->header("Connection"), std::nullopt);
    EXPECT_EQ(r->body, R"({"hash":"old"})");
    EXPECT_TRUE(c.closed());
  }
}

// The steady connection is opened first and used after each bad request, so a fault that spreads
// past its own connection shows up at the row that caused it.
TEST(Api, MalformedAndOversizedRequestsCloseTheirConnectionOnly) {
  Api api;
  Client steady(api.port());
  // Returns a plain bool, so the check in the loop can name the row that failed.
  auto ok = [&] {
    auto r = steady.exchange(api.request("GET", "/api/v1/photos/ok"));
    return r && r->status == 200;
  };
  struct Case {
    std::string name, raw;
    int status;  // 0: closed without an answer
  };
  // A row with status 0 stops short of what it began: one breaks off inside the Host line, the
  // other sends 3 of 10 announced bytes. No answer is due, because no whole request arrived. The
  // row with two lengths gives 4 for a body of three bytes, which leaves the end of the body
  // unclear, so it is refused.
  std::vector<Case> cases{
      {"oversized header",
       api.request("GET", "/api/v1/photos/abc", {{"X-Big", std::string(20000, 'b')}}), 431},
      {"garbage", "NOT HTTP\r\n\r\n", 400},
      {"control byte in host", "GET /api/v1/photos/a HTTP/1.1\r\nHost: 127.0.0.1\x01\r\n\r\n", 400},
      {"two lengths", api.request("POST", "/api/v1/echo", {{"Content-Length", "4"}}, "abc"), 400},
      {"truncated header", "GET /api/v1/photos/a HTTP/1.1\r\nHost: 127", 0},
      {"truncated body", api.request("POST", "/api/v1/echo", {{"Content-Length", "10"}}) + "abc",
       0},
  };
  for (const auto& k : cases) {
    {
      // This client lives only in the inner block. Its connection is gone before ok() runs, and
      // for the truncated rows that departure is the very event under test.
      Client c(api.port());
      ASSERT_TRUE(c.send(k.raw)) << k.name;
      if (k.status != 0) {
        auto r = c.read();
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name;
        EXPECT_EQ(r->header("Cache-Control"), "no-store") << k.name;
        EXPECT_TRUE(r->has_cors()) << k.name;
        EXPECT_TRUE(c.closed()) << k.name;
      }
      // A truncated request just ends with the client going away.
    }
    EXPECT_TRUE(ok()) << k.name;
  }
}

// The log must show the kind of route and not the hash that was asked for. The 64-character hash
// appears as :id, the unknown path as unmatched, and the short x stays as it is.
TEST(Api, RequestsAreLoggedByRouteClass) {
  Api api;
  Client c(api.port());
  std::string hash(64, 'a');
  c.exchange(api.request("GET", "/api/v1/photos/" + hash));
  c.exchange(api.request("GET", "/api/v1/nothing/" + hash));
  c.exchange(api.request("GET", "/api/v1/photos/x", {{"Authorization", ""}}));
  c.exchange(api.request("GET", "/api/v1/media/" + hash + "/preview-320?mt=" + api.media_token()));
  auto lines = api.log().take();
  // Four requests leave three lines: the successful media request, whose query carries a token, is
  // not logged. ASSERT is needed here because the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("GET api/v1/photos/:id 200 ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("GET <unmatched> 404 ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("GET api/v1/photos/x 401 ")) << lines[2];
}

// Advances the manual clock until `c` is closed, a step at a time, so the
// server's timer is armed whatever the scheduling.
bool closed_after_advancing(qor_clock::ManualClock& clock, Client& c, std::chrono::seconds step) {
  // A timer counts from the moment it is armed, so one big jump made before that would be lost on
  // it. Small steps with a real wait between them let a late timer still run out; 20 steps of 2 s
  // cover 40 s.
  for (int i = 0; i < 20; ++i) {
    clock.advance(step);
    if (c.closed(100)) return true;
  }
  return false;
}

TEST(Api, StalledClientsAreClosedWhileOthersAreServed) {
  // The server's time limits run on this clock, so the test moves through half a minute without
  // waiting for it.
  auto clock = qor_clock::ManualClock::shared();
  Api api(clock);
  Client header_stall(api.port());
  Client body_stall(api.port());
  Client steady(api.port());
  // One client stops inside its header and the other after 3 of 10 body bytes, so both kinds of
  // wait are covered.
  ASSERT_TRUE(header_stall.send("GET /api/v1/photos/a HTTP/1.1\r\nHost: "));
  ASSERT_TRUE(
      body_stall.send(api.request("POST", "/api/v1/echo", {{"Content-Length", "10"}}) + "abc"));
  auto r = steady.exchange(api.request("GET", "/api/v1/photos/abc"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Not before 30 s.
  clock->advance(29s);
  EXPECT_FALSE(header_stall.closed(100));
  EXPECT_FALSE(body_stall.closed(100));
  // The clock stands at 29 s, so the first step of 2 s brings it to 31 s, just past the limit.
  // Later steps matter only if a timer was armed late.
  EXPECT_TRUE(closed_after_advancing(*clock, header_stall, 2s));
  EXPECT_TRUE(closed_after_advancing(*clock, body_stall, 2s));
  // The steady client has sat idle through the same time, so the last check uses a new connection
  // and does not depend on the old one.
  Client fresh(api.port());
  auto again = fresh.exchange(api.request("GET", "/api/v1/photos/abc"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// A request whose header was half sent when the shutdown came is still
// answered (and its connection closed after it); only idle connections
// are closed at once.
TEST(Api, ShutdownLetsAHalfSentRequestFinish) {
  Api api;
  Client half(api.port());
  const std::string request = api.request("GET", "/api/v1/photos/b");
  // The two substr calls must use the same cut, so that the halves join into the whole request.
  const std::size_t cut = request.size() / 2;
  ASSERT_TRUE(half.send(request.substr(0, cut)));
  // Connections are taken in the order they came: once the later one has
  // its answer, the half-sent one was taken too.
  Client idle(api.port());
  ASSERT_TRUE(idle.exchange(api.request("GET", "/api/v1/photos/a")));

  api.request_stop();
  // Seeing the idle connection close shows that the shutdown has begun to act. Only then is the
  // second half sent; otherwise it might be answered as if nothing had happened.
  EXPECT_TRUE(idle.closed());
  ASSERT_TRUE(half.send(request.substr(cut)));
  auto r = half.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Without the shutdown an HTTP/1.1 connection would stay open, so this header is the server's
  // notice that no further request will be taken on it.
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(half.closed());
  api.stop();
}

TEST(Api, ShutdownClosesIdleConnectionsAndLetsRunningRequestsEnd) {
  Api api;
  Client idle(api.port());
  ASSERT_TRUE(idle.exchange(api.request("GET", "/api/v1/photos/a")));
  Client busy(api.port());
  ASSERT_TRUE(busy.send(api.request("GET", "/api/v1/hold")));
  // Waits until the held request reports that it has started; a stop sent earlier could overtake
  // it and test the wrong case. The fixture is passed as a parameter and not captured, because a
  // coroutine keeps its parameters in its own frame while captures stay in the lambda object.
  api.runtime().block_on(
      [](Api& a) -> asio::awaitable<void> { co_await a.started().notified(); }(api));

  api.request_stop();
  EXPECT_TRUE(idle.closed());
  // The server must still be running while the request is held, and only release lets that request
  // finish.
  EXPECT_FALSE(api.served_out());
  api.release();
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"held":true})");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy.closed());
  api.stop();
  boost::system::error_code ec;
  asio::io_context ctx;
  tcp::socket s(ctx);
  // The form with an error code reports a refused connection as a value and does not throw. An
  // error is the wanted result: once stopped, the server must no longer accept on its port.
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), api.port()), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace qor_api::testing

namespace qor_api::testing {
namespace {

// A status of 0 means there was no HTTP answer: the command did not start, its output had no line
// break, or curl printed 000 because it got no response.
struct CurlResult {
  int status = 0;
  std::string body;
};

// curl as an outside client: the same refusals must reach it.
CurlResult curl(const std::string& args) {
  std::string out;
  // The -w format puts a line break and the status after the body, so the last line is the status
  // whatever the body holds. Curl's own errors are joined to the output and so end up in the
  // failure message. The arguments pass through a shell, so callers must quote them.
  std::string cmd = "curl -s -S --max-time 20 -w '\\n%{http_code}' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  // The search runs from the end because a body may contain line breaks too: for the three lines
  // a, b and 200, the body is the first two and the status is 200.
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

TEST(Api, HostileCurlRequestsAreRefusedWhileAParallelClientIsServed) {
  // The shell gives a non-zero result when curl is not found; the test is then skipped and not
  // failed.
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  Api api;
  std::string url = "http://" + api.host() + "/api/v1/photos/abc";
  std::string bearer = "-H 'Authorization: Bearer " + api.token() + "' ";
  qor_testkit::TempDir dir("qor-api-curl");
  auto big = dir.path() / "big.json";
  // One byte over 1 MiB, kept in a file because an argument of that size could exceed the system's
  // limit for a command line.
  qor_testkit::write_file(big, std::string(1024 * 1024 + 1, ' '));
  struct Case {
    std::string name, args;
    int status;
    std::string body;
  };
  std::vector<Case> cases{
      {"good", bearer + "'" + url + "'", 200, R"({"hash":"abc"})"},
      {"bad host", bearer + "-H 'Host: localhost:" + std::to_string(api.port()) + "' '" + url + "'",
       403, error_body("forbidden_origin", "bad or missing Host header")},
      {"foreign origin", bearer + "-H 'Origin: https://evil.example' '" + url + "'", 403,
       error_body("forbidden_origin", "wrong Origin")},
      {"no token", "'" + url + "'", 401, error_body("unauthorized", "missing or wrong token")},
      {"wrong token", "-H 'Authorization: Bearer " + std::string(43, 'A') + "' '" + url + "'", 401,
       error_body("unauthorized", "missing or wrong token")},
      {"oversized body",
       bearer + "-X PATCH -H 'Content-Type: application/json' --data-binary @" + big.string() +
           " 'http://" + api.host() + "/api/v1/settings'",
       413, error_body("too_large", "the request body is over 1 MiB")},
  };
  // Opened once and used after each curl run, so the same connection must go on working through
  // all the refusals.
  Client parallel(api.port());
  for (const auto& k : cases) {
    auto r = curl(k.args);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    EXPECT_EQ(r.body, k.body) << k.name;
    auto p = parallel.exchange(api.request("GET", "/api/v1/photos/parallel"));
    ASSERT_TRUE(p) << k.name;
    EXPECT_EQ(p->status, 200) << k.name;
  }
}

}  // namespace
}  // namespace qor_api::testing
