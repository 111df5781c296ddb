// The checks and the answer of a WebSocket upgrade, kept apart from the
// connection code so that handlers need not compile the HTTP library.
#include <utility>

#include "qor/api/http/websocket.hpp"
#include "trim.hpp"

namespace qor_api::http {
namespace {

// Whether any field `name` holds `token` in its comma-separated list.
bool has_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& f : headers.fields()) {
    if (!iequals(f.name, name)) continue;
    std::string_view rest = f.value;
    while (true) {
      auto comma = rest.find(',');
      if (iequals(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

bool is_websocket_upgrade(const Request& req) {
  if (req.method != "GET") return false;
  if (!has_token(req.headers, "Connection", "upgrade")) return false;
  if (!has_token(req.headers, "Upgrade", "websocket")) return false;
  if (req.headers.count("Sec-WebSocket-Key") != 1) return false;
  // A key is 16 bytes in base64: 24 characters.
  auto key = trim(*req.headers.get("Sec-WebSocket-Key"));
  if (key.size() != 24) return false;
  auto version = req.headers.get("Sec-WebSocket-Version");
  return version && trim(*version) == "13";
}

Response upgrade(WebSocketHandler run) {
  Response r;
  r.status = 101;
  r.websocket = std::move(run);
  return r;
}

}  // namespace qor_api::http
