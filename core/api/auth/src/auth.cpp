#include "qor/api/auth/auth.hpp"

#include <charconv>

namespace qor_api::auth {
namespace {

using errors::ApiError;

constexpr std::string_view kEventsPath = "/api/v1/events";
constexpr std::string_view kMediaPrefix = "/api/v1/media/";
constexpr std::string_view kBearer = "Bearer ";

// One value of a header that must not be ambiguous. A repeated field is
// refused like a wrong one: whichever copy a check read, another part of
// the stack might read the other.
std::optional<std::string_view> single(const http::Request& req, std::string_view name) {
  if (req.headers.count(name) != 1) return std::nullopt;
  return req.headers.get(name);
}

// Exactly "127.0.0.1:" and the port in decimal, compared without making
// the text for every request.
bool is_our_host(std::string_view host, std::uint16_t port) {
  constexpr std::string_view kLoopback = "127.0.0.1:";
  if (!host.starts_with(kLoopback)) return false;
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  return host.substr(kLoopback.size()) ==
         std::string_view(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

std::optional<std::string_view> query_param(std::string_view query) {
  while (true) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "mt") return piece.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::expected<void, ApiError> check(const AuthContext& cx, const http::Request& req) {
  auto host = single(req, "Host");
  if (!host || !http::visible_ascii(*host) || !is_our_host(*host, cx.port)) {
    return std::unexpected(ApiError::make(403, "forbidden_origin", "bad or missing Host header"));
  }

  auto origin_count = req.headers.count("Origin");
  if (origin_count > 1)
    return std::unexpected(ApiError::make(403, "forbidden_origin", "wrong Origin"));
  if (auto origin = req.headers.get("Origin"); origin && http::visible_ascii(*origin)) {
    if (!cx.allowed_origin || *origin != *cx.allowed_origin) {
      return std::unexpected(ApiError::make(403, "forbidden_origin", "wrong Origin"));
    }
  }

  auto path = req.path();
  if (path == kEventsPath) return {};

  if (path.starts_with(kMediaPrefix)) {
    if (req.method != "GET") {
      return std::unexpected(
          ApiError::make(401, "unauthorized", "the media token only opens GET /media"));
    }
    auto mt = query_param(req.query());
    if (!mt || !cx.secrets || !cx.secrets->media.matches(*mt)) {
      return std::unexpected(ApiError::make(401, "unauthorized", "missing or wrong media token"));
    }
    return {};
  }

  auto authz = single(req, "Authorization");
  if (!authz || !http::visible_ascii(*authz) || authz->size() < kBearer.size() ||
      !authz->starts_with(kBearer) || !cx.secrets ||
      !cx.secrets->api.matches(authz->substr(kBearer.size()))) {
    return std::unexpected(ApiError::make(401, "unauthorized", "missing or wrong token"));
  }
  return {};
}

void add_cors_headers(const AuthContext& cx, http::Response& r) {
  if (!cx.allowed_origin) return;
  // Room for the four at once, rather than a regrowth for each.
  r.headers.reserve(r.headers.fields().size() + 4);
  // A tab is allowed in a header value, but no other control character.
  if (http::visible_ascii(*cx.allowed_origin)) {
    r.headers.set("Access-Control-Allow-Origin", *cx.allowed_origin);
  } else {
    r.headers.erase("Access-Control-Allow-Origin");
  }
  r.headers.set("Access-Control-Allow-Headers",
                "Authorization, Content-Type, If-None-Match, If-Match, Idempotency-Key");
  r.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
  r.headers.set("Access-Control-Expose-Headers", "ETag");
}

http::Handler auth(std::shared_ptr<const AuthContext> cx, http::Handler inner) {
  return [cx = std::move(cx),
          inner = std::move(inner)](http::Request& req) -> asio::awaitable<http::Response> {
    if (req.method == "OPTIONS") {
      auto r = http::no_content();
      add_cors_headers(*cx, r);
      co_return r;
    }
    if (auto ok = check(*cx, req); !ok) {
      auto r = ok.error().into_response();
      add_cors_headers(*cx, r);
      co_return r;
    }
    // The event socket's path passes without a secret: its ticket is
    // checked by its handler (an upgrade counts as trusted there).
    req.trusted = req.path() != kEventsPath;
    auto r = co_await inner(req);
    add_cors_headers(*cx, r);
    co_return r;
  };
}

}  // namespace qor_api::auth
