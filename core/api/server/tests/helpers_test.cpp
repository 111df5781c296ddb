/*
 * Checks the server's request helpers without a socket: how an idempotency key is read from the
 * headers, and how a router picks a handler. The router tests register small echo handlers, turn
 * the router into one handler with `bind`, and push requests through it on a test loop. Each echo
 * names its route and the parameters it was given, so a response body shows which route matched
 * and what it captured.
 */
#include <gtest/gtest.h>

#include "qor/api/server/server.hpp"
#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"

namespace qor_api::server {
namespace {

TEST(IdempotencyKey, TrimsAndLimitsAndIgnoresWhatIsNotVisibleAscii) {
  struct Case {
    std::optional<std::string> header;
    // Empty with `refused` false means the header is ignored, as if it had not been sent; only a
    // key that is too long is an error.
    std::optional<std::string> key;
    bool refused = false;
  };
  // The longest key accepted. The limit counts after trimming: 204 characters with two blanks at
  // each end pass, 201 without blanks are refused.
  std::string k200(200, 'k');
  for (const auto& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {"abc", "abc"},
           {"  abc\t", "abc"},
           {"a b", "a b"},
           {k200, k200},
           {"  " + k200 + "  ", k200},
           {k200 + "k", std::nullopt, true},
           {"   ", std::nullopt},
           {"", std::nullopt},
           {"caf\xc3\xa9", std::nullopt},
           {"a\x7f", std::nullopt},
           {"a\x01", std::nullopt},
       }) {
    http::Headers h;
    // The odd spelling checks that the header name is matched without regard to case.
    if (c.header) h.add("idempotency-KEY", *c.header);
    auto r = idempotency_key(h);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(
          r.error().body(),
          R"({"error":{"code":"validation_failed","message":"Idempotency-Key","details":{"fields":[)"
          R"({"field":"Idempotency-Key","problem":"too_long"}]}}})");
      EXPECT_EQ(r.error().status(), 422);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.key);
    }
  }
}

// The space after `text` is there even without parameters, so a plain route answers "lookup " and
// one with a parameter "photo hash=abc;".
RouteHandler answer(std::string text) {
  return [text](const AppState&, http::Request& req) -> asio::awaitable<Answer> {
    std::string params;
    for (const auto& [k, v] : req.params) params += k + "=" + v + ";";
    co_return http::json(text + " " + params);
  };
}

http::Response call(http::Handler& h, std::string method, std::string target) {
  qor_async::TestLoop loop;
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  auto task = qor_async::spawn(loop.ex(), h(req));
  // Runs the handler on this thread, so its result is there before the blocking wait below.
  loop.drain();
  return *task.wait_blocking();
}

TEST(Router, LiteralSegmentsWinAndMethodsAreChecked) {
  Router extra;
  extra.route("/api/v1/mirror", {{"GET", answer("mirror")}});
  Router r;
  r.route("/api/v1/photos/{hash}", {{"GET", answer("photo")}})
      .route("/api/v1/photos/lookup", {{"POST", answer("lookup")}}, kBulkBodyLimit)
      .route("/api/v1/albums/{id}/photos", {{"GET", answer("album")}})
      .route("/api/v1/status", {{"GET", answer("status")}})
      .route("/api/v1/throws", {{"GET",
                                 [](const AppState&, http::Request&) -> asio::awaitable<Answer> {
                                   throw std::runtime_error("boom");
                                   // Never reached, but it makes the lambda a coroutine: the throw
                                   // then happens when the handler is awaited, not when it is
                                   // called.
                                   co_return http::no_content();
                                 }}})
      .merge(std::move(extra))
      .fallback(fallback);
  auto h = std::move(r).bind({});

  struct Case {
    std::string method, target;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> allow = std::nullopt;
  };
  // A literal segment wins before the method is looked at, so GET on photos/lookup is 405 and does
  // not fall back to {hash}. A parameter needs at least one character, so an empty segment is 404.
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/v1/photos/abc?x=1", 200, "photo hash=abc;"},
           {"HEAD", "/api/v1/photos/abc", 200, "photo hash=abc;"},
           {"POST", "/api/v1/photos/lookup", 200, "lookup "},
           {"GET", "/api/v1/photos/lookup", 405, "", "POST"},
           {"PUT", "/api/v1/status", 405, "", "GET, HEAD"},
           {"GET", "/api/v1/albums/a1/photos", 200, "album id=a1;"},
           {"GET", "/api/v1/albums//photos", 404,
            R"({"error":{"code":"not_found","message":"no such route"}})"},
           {"GET", "/api/v1/photos/", 404,
            R"({"error":{"code":"not_found","message":"no such route"}})"},
           {"DELETE", "/api/v1/nothing", 404,
            R"({"error":{"code":"not_found","message":"no such route"}})"},
           {"GET", "/api/v1/mirror", 200, "mirror "},
           {"GET", "/api/v1/throws", 500, R"({"error":{"code":"internal","message":"boom"}})"},
       }) {
    auto res = call(h, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    // Without an expected value this also demands that the header is absent.
    EXPECT_EQ(res.headers.get("Allow"), c.allow);
  }
}

// The first route of a shape takes every request of it, whatever the
// method, so a second one would be served never.
TEST(Router, RefusesASecondRouteOfOneShape) {
  Router r;
  r.route("/api/v1/photos/{hash}", {{"GET", answer("photo")}})
      .route("/api/v1/photos/lookup", {{"POST", answer("lookup")}});
  // The parameter's name is not part of the shape: {id} and {hash} collide, even with different
  // methods.
  EXPECT_THROW(r.route("/api/v1/photos/{id}", {{"DELETE", answer("delete")}}), std::logic_error);
  EXPECT_THROW(r.route("/api/v1/photos/lookup", {{"GET", answer("again")}}), std::logic_error);
  Router other;
  other.route("/api/v1/photos/lookup", {{"POST", answer("lookup")}});
  EXPECT_THROW(r.merge(std::move(other)), std::logic_error);
  // Kept as it was: neither refused route took a request.
  auto h = std::move(r).bind({});
  EXPECT_EQ(call(h, "GET", "/api/v1/photos/abc").body, "photo hash=abc;");
  // Still 405, so the refused GET was not added to the POST route.
  EXPECT_EQ(call(h, "GET", "/api/v1/photos/lookup").status, 405);
}

}  // namespace
}  // namespace qor_api::server
