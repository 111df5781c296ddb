// The frames on the wire when many messages are written at once: read by a
// hand-written frame reader over a raw socket (the layout as the WebSocket
// protocol defines it, independent of the server's code) and by Beast's own
// client.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "events_api.hpp"
#include "qor/api/http/websocket.hpp"
#include "ws_client.hpp"

namespace qor_api::testing {
namespace {

using nlohmann::json;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

struct RawFrame {
  std::string head;  // the header bytes, extended length included
  std::string payload;
};

// One frame from a server (never masked), as the protocol lays it out.
std::optional<RawFrame> read_frame(Client& c) {
  auto first = c.take(2);
  if (!first) return std::nullopt;
  RawFrame f{*first, {}};
  auto b1 = static_cast<unsigned char>(f.head[1]);
  if (b1 & 0x80) return std::nullopt;  // masked: not from a server
  std::uint64_t size = b1 & 0x7f;
  std::size_t extended = size == 126 ? 2 : size == 127 ? 8 : 0;
  if (extended) {
    auto more = c.take(extended);
    if (!more) return std::nullopt;
    f.head += *more;
    size = 0;
    for (unsigned char b : *more) size = (size << 8) | b;
  }
  auto payload = c.take(size);
  if (!payload) return std::nullopt;
  f.payload = std::move(*payload);
  return f;
}

// The smallest header for a final text frame of `size` bytes.
std::string expected_head(std::uint64_t size) {
  std::string h = "\x81";
  if (size < 126) return h + static_cast<char>(size);
  if (size <= 0xffff) {
    return h + '\x7e' + static_cast<char>(size >> 8) + static_cast<char>(size & 0xff);
  }
  h += '\x7f';
  for (int i = 7; i >= 0; --i) h += static_cast<char>((size >> (8 * i)) & 0xff);
  return h;
}

// Upgrades `c` at `target`; true on 101.
bool raw_upgrade(EventsApi& api, Client& c, std::string_view target, bool bearer = false) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"Origin", std::string(kOrigin)},
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  if (bearer) fields.emplace_back("Authorization", api.bearer());
  auto r = c.exchange(api.raw("GET", target, fields));
  return r && r->status == 101;
}

// Sizes at the edges of the three length forms, as one batch; then "end".
constexpr std::array<std::size_t, 8> kSizes = {0, 1, 125, 126, 127, 65535, 65536, 100000};

std::string filler(std::size_t k) { return std::string(kSizes[k], static_cast<char>('a' + k)); }

EventsOptions with_batch_route() {
  return {.extra_routes = [](server::Router& r) {
    r.route(
        "/api/v1/test/batch",
        {{"GET", [](const server::AppState&, http::Request&) -> asio::awaitable<server::Answer> {
            co_return http::upgrade([](http::WebSocket& ws) -> asio::awaitable<void> {
              http::TextBatch batch;
              for (std::size_t k = 0; k < kSizes.size(); ++k) batch.add(filler(k));
              batch.add({"ab", "", "c", "d"});
              if (!co_await ws.send(batch)) co_return;
              if (!co_await ws.send_text("end")) co_return;
              while (co_await ws.read()) {
              }
            });
          }}});
  }};
}

TEST(WebSocketFrames, ABatchIsOneFramePerMessageWithTheSmallestLengthForm) {
  EventsApi api(with_batch_route());
  // The known headers, written out by hand.
  const std::vector<std::string> heads = {"8100",
                                          "8101",
                                          "817d",
                                          "817e007e",
                                          "817e007f",
                                          "817effff",
                                          "817f0000000000010000",
                                          "817f00000000000186a0"};

  Client raw(api.port_);
  ASSERT_TRUE(raw_upgrade(api, raw, "/api/v1/test/batch", true));
  for (std::size_t k = 0; k < kSizes.size(); ++k) {
    auto f = read_frame(raw);
    ASSERT_TRUE(f) << k;
    EXPECT_EQ(hex(f->head), heads[k]);
    EXPECT_EQ(f->head, expected_head(kSizes[k]));
    EXPECT_EQ(f->payload, filler(k));
  }
  auto joined = read_frame(raw);
  ASSERT_TRUE(joined);
  EXPECT_EQ(hex(joined->head), "8104");
  EXPECT_EQ(joined->payload, "abcd");
  auto end = read_frame(raw);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->payload, "end");

  // Beast's client reads the same stream message by message.
  WsClient ws(api.port_, "/api/v1/test/batch", std::string(kOrigin),
              {{"Authorization", api.bearer()}});
  ASSERT_TRUE(ws.ok());
  for (std::size_t k = 0; k < kSizes.size(); ++k) {
    EXPECT_EQ(ws.next(), filler(k)) << k;
    EXPECT_TRUE(ws.stream().got_text());
  }
  EXPECT_EQ(ws.next(), "abcd");
  EXPECT_EQ(ws.next(), "end");
}

TEST(WebSocketFrames, ABurstOfEventsArrivesAsOneFramePerEventInOrder) {
  EventsApi api;
  Client raw(api.port_);
  ASSERT_TRUE(raw_upgrade(api, raw, "/api/v1/events?ticket=" + api.ticket()));
  auto beast = api.connect();
  auto hello = read_frame(raw);
  ASSERT_TRUE(hello);
  EXPECT_EQ(json::parse(hello->payload)["type"], "hello");
  beast->next();

  // All three length forms among them.
  auto pad = [](int i) -> std::size_t { return i % 50 == 7 ? 70000 : i % 5 == 1 ? 300 : 0; };
  constexpr int kBurst = 200;
  api.publish_burst(kBurst, [&](int i) {
    return json{{"i", i}, {"pad", std::string(pad(i), 'p')}};
  });
  for (int i = 0; i < kBurst; ++i) {
    auto f = read_frame(raw);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->head, expected_head(f->payload.size())) << i;
    auto j = json::parse(f->payload);
    EXPECT_EQ(j["seq"], i + 1);
    EXPECT_EQ(j["data"]["i"], i);
    EXPECT_EQ(j["data"]["pad"].get<std::string>().size(), pad(i));

    auto b = json::parse(beast->next());
    EXPECT_EQ(b["seq"], i + 1);
    EXPECT_EQ(b["data"]["i"], i);
  }
}

TEST(WebSocketFrames, PongsGoBetweenFramesNeverInsideThem) {
  EventsApi api;
  auto ws = api.connect();
  ws->next();  // hello
  std::vector<std::string> pongs;
  ws->stream().control_callback(
      [&](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
        if (kind == boost::beast::websocket::frame_type::pong) {
          pongs.emplace_back(payload.data(), payload.size());
        }
      });
  // About 8 MB on its way, more than the socket buffers hold: the pongs
  // queue behind frames being written.
  constexpr int kBurst = 200;
  api.publish_burst(kBurst, [](int i) { return json{{"i", i}, {"pad", std::string(40000, 'p')}}; });
  constexpr std::size_t kPings = 20;
  for (std::size_t p = 0; p < kPings; ++p) {
    auto name = "p" + std::to_string(p);
    boost::beast::websocket::ping_data data;
    data.assign(name.data(), name.size());
    ws->stream().ping(data);
  }
  for (int i = 0; i < kBurst; ++i) {
    auto got = ws->read();
    ASSERT_TRUE(got && !got->closed) << i;
    // Found, not parsed: 8 MB of JSON is slow in a sanitized build.
    ASSERT_NE(got->text.find(",\"seq\":" + std::to_string(i + 1) + ","), std::string::npos) << i;
  }
  // The last pongs may still be on their way behind the last frame.
  for (int wait = 0; wait < 100 && pongs.size() < kPings; ++wait) {
    ws->read(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(pongs.size(), kPings);
  for (std::size_t p = 0; p < kPings; ++p) EXPECT_EQ(pongs[p], "p" + std::to_string(p));
}

}  // namespace
}  // namespace qor_api::testing
