#pragma once
// Requests and answers of the local API as plain values, so that the layers
// and routes are written (and tested) without the HTTP library; only the
// server's connection code speaks the wire format.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "qor/async/asio.hpp"

namespace qor_api {
namespace asio = boost::asio;
}  // namespace qor_api

namespace qor_api::http {

// Header fields in arrival order. Names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void add(std::string_view name, std::string_view value);
  // Room for `n` fields in all, so that adding them allocates once.
  void reserve(std::size_t n) { fields_.reserve(n); }
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Inline: every header lookup compares names, most of them of another
// length or of the same case.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i], y = b[i];
    if (x == y) continue;
    const char lx = (x >= 'A' && x <= 'Z') ? static_cast<char>(x + 32) : x;
    const char ly = (y >= 'A' && y <= 'Z') ? static_cast<char>(y + 32) : y;
    if (lx != ly) return false;
  }
  return true;
}
// Bytes 0x20..0x7E and the tab only.
bool visible_ascii(std::string_view s);

// Reading the body of the request, done by the connection. `limit` is the
// most the reader accepts; it never takes more than `limit + 1` bytes off
// the connection.
struct BodyRead {
  enum class Kind : std::uint8_t { ok, too_large, failed };
  Kind kind = Kind::ok;
  std::string bytes;
};

class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual asio::awaitable<BodyRead> read(std::size_t limit) = 0;
};

// Values that layers hand to inner layers and handlers, one per type.
class Extensions {
 public:
  template <class T>
  void put(std::shared_ptr<T> value) {
    for (auto& [type, v] : items_) {
      if (type == typeid(T)) {
        v = std::move(value);
        return;
      }
    }
    items_.emplace_back(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> get() const {
    for (const auto& [type, v] : items_) {
      if (type == typeid(T)) return std::static_pointer_cast<T>(v);
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path and query as sent
  Headers headers;
  // Null for a request built without a connection (its body is empty).
  BodySource* body = nullptr;
  // The most the body may hold when a handler reads it.
  std::size_t body_limit = kDefaultBodyLimit;
  // The `{name}` segments of the matched route, in order.
  std::vector<std::pair<std::string, std::string>> params;
  Extensions extensions;
  // Set by the request checks when the request showed this run's secret:
  // the server then no longer counts its connection among the ones it may
  // close to make room.
  bool trusted = false;

  // The path without the query; "/" when empty.
  std::string_view path() const;
  // The text after the first "?", or empty.
  std::string_view query() const;
  std::optional<std::string_view> param(std::string_view name) const;
};

// A body handed to the client piece by piece as it takes them, so that a
// large file never sits in memory whole and no thread waits on a slow
// client. The answer announces `size` bytes; a source that ends short of
// them makes the server close the connection after what it sent, and the
// source is dropped (closing what it holds) as soon as the client leaves.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual std::uint64_t size() const = 0;
  // The next piece, asked for only once the previous one has left;
  // empty when there is nothing more.
  virtual asio::awaitable<std::string> next() = 0;
};

class WebSocket;
// Runs a connection taken over by a WebSocket upgrade (websocket.hpp).
using WebSocketHandler = std::function<asio::awaitable<void>(WebSocket&)>;

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from here instead of `body`.
  std::shared_ptr<BodyStream> stream;
  // Set by `upgrade`: the server completes the WebSocket handshake and
  // hands the connection to this function instead of writing the answer.
  WebSocketHandler websocket;
  // The body carries a secret: the server zeroes every copy it makes of
  // it once it has been sent.
  bool wipe_after_send = false;
};

// A plain-text answer, the form in which body reading reports its refusals.
Response plain_text(std::uint16_t status, std::string_view text);
// 200 (or `status`) with a JSON body.
Response json(std::string body, std::uint16_t status = 200);
Response no_content();

using Handler = std::function<asio::awaitable<Response>(Request&)>;

}  // namespace qor_api::http
