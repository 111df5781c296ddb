#include "qor/api/interface/interface.hpp"

#include <gtest/gtest.h>

namespace qor_api::interface {
namespace {

TEST(LocalInterface, BindsLoopbackOnAFreePortWithFreshSecrets) {
  asio::io_context ctx;
  auto a = LocalInterface::open(ctx.get_executor());
  // `a` stays open meanwhile, so the system cannot give `b` the same port.
  auto b = LocalInterface::open(ctx.get_executor());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port(), 0);
  EXPECT_NE(a->port(), b->port());
  EXPECT_EQ(a->base(), "http://127.0.0.1:" + std::to_string(a->port()) + "/api/v1");
  EXPECT_NE(a->secrets()->api.expose(), b->secrets()->api.expose());
  auto listener = a->take_listener();
  EXPECT_TRUE(listener.is_open());
  EXPECT_EQ(listener.local_endpoint().address().to_string(), "127.0.0.1");
}

TEST(LocalInterface, ReportsATakenPortAndAMissingRandomSource) {
  asio::io_context ctx;
  auto a = LocalInterface::open(ctx.get_executor());
  ASSERT_TRUE(a);
  // `a` still holds its listener, so binding that port again must fail.
  auto again = LocalInterface::open_on(ctx.get_executor(), a->port());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), OpenError::Kind::bind);
  EXPECT_TRUE(again.error().message().starts_with("no port on 127.0.0.1 for the local interface: "))
      << again.error().message();

  // The error number 38 travels from the random source through `OpenError::random` into the
  // message. Port 0 leaves no taken port to blame, so only the secrets can cause this failure.
  secrets::RandomSource broken =
      [](std::span<std::uint8_t>) -> std::expected<void, secrets::RandomError> {
    return std::unexpected(secrets::RandomError{38});
  };
  auto none = LocalInterface::open_on(ctx.get_executor(), 0, broken);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "the operating system gave no random numbers for the API secrets (error 38)");
  EXPECT_EQ(OpenError::random(std::nullopt).message(),
            "the operating system gave no random numbers for the API secrets");
}

TEST(LocalInterface, BaseForAGivenPort) {
  asio::io_context ctx;
  // Port 51234 may be taken on a busy machine; the text is what matters.
  auto i = LocalInterface::open_on(ctx.get_executor(), 51234);
  // A taken port says nothing about how `base` builds its text, so the test is skipped rather than
  // failed.
  if (!i) GTEST_SKIP() << i.error().message();
  EXPECT_EQ(i->base(), "http://127.0.0.1:51234/api/v1");
}

}  // namespace
}  // namespace qor_api::interface
