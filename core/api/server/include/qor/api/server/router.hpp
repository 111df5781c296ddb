#pragma once
// The route table: path patterns whose `{name}` segments match one
// non-empty segment each, literal segments winning over parameters; a
// route serving GET also answers HEAD; a known path with an unserved method
// is 405 with Allow; anything else goes to the fallback.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/http/message.hpp"
#include "qor/api/server/app_state.hpp"

namespace qor_api::server {

using Answer = std::expected<http::Response, errors::ApiError>;
using RouteHandler = std::function<asio::awaitable<Answer>(const AppState&, http::Request&)>;

inline constexpr std::size_t kBulkBodyLimit = 16 * 1024 * 1024;

class Router {
 public:
  struct Method {
    std::string method;
    RouteHandler handler;
  };

  // One route with all its methods; `body_limit` replaces the default
  // limit on this route. A second route of a shape already routed (the same
  // literals, a parameter in the same places) throws std::logic_error.
  Router& route(std::string_view pattern, std::vector<Method> methods,
                std::optional<std::size_t> body_limit = std::nullopt);
  // Takes the routes of `other` (it brings no layers).
  Router& merge(Router other);
  Router& fallback(RouteHandler handler);

  // The routing step with `state` bound; the layers go around it.
  http::Handler bind(AppState state) &&;

 private:
  struct Segment {
    bool param;
    std::string text;
  };
  struct Route {
    std::vector<Segment> segments;
    std::vector<Method> methods;
    std::optional<std::size_t> body_limit;
  };

  // Refuses a route whose shape one already kept has (std::logic_error).
  void add(Route r);

  std::vector<Route> routes_;
  RouteHandler fallback_;
};

}  // namespace qor_api::server
