// The nine frame errors, their texts and wire codes, and how each failure
// the QUIC layer reports becomes one of them.

#include <gtest/gtest.h>

#include "qor/net/frame/frame_error.hpp"

namespace qor_net::frame {
namespace {

using codes::ErrorCode;
using qor_quic::CloseKind;
using qor_quic::CloseReason;
using qor_quic::Error;

// Checks each kind against its short name, its full text and the code told to the peer. These
// strings are literals, so rewording a message in FrameError means changing its row here too.
TEST(FrameError, TextsAndWireCodes) {
  struct Case {
    FrameError error;
    std::string_view code;
    std::string text;
    ErrorCode wire;
  };
  // peer_closed has two rows because 12 has a name in the code table and 99 has none: the second
  // must read "other (99)" and still carry 99 as its wire code.
  const Case cases[] = {
      {FrameError::truncated(), "truncated", "the stream ended inside a frame",
       ErrorCode::malformed},
      {FrameError::empty(), "empty", "a frame of length 0", ErrorCode::malformed},
      {FrameError::too_long(1048577), "too_long", "a frame of 1048577 bytes, over the limit",
       ErrorCode::limit_exceeded},
      {FrameError::cbor({7, qor_cbor::Reason::tag}), "cbor",
       "not deterministic CBOR at byte 7: a tag", ErrorCode::malformed},
      {FrameError::not_map(), "not_map", "a message that is not a CBOR map", ErrorCode::malformed},
      {FrameError::peer_closed(12), "peer_closed",
       "the peer closed the connection: device_removed (12)", ErrorCode::device_removed},
      {FrameError::peer_closed(99), "peer_closed", "the peer closed the connection: other (99)",
       ErrorCode::from_code(99)},
      {FrameError::peer_stopped(5), "peer_stopped", "the peer stopped the stream: not_ready (5)",
       ErrorCode::not_ready},
      {FrameError::closed_here(), "closed_here", "the connection was closed here",
       ErrorCode::cancelled},
      {FrameError::stream("the connection timed out"), "stream", "stream: the connection timed out",
       ErrorCode::timeout},
  };
  // The wire check adds the text so that a failure names its row.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.error_code(), c.wire) << c.text;
  }
}

// Sends each QUIC failure through both directions, since read_error and write_error must agree on
// every row.
TEST(FrameError, QuicFailuresAreTranslated) {
  struct Case {
    const char* what;
    Error failure;
    FrameError expected;
  };
  // A peer close with code 0 is still peer_closed, not a clean end. The row closed with 9 on this
  // side expects a closed_here without the 9. Some texts are taken from the QUIC layer itself, so
  // they follow its wording, while those for the time-out and the stateless reset are fixed here.
  const Case cases[] = {
      {"reset", Error::stream_reset(5), FrameError::peer_stopped(5)},
      {"stopped", Error::stream_stopped(6), FrameError::peer_stopped(6)},
      {"peer close", Error::connection_lost({CloseKind::peer_application, 12, "device_removed"}),
       FrameError::peer_closed(12)},
      {"peer close 0", Error::connection_lost({CloseKind::peer_application, 0, ""}),
       FrameError::peer_closed(0)},
      {"closed here", Error::connection_lost({CloseKind::closed_here, 9, ""}),
       FrameError::closed_here()},
      {"endpoint closed", Error::endpoint_closed(), FrameError::closed_here()},
      {"idle", Error::connection_lost({CloseKind::idle_timeout, 0, ""}),
       FrameError::stream("the connection timed out")},
      {"transport", Error::connection_lost({CloseKind::transport_error, 0x0a, "bad frame"}),
       FrameError::stream(CloseReason{CloseKind::transport_error, 0x0a, "bad frame"}.text())},
      {"stateless reset", Error::connection_lost({CloseKind::reset, 0, ""}),
       FrameError::stream("the peer reset the connection")},
      {"stream closed", Error::stream_closed(),
       FrameError::stream(Error::stream_closed().message())},
      {"cancelled", Error::cancelled(), FrameError::stream(Error::cancelled().message())},
  };
  for (const Case& c : cases) {
    // Equality covers kind, number, CBOR error and detail, so a wrong code or text fails as surely
    // as a wrong kind.
    EXPECT_EQ(read_error(c.failure), c.expected) << c.what;
    EXPECT_EQ(write_error(c.failure), c.expected) << c.what;
  }
  // The rows above reach connection_error only through a lost connection; here it is called
  // directly.
  EXPECT_EQ(connection_error({CloseKind::peer_application, 99, ""}), FrameError::peer_closed(99));
  EXPECT_EQ(connection_error({CloseKind::closed_here, 0, ""}), FrameError::closed_here());
}

}  // namespace
}  // namespace qor_net::frame
