/*
 * Builds a table of path patterns and turns it into a single request handler. Registration cuts a
 * pattern into literal and {name} segments and refuses a second route of the same shape; bind then
 * moves the table, the fallback and the state into one shared constant block. A request is matched
 * by path first and by method second, so a known path with a wrong method gets 405 and not the
 * fallback. Path parameters and the route's body limit are written into the request before the
 * handler runs.
 */
#include "qor/api/server/router.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

namespace qor_api::server {
namespace {

// Held on the stack for the paths the routes have: a request's lookup
// allocates nothing.
using Segments = boost::container::small_vector<std::string_view, 12>;

// Empty segments are kept, so "/a/b/" gives "a", "b" and "", and "/" gives one empty segment. The
// pieces are views into path, whose characters must outlive them.
template <class Out = Segments>
Out split(std::string_view path) {
  Out out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

asio::awaitable<http::Response> run(const RouteHandler& h, const AppState& state,
                                    http::Request& req) {
  // The error is made only for a handler that threw.
  std::optional<Answer> a;
  std::string failure;
  try {
    a.emplace(co_await h(state, req));
  } catch (const boost::system::system_error& e) {
    // The task is being stopped: let it unwind.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!a) co_return errors::ApiError::internal(failure).into_response();
  // Two layers are unwrapped here: the optional says whether the handler returned at all, the
  // Answer inside it whether it succeeded.
  co_return *a ? std::move(**a) : a->error().into_response();
}

}  // namespace

Router& Router::route(std::string_view pattern, std::vector<Method> methods,
                      std::optional<std::size_t> body_limit) {
  Route r;
  for (auto seg : split<std::vector<std::string_view>>(pattern)) {
    // The size test comes first because front and back need a non-empty segment. "{id}" is stored
    // as a parameter with the text id.
    bool param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    r.segments.push_back(Segment{param, std::string(param ? seg.substr(1, seg.size() - 2) : seg)});
  }
  r.methods = std::move(methods);
  r.body_limit = body_limit;
  add(std::move(r));
  return *this;
}

Router& Router::merge(Router other) {
  // Only the routes are taken over; a fallback set on the other router is dropped.
  for (auto& r : other.routes_) add(std::move(r));
  return *this;
}

void Router::add(Route r) {
  // A request takes the first route of its shape whatever its method, so a
  // second route of one shape would never be served: a fault of the
  // program's assembly, told at its start rather than found by a user.
  for (const auto& kept : routes_) {
    if (kept.segments.size() != r.segments.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < r.segments.size(); ++i) {
      const auto& a = kept.segments[i];
      const auto& b = r.segments[i];
      // Parameter names do not count: /jobs/{id} and /jobs/{name} clash, while /jobs/{id} and
      // /jobs/list can stand together.
      same = a.param == b.param && (a.param || a.text == b.text);
    }
    if (!same) continue;
    std::string path;
    for (const auto& seg : r.segments) path += "/" + (seg.param ? "{" + seg.text + "}" : seg.text);
    throw std::logic_error("the route " + path + " is registered twice");
  }
  routes_.push_back(std::move(r));
}

Router& Router::fallback(RouteHandler handler) {
  fallback_ = std::move(handler);
  return *this;
}

http::Handler Router::bind(AppState state) && {
  struct Bound {
    std::vector<Route> routes;
    RouteHandler fallback;
    AppState state;
  };
  auto b = std::make_shared<const Bound>(
      Bound{std::move(routes_), std::move(fallback_), std::move(state)});
  // The coroutine reaches b through this closure, so the handler object must live until the calls
  // it started have ended.
  return [b](http::Request& req) -> asio::awaitable<http::Response> {
    auto segs = split(req.path());
    const Route* best = nullptr;
    for (const auto& r : b->routes) {
      if (r.segments.size() != segs.size()) continue;
      bool ok = true;
      for (std::size_t i = 0; ok && i < segs.size(); ++i) {
        // A parameter does not take an empty segment, so /jobs/ does not match /jobs/{id}.
        ok = r.segments[i].param ? !segs[i].empty() : r.segments[i].text == segs[i];
      }
      if (!ok) continue;
      if (best == nullptr) {
        best = &r;
        continue;
      }
      // The first segment where they differ decides: a literal wins.
      for (std::size_t i = 0; i < segs.size(); ++i) {
        if (r.segments[i].param != best->segments[i].param) {
          if (!r.segments[i].param) best = &r;
          break;
        }
      }
    }
    if (best == nullptr) {
      if (b->fallback) co_return co_await run(b->fallback, b->state, req);
      co_return errors::ApiError::not_found("no such route").into_response();
    }

    const Method* chosen = nullptr;
    for (const auto& m : best->methods) {
      if (m.method == req.method) chosen = &m;
    }
    // GET stands in for HEAD only when the route lists no HEAD of its own.
    if (chosen == nullptr && req.method == "HEAD") {
      for (const auto& m : best->methods) {
        if (m.method == "GET") chosen = &m;
      }
    }
    if (chosen == nullptr) {
      http::Response r;
      r.status = 405;
      std::string allow;
      for (const auto& m : best->methods) {
        if (!allow.empty()) allow += ", ";
        allow += m.method;
        if (m.method == "GET") allow += ", HEAD";
      }
      r.headers.set("Allow", allow);
      co_return r;
    }

    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (best->segments[i].param)
        req.params.emplace_back(best->segments[i].text, std::string(segs[i]));
    }
    // Without a limit of its own, the route keeps the one already set on the request.
    if (best->body_limit) req.body_limit = *best->body_limit;
    co_return co_await run(chosen->handler, b->state, req);
  };
}

}  // namespace qor_api::server
