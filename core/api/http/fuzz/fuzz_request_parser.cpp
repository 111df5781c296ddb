// Requests from bytes, read by the server's parser beside Beast's own
// parser of whole messages, both handed the bytes in the same pieces: they
// agree on the error, the request line, every field in order, keep-alive,
// the announced length and the body, except that the server's never takes
// more body than the room it was given.
// Input: a byte of settings (piece size, header limit), a byte of body
// room (255: no limit), then the bytes from the client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "../src/request_parser.hpp"

namespace {

namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

void check(bool ok) {
  if (!ok) std::abort();
}

// Hands `in` to `p` as a connection does: a buffer topped up `piece` bytes
// at a time and parsed as far as it goes, until the head (or the whole
// request) is read, the parser stops, or the bytes end.
template <class Parser>
error_code feed(Parser& p, std::string_view& in, std::string& pending, std::size_t piece,
                bool head_only) {
  for (;;) {
    if (head_only ? p.is_header_done() : p.is_done()) return {};
    error_code ec;
    std::size_t used = 0;
    if (!pending.empty()) {
      used = p.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec && ec != bhttp::error::need_more) return ec;
      if (!ec && used != 0) continue;
    }
    if (in.empty()) {
      if (!p.got_some()) return bhttp::error::end_of_stream;
      p.put_eof(ec);
      return ec ? ec : error_code(bhttp::error::partial_message);
    }
    const std::size_t take = std::min(piece, in.size());
    pending.append(in.substr(0, take));
    in.remove_prefix(take);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + (data[0] & 63);
  const std::uint32_t header_limit = (data[0] & 64) != 0 ? 128 : 8192;
  const std::size_t cap = data[1] == 255 ? std::numeric_limits<std::size_t>::max() : data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  qor_api::http::Request req;
  qor_api::http::detail::RequestParser ours(req);
  bhttp::request_parser<bhttp::dynamic_body> ref;
  for (bhttp::basic_parser<true>* p : {static_cast<bhttp::basic_parser<true>*>(&ours),
                                       static_cast<bhttp::basic_parser<true>*>(&ref)}) {
    p->header_limit(header_limit);
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  std::string_view in_ours = bytes, in_ref = bytes;
  std::string pending_ours, pending_ref;

  const auto head_ours = feed(ours, in_ours, pending_ours, piece, true);
  const auto head_ref = feed(ref, in_ref, pending_ref, piece, true);
  check(head_ours == head_ref);
  if (head_ours) return 0;

  const auto& msg = ref.get();
  check(req.method == std::string_view(msg.method_string()));
  check(req.target == std::string_view(msg.target()));
  check(ours.version() == msg.version());
  check(ours.keep_alive() == msg.keep_alive());
  check(ours.chunked() == ref.chunked());
  check(ours.content_length() == ref.content_length());
  const auto& fields = req.headers.fields();
  std::size_t i = 0;
  for (const auto& f : msg) {
    check(i < fields.size());
    check(fields[i].name == std::string_view(f.name_string()));
    check(fields[i].value == std::string_view(f.value()));
    ++i;
  }
  check(i == fields.size());

  std::string body;
  ours.body_into(&body, cap);
  const auto body_ours = feed(ours, in_ours, pending_ours, piece, false);
  const auto body_ref = feed(ref, in_ref, pending_ref, piece, false);
  ours.body_into(nullptr, 0);
  check(body.size() <= cap);
  const auto full = boost::beast::buffers_to_string(msg.body().data());
  if (body_ours == bhttp::error::need_buffer) {
    // Stopped at the room given, with more body on its way.
    check(body.size() == cap && full.size() > cap && full.compare(0, cap, body) == 0);
  } else {
    check(body_ours == body_ref);
    check(body == full);
  }
  return 0;
}
