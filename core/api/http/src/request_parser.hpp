#pragma once
// The reading side of a connection: Beast's request parser, with the head
// written straight into a `Request` (no field table of its own to build
// and copy from) and the body straight into the text the handler reads.
// Private to the library; included by the server and its fuzz target only
// (Beast is slow to compile).

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "qor/api/http/message.hpp"

namespace qor_api::http::detail {

// Appends without leaving a copy of what `out` held in memory it lets go
// of when it grows.
inline void append_wiped(std::string& out, const char* data, std::size_t n) {
  if (n > out.capacity() - out.size()) {
    std::string bigger;
    bigger.reserve(std::max(out.size() + n, 2 * out.capacity()));
    bigger.append(out);
    ::explicit_bzero(out.data(), out.size());
    out.swap(bigger);
  }
  out.append(data, n);
}

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  // Room for the fields a browser sends, so that they seldom regrow.
  static constexpr std::size_t kFieldsReserved = 12;

  explicit RequestParser(Request& req) : req_(req) { req_.headers.reserve(kFieldsReserved); }

  // 10 or 11, once the request line is read.
  unsigned version() const { return version_; }

  // Whether the head lets the connection carry another request: the first
  // Connection field, as HTTP/1.0 and HTTP/1.1 read it.
  bool keep_alive() const {
    namespace bhttp = boost::beast::http;
    auto connection = req_.headers.get("Connection");
    if (version_ < 11) return connection && bhttp::token_list{*connection}.exists("keep-alive");
    return !connection || !bhttp::token_list{*connection}.exists("close");
  }

  // Where body bytes go from now on: appended to `out` until it holds
  // `cap` bytes. With no target, or a full one, the parser stops at the
  // next body byte with `need_buffer`, leaving it unread.
  void body_into(std::string* out, std::size_t cap) {
    out_ = out;
    cap_ = cap;
  }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }

  // A request parser is never handed a status line.
  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_version;
  }

  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    req_.headers.add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec) {
    const std::size_t room = out_ == nullptr ? 0 : cap_ - std::min(cap_, out_->size());
    const std::size_t n = std::min(room, body.size());
    if (n != 0) append_wiped(*out_, body.data(), n);
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  Request& req_;
  unsigned version_ = 11;
  std::string* out_ = nullptr;
  std::size_t cap_ = 0;
};

}  // namespace qor_api::http::detail
