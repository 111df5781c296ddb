// Frames of the server's text messages, made here rather than by Beast so
// that many can go out in one write. A server's frames are never masked.
#include <array>
#include <cstdint>

#include "qor/api/http/websocket.hpp"

namespace qor_api::http {

void TextBatch::add(std::initializer_list<std::string_view> parts) {
  std::uint64_t size = 0;
  for (auto p : parts) size += p.size();
  constexpr std::uint8_t kFinalText = 0x81;
  std::array<char, 10> head{};
  std::size_t head_size = 2;
  head[0] = static_cast<char>(kFinalText);
  if (size < 126) {
    head[1] = static_cast<char>(size);
  } else if (size <= 0xffff) {
    head[1] = 126;
    head[2] = static_cast<char>(size >> 8);
    head[3] = static_cast<char>(size & 0xff);
    head_size = 4;
  } else {
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>((size >> (56 - 8 * i)) & 0xff);
    head_size = 10;
  }
  wire_.append(head.data(), head_size);
  for (auto p : parts) wire_.append(p);
  ++messages_;
}

asio::awaitable<bool> WebSocket::send_text(std::string text) {
  TextBatch one;
  one.add(text);
  co_return co_await send(one);
}

}  // namespace qor_api::http
