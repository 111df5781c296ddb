#include "qor/api/http/body.hpp"

#include <fmt/format.h>

#include "trim.hpp"

namespace qor_api::http {
namespace {

// Nesting depth outside strings; enough to refuse hostile bodies before the
// parser builds them.
bool nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// A refused body may carry secrets (recovery words) as well as an accepted
// one: its texts are zeroed before it is released.
void wipe_texts(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_texts(item);
  }
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  auto semi = value.find(';');
  auto mime = trim(value.substr(0, semi));
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = mime.substr(0, slash);
  auto sub = mime.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(sub, "json")) return true;
  return sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json");
}

asio::awaitable<std::expected<std::string, Response>> read_body(Request& req) {
  if (req.body == nullptr) co_return std::string();
  auto r = co_await req.body->read(req.body_limit);
  switch (r.kind) {
    case BodyRead::Kind::ok: co_return std::move(r.bytes);
    case BodyRead::Kind::too_large:
      co_return std::unexpected(plain_text(413, "length limit exceeded"));
    case BodyRead::Kind::failed: break;
  }
  co_return std::unexpected(plain_text(400, "failed to read the request body"));
}

asio::awaitable<std::expected<nlohmann::json, Response>> read_json_object(Request& req) {
  auto type = req.headers.get("Content-Type");
  if (!type || !is_json_content_type(*type)) {
    co_return std::unexpected(
        plain_text(415, "expected a request with Content-Type: application/json"));
  }
  auto bytes = co_await read_body(req);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (!nesting_within(*bytes, kMaxJsonDepth)) {
    co_return std::unexpected(
        plain_text(400, "failed to parse the request body as JSON: nested too deep"));
  }
  auto value = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  // Some bodies carry secrets (recovery words): the raw copy is zeroed
  // before it is released, so that only the parsed value, which its route
  // wipes, holds them.
  volatile char* raw = bytes->data();
  for (std::size_t i = 0; i < bytes->size(); ++i) raw[i] = 0;
  if (value.is_discarded()) {
    co_return std::unexpected(plain_text(400, "failed to parse the request body as JSON"));
  }
  if (!value.is_object()) {
    wipe_texts(value);
    co_return std::unexpected(wrong_json_form("expected a JSON object"));
  }
  co_return value;
}

Response wrong_json_form(std::string_view what) {
  return plain_text(422, fmt::format("failed to deserialize the JSON body: {}", what));
}

}  // namespace qor_api::http
