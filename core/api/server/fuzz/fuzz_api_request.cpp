// A request from bytes, through every layer of the API and the JSON body
// reader, and the photo-delete routes' readers of that body. Input: method, a line with the target,
// header lines "name: value", an empty line, then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qor/api/events/bus.hpp"
#include "qor/api/http/body.hpp"
#include "qor/api/http/websocket.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/routes_files/routes.hpp"
#include "qor/api/routes_photo_deletes/routes.hpp"
#include "qor/api/server/helpers.hpp"
#include "qor/api/server/server.hpp"
#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"

namespace {

using namespace qor_api;

class MemoryBody final : public http::BodySource {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<http::BodyRead> read(std::size_t limit) override {
    if (bytes_.size() > limit) co_return http::BodyRead{http::BodyRead::Kind::too_large, {}};
    co_return http::BodyRead{http::BodyRead::Kind::ok, bytes_};
  }

 private:
  std::string bytes_;
};

std::string_view next_line(std::string_view& in) {
  auto nl = in.find('\n');
  auto line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

std::shared_ptr<const secrets::Secrets> the_secrets() {
  static auto s = *secrets::Secrets::generate();
  return s;
}

// "$T" and "$M" stand for this run's API and media tokens, so that inputs
// can get past the checks.
std::string with_tokens(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && (text[i + 1] == 'T' || text[i + 1] == 'M')) {
      out += text[i + 1] == 'T' ? the_secrets()->api.expose() : the_secrets()->media.expose();
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

const http::Handler& api() {
  static auto secrets = the_secrets();
  static auto cx = std::make_shared<const auth::AuthContext>(
      auth::AuthContext{secrets, std::string("qor://localhost"), 4242});
  static auto h = [] {
    server::Router r;
    r.route("/api/v1/settings",
            {{"PATCH",
              [](const server::AppState&, http::Request& req) -> asio::awaitable<server::Answer> {
                auto body = co_await http::read_json_object(req);
                if (!body) co_return std::move(body.error());
                co_return http::json(body->dump());
              }}});
    r.route("/api/v1/photos/{hash}",
            {{"GET",
              [](const server::AppState&, http::Request& req) -> asio::awaitable<server::Answer> {
                auto key = server::idempotency_key(req.headers);
                if (!key) co_return std::unexpected(key.error());
                co_return http::no_content();
              }}});
    r.route("/api/v1/events/ticket", {{"POST", server::post_events_ticket}});
    r.route("/api/v1/events", {{"GET", server::get_events}});
    r.route("/api/v1/jobs/{id}", {{"GET", server::get_job}, {"DELETE", server::delete_job}});
    // Their bodies and ids are read before the engine is asked.
    routes_files::add_routes(r);
    // With no engine these stop after the body; their readers of the body
    // are called directly below.
    routes_photo_deletes::add_routes(r);
    r.fallback(server::fallback);
    server::AppState state;
    state.events = std::make_shared<events::EventBus>(qor_clock::SystemClock::shared());
    state.jobs = std::make_shared<jobs::JobStore>();
    state.jobs->start("delete_here", 1);
    return server::layered(std::move(r).bind(std::move(state)), cx,
                           {.writer = [](request_log::Level, std::string_view) {}});
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Request req;
  req.method = std::string(next_line(in));
  req.target = with_tokens(next_line(in));
  while (!in.empty()) {
    auto line = next_line(in);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    req.headers.add(line.substr(0, colon), with_tokens(value));
  }
  MemoryBody body{std::string(in)};
  req.body = &body;
  qor_async::TestLoop loop;
  auto task = qor_async::spawn(loop.ex(), api()(req));
  loop.drain();
  (void)task.wait_blocking();
  (void)request_log::route_class(req.path());
  (void)auth::query_param(req.query());
  (void)server::query_value(req.query(), "ticket");
  (void)http::is_websocket_upgrade(req);
  // The readers of the photo-delete bodies: hash lists, pages, expectations.
  const auto parsed = nlohmann::json::parse(in, nullptr, false);
  if (!parsed.is_discarded()) {
    (void)server::hashes_of(parsed);
    (void)routes_photo_deletes::lookup_page(parsed, 0);
    (void)routes_photo_deletes::lookup_page(parsed, 1);
    (void)routes_photo_deletes::expect_keep_of(parsed);
  }
  return 0;
}
