/*
 * Checks how API errors are written as JSON and how plain text refusals are turned into them. The
 * first three tests build ApiError values, directly or from an IndexError, and compare status,
 * code, message and body. The last one sends ready responses through body_errors::rewrite and
 * compares what comes out. Bodies are compared as whole strings, so a change in key order, wording
 * or escaping fails here. Cases share no state and can run in any order.
 */
#include "qor/api/errors/api_error.hpp"

#include <gtest/gtest.h>

#include "qor/api/errors/body_errors.hpp"

namespace qor_api::errors {
namespace {

using qor_files::error::IndexError;

// An error without details or a retry time has neither key in its body, instead of a null or an
// empty object.
TEST(ApiError, WritesTheFixedKeyOrderAndOnlyWhatIsSet) {
  EXPECT_EQ(ApiError::not_found("no such route").body(),
            R"({"error":{"code":"not_found","message":"no such route"}})");
  // Details keep their own keys sorted; the error's keys keep their order.
  auto e = ApiError::make(429, "busy", "too many tries")
               .with_details({{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}})
               .with_retry_after_ms(0);
  // A retry time of 0 still counts as set, so it is written. "zeta" was given before "alpha", and
  // "b" before "a", yet both levels come out sorted.
  EXPECT_EQ(
      e.body(),
      R"({"error":{"code":"busy","message":"too many tries","details":{"alpha":{"a":1,"b":2},"zeta":1},)"
      R"("retry_after_ms":0}})");
  auto r = e.into_response();
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
}

// Pins the status, code and fixed message that belong to each named constructor, since a caller
// passes at most the variable part.
TEST(ApiError, ConstructorsGiveTheirStatusCodeAndDetails) {
  struct Case {
    ApiError e;
    std::uint16_t status;
    std::string_view body;
  };
  // key_store_locked takes the store first and the reason second, while the body shows them
  // sorted, so swapped arguments would show up as swapped values.
  std::vector<Case> cases{
      {ApiError::bad_request("x"), 400, R"({"error":{"code":"bad_request","message":"x"}})"},
      {ApiError::gone("x"), 410, R"({"error":{"code":"gone","message":"x"}})"},
      {ApiError::key_store_locked("secret_service", "locked"), 503,
       R"({"error":{"code":"key_store_locked","message":"the system key store cannot be used now",)"
       R"("details":{"reason":"locked","store":"secret_service"}}})"},
      {ApiError::recovery_words_unreadable(), 503,
       R"({"error":{"code":"key_store_refused","message":"the key store cannot give the recovery words now",)"
       R"("details":{"reason":"other"}}})"},
      {ApiError::not_available_headless(), 501,
       R"({"error":{"code":"not_available_headless","message":"needs a local window or local rights"}})"},
      {ApiError::validation_failed("Idempotency-Key")
           .with_details(
               ApiError::validation_fields({{"Idempotency-Key", "too_long"}, {"a", "required"}})),
       422,
       R"({"error":{"code":"validation_failed","message":"Idempotency-Key","details":{"fields":[)"
       R"({"field":"Idempotency-Key","problem":"too_long"},{"field":"a","problem":"required"}]}}})"},
      // Text that is not UTF-8 is written replaced, never as broken JSON.
      {ApiError::internal("bad \xff byte \"q\""), 500,
       "{\"error\":{\"code\":\"internal\",\"message\":\"bad \xef\xbf\xbd byte \\\"q\\\"\"}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.status(), c.status);
    EXPECT_EQ(c.e.body(), c.body);
  }
}

// Unusable becomes 412 with a fixed prefix before its reason, and Invalid becomes 400 with its
// text unchanged.
TEST(ApiError, ConvertsTheLibraryError) {
  auto unusable = ApiError::from(IndexError(IndexError::Unusable{"other_device"}));
  EXPECT_EQ(unusable.status(), 412);
  EXPECT_EQ(unusable.code(), "precondition_failed");
  EXPECT_EQ(unusable.message(), "the main folder cannot be used: other_device");
  auto invalid = ApiError::from(IndexError(IndexError::Invalid{"no such month"}));
  EXPECT_EQ(invalid.status(), 400);
  EXPECT_EQ(invalid.message(), "no such month");
  // Locked stands for a kind without a status of its own: it becomes 500 and keeps the library's
  // message, which is read from the same object.
  IndexError locked(IndexError::Locked{});
  auto other = ApiError::from(locked);
  EXPECT_EQ(other.status(), 500);
  EXPECT_EQ(other.code(), "internal");
  EXPECT_EQ(other.message(), locked.message());
}

// A refusal is rewritten when both its status and its content type match. 415 and 422 leave as
// 400, while 413 keeps its status.
TEST(BodyErrors, RewritesOnlyPlainTextRefusals) {
  struct Case {
    http::Response in;
    std::uint16_t status;
    std::string body;
    // Cases that name no limit use the default, which the message shows as 1 MiB; 16 * 1024 * 1024
    // divided by 1024 * 1024 gives 16.
    std::size_t limit = http::kDefaultBodyLimit;
  };
  // Replaces the type that plain_text set, so the status still qualifies and the type alone
  // decides.
  auto with_type = [](http::Response r, std::string_view type) {
    r.headers.set("Content-Type", type);
    return r;
  };
  std::vector<Case> cases{
      {http::plain_text(415, "x"), 400,
       R"({"error":{"code":"bad_request","message":"the body must be JSON with Content-Type application/json"}})"},
      {http::plain_text(413, "x"), 413,
       R"({"error":{"code":"too_large","message":"the request body is over 1 MiB"}})"},
      // A bulk route names its own limit.
      {http::plain_text(413, "x"), 413,
       R"({"error":{"code":"too_large","message":"the request body is over 16 MiB"}})",
       16 * 1024 * 1024},
      {http::plain_text(400, "x"), 400,
       R"({"error":{"code":"bad_request","message":"the request is not valid: wrong JSON or a wrong value"}})"},
      {http::plain_text(422, "x"), 400,
       R"({"error":{"code":"bad_request","message":"the request is not valid: wrong JSON or a wrong value"}})"},
      // Passed unchanged: other statuses, JSON answers, odd content types.
      {http::plain_text(405, ""), 405, ""},
      {http::plain_text(500, "boom"), 500, "boom"},
      {ApiError::validation_failed("f").into_response(), 422,
       R"({"error":{"code":"validation_failed","message":"f"}})"},
      {with_type(http::plain_text(400, "raw"), "text/html"), 400, "raw"},
      {with_type(http::plain_text(400, "raw"), "text/plain\x01"), 400, "raw"},
  };
  // Not const, because the response is moved out of the case; the expected values stay readable
  // afterwards.
  for (auto& c : cases) {
    auto out = body_errors::rewrite(std::move(c.in), c.limit);
    EXPECT_EQ(out.status, c.status) << c.body;
    EXPECT_EQ(out.body, c.body);
    // A body that starts with a brace is an API error here, whether rewritten or passed through,
    // so both must forbid caching.
    if (out.body.starts_with("{")) {
      EXPECT_EQ(out.headers.get("Cache-Control"), "no-store");
    }
  }
}

}  // namespace
}  // namespace qor_api::errors
