// The network error: texts and wire codes of every kind, the conversions
// from frame and message errors, and the chain text of a real bind failure.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "qor/clock/clock.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/quic/endpoint.hpp"

namespace qor_net::error {
namespace {

using codes::AbortReason;
using codes::ErrorCode;
using frame::FrameError;
using msg::MsgError;

// Runs one table through code(), message() and error_code(), so each row pins a kind's name, text
// and wire code together. Frame and message errors have two rows each, because their wire code
// depends on the error inside.
TEST(NetError, TextsAndWireCodes) {
  // The text and delay set here must not show up in message(), which gives only "not_member (10)";
  // the end of the test checks that refusal() still has them.
  msg::ErrorMsg refusal(ErrorCode::not_member, true);
  refusal.message = "this device is not in the family";
  refusal.after_ms = 5000;
  struct Case {
    NetError error;
    std::string_view code;
    std::string text;
    ErrorCode wire;
  };
  // Code 99 has no name of its own: its text is "other (99)", and the number must still come back
  // unchanged from error_code().
  const Case cases[] = {
      {NetError::bind("port taken"), "bind", "could not bind the endpoint: port taken",
       ErrorCode::internal},
      {NetError::no_address(), "no_address", "no address is known for this device",
       ErrorCode::timeout},
      {NetError::connect("no path answered"), "connect", "could not connect: no path answered",
       ErrorCode::timeout},
      {NetError::no_answer("welcome"), "no_answer", "no answer in time: welcome",
       ErrorCode::timeout},
      {NetError::from(FrameError::too_long(1048577)), "frame",
       "a frame of 1048577 bytes, over the limit", ErrorCode::limit_exceeded},
      {NetError::from(FrameError::closed_here()), "frame", "the connection was closed here",
       ErrorCode::cancelled},
      {NetError::from(MsgError::unknown_type(21)), "msg",
       "invalid message: unknown message type 21", ErrorCode::unknown_message},
      {NetError::from(MsgError::above_limit(3)), "msg", "invalid message: key 3 is above its limit",
       ErrorCode::malformed},
      {NetError::unexpected("welcome twice"), "unexpected", "unexpected message: welcome twice",
       ErrorCode::malformed},
      {NetError::refused(refusal), "refused", "the peer refused: not_member (10)",
       ErrorCode::not_member},
      {NetError::refused_here(ErrorCode::wrong_family), "refused_here",
       "the peer was refused here: wrong_family (11)", ErrorCode::wrong_family},
      {NetError::peer_closed(ErrorCode::from_code(99)), "peer_closed",
       "the peer closed the connection: other (99)", ErrorCode::from_code(99)},
      {NetError::record_failed("the record is not ours"), "record_failed",
       "family record: the record is not ours", ErrorCode::internal},
      {NetError::pairing_aborted(AbortReason::timeout), "pairing_aborted",
       "pairing ended: timeout (10)", ErrorCode::cancelled},
      {NetError::shut_down(), "shut_down", "the node is shut down", ErrorCode::cancelled},
      {NetError::mdns("no interface"), "mdns", "mDNS advertising: no interface",
       ErrorCode::internal},
  };
  // The row's text is printed with a failure so that the broken row can be found in the table.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.error_code(), c.wire) << c.text;
  }
  // A refusal keeps what the peer said.
  const NetError r = NetError::refused(refusal);
  // This has to be an ASSERT, since the next lines dereference the optional and must not run when
  // it is empty.
  ASSERT_TRUE(r.refusal().has_value());
  EXPECT_EQ(r.refusal()->message, "this device is not in the family");
  EXPECT_EQ(r.refusal()->after_ms, 5000u);
}

// Covers both ways through NetError::from for frame errors: a peer's close changes kind, while
// other frame errors are kept whole.
TEST(NetError, APeerCloseFromAFrameBecomesPeerClosed) {
  const NetError e = NetError::from(FrameError::peer_closed(12));
  EXPECT_EQ(e.kind(), NetError::Kind::peer_closed);
  // For this kind wire_code() and error_code() agree, both giving the code made from 12. For a
  // frame error only error_code() is meaningful, as it asks the stored error.
  EXPECT_EQ(e.wire_code(), ErrorCode::device_removed);
  EXPECT_EQ(e.error_code(), ErrorCode::device_removed);
  EXPECT_EQ(e.message(), "the peer closed the connection: device_removed (12)");

  const NetError f = NetError::from(FrameError::too_long(1048577));
  EXPECT_EQ(f.kind(), NetError::Kind::frame);
  // Compares an optional with a plain value, so it also fails when no frame error was stored.
  EXPECT_EQ(f.frame_error(), FrameError::too_long(1048577));
  EXPECT_EQ(f.error_code(), ErrorCode::limit_exceeded);

  // A stopped stream stays a frame error, with the peer's code.
  EXPECT_EQ(NetError::from(FrameError::peer_stopped(31)).error_code(), ErrorCode::busy);
}

// Feeds hand-made chains straight to the span overload, without a NetError, so each joining rule
// is tested alone.
TEST(ErrorChain, SourcesAreAddedOnceAndOsKindsAreCollected) {
  using std::errc;
  // Makes codes of the generic category, so these rows also show that errno values are named
  // outside the system category.
  const auto os = [](errc e) { return std::make_error_code(e); };
  struct Case {
    const char* what;
    std::vector<ErrorLink> chain;
    std::string expected;
  };
  // In "the same kind twice", "a" adds its text and the kind, then "b" adds its text but its
  // identical kind string is dropped. Source texts in new rows must not occur in the text before
  // them: "p" after "top" would vanish. The numbers 98, 2 and 13 are Linux errno values.
  const Case cases[] = {
      {"alone", {{"top", {}}}, "top"},
      {"a new source", {{"top", {}}, {"inner", {}}}, "top: inner"},
      {"a source already in the text",
       {{"could not bind: inner", {}}, {"inner", {}}},
       "could not bind: inner"},
      {"an empty source", {{"top", {}}, {"", {}}}, "top"},
      {"an OS error",
       {{"top", {}}, {"taken", os(errc::address_in_use)}},
       "top: taken [io kind AddrInUse, os error 98]"},
      {"the same kind twice",
       {{"top", {}}, {"a", os(errc::address_in_use)}, {"b", os(errc::address_in_use)}},
       "top: a: b [io kind AddrInUse, os error 98]"},
      {"two kinds",
       {{"top", {}},
        {"a", os(errc::no_such_file_or_directory)},
        {"b", os(errc::permission_denied)}},
       "top: a: b [io kind NotFound, os error 2; io kind PermissionDenied, os error 13]"},
      {"the top error is an OS error",
       {{"gone", os(errc::no_such_file_or_directory)}},
       "gone [io kind NotFound, os error 2]"},
  };
  // The row's name is printed on failure, since several rows share the same texts.
  for (const Case& c : cases) EXPECT_EQ(error_chain_text(c.chain), c.expected) << c.what;

  // Checks the table directly; EPROTO has no row in it and so shows the fallback name.
  EXPECT_EQ(io_kind_name(EADDRINUSE), "AddrInUse");
  EXPECT_EQ(io_kind_name(EAGAIN), "WouldBlock");
  EXPECT_EQ(io_kind_name(ECONNREFUSED), "ConnectionRefused");
  EXPECT_EQ(io_kind_name(EPROTO), "Uncategorized");
}

// Takes a real OS error the whole way: from the refused bind through link_of and with_source into
// the final text.
TEST(ErrorChain, ABindRefusedOnAPortInUseNamesTheKind) {
  // Hold a UDP port with a plain socket, then bind an endpoint on it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one and the test cannot clash with a
  // port already in use.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Writes the chosen port back into addr, where the endpoint's configuration reads it. It is in
  // network byte order there, hence the ntohs below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  boost::asio::io_context ioc;
  qor_quic::EndpointConfig config;
  config.secret_key.fill(7);
  config.ipv4 =
      qor_quic::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), ntohs(addr.sin_port));
  config.clock = qor_clock::SystemClock::shared();
  auto bound = qor_quic::Endpoint::bind(ioc.get_executor(), config);
  ::close(fd);
  // The plain socket had to stay open until the bind was tried, or the port would have been free.
  // It is closed before this check, which leaves the test on failure.
  ASSERT_FALSE(bound.has_value());
  const qor_quic::Error& quic = bound.error();

  // The QUIC error is used twice: its message becomes the detail of the top text, and its link
  // brings the OS error that the brackets need.
  const NetError e = NetError::bind(quic.message()).with_source(link_of(quic));
  const std::string text = error_chain_text(e);
  // Start and end are checked apart from the whole text, so a failure shows which half is wrong.
  EXPECT_TRUE(text.starts_with("could not bind the endpoint: " + quic.message())) << text;
  EXPECT_TRUE(text.ends_with(" [io kind AddrInUse, os error 98]")) << text;
  // The source's text is already in the top text: it is not repeated.
  EXPECT_EQ(text,
            "could not bind the endpoint: " + quic.message() + " [io kind AddrInUse, os error 98]");
}

}  // namespace
}  // namespace qor_net::error
