// The handler under a real Photo home node: a phone's node dials
// "qor/fetch/1" through the session layer on 127.0.0.1, is admitted, and
// is served by `FetchHandler::handle`.

#include "qor/net/node/node.hpp"
#include "fetch_fixture.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/net/testfamily/loopback.hpp"

namespace fetch_test {
namespace {

// Both nodes run in this process with keys and records from the same test family, so each can
// admit the other. The request passes through dialling, admission and the handler with no shortcut
// into the service.
TEST_F(FetchTest, PhoneDialsThePhotoHomeNodeAndIsServed) {
  run([&]() -> asio::awaitable<void> {
    auto system = qor_clock::SystemClock::shared();
    auto served = std::make_shared<FetchHandler>(source, system);
    // The node picks the handler by the protocol name agreed on while connecting, so this entry is
    // what routes the phone's session to the service.
    qor_net::node::Handlers handlers{{qor_net::codes::Alpn::fetch, served}};
    auto home = co_await qor_net::node::Node::start_with(
        qor_net::testfamily::loopback_node("Photo home", "fetch.range"), std::move(handlers),
        f.home_keys, qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.home))}, system);
    CO_ASSERT_TRUE(home.has_value());
    // The phone gets no handlers, because it only dials.
    auto phone = co_await qor_net::node::Node::start_with(
        qor_net::testfamily::loopback_node("Phone", "fetch.range"), {}, f.phone_keys,
        qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.phone))}, system);
    CO_ASSERT_TRUE(phone.has_value());
    // The phone is told the home node's bound addresses by hand, and this must come before the
    // dial, which looks the home up by its id.
    for (const auto& a : home->bound_addrs()) {
      phone->ctx()->addresses.learn(TestFamily::id(f.home), qor_net::endpoint::to_book(a), 2,
                                    system->wall_ms());
    }
    auto session = co_await qor_net::session::dial(*phone->ctx(), TestFamily::id(f.home),
                                                   qor_net::codes::Alpn::fetch);
    CO_ASSERT_TRUE(session.has_value());
    auto a = co_await ph::ask(session->connection(), Map{}.with(0, ps::kind::get_albums));
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->map.get_u(0)->as_uint(), ps::kind::album_list);
    EXPECT_EQ(a->map.get_u(2)->as_uint(), std::optional<std::uint64_t>(7));
    co_await qor_net::session::Session::close(std::move(*session), ErrorCode::from_code(0));
    // The log line may arrive later than the answer, so it is polled for.
    EXPECT_TRUE(
        co_await eventually([&] { return !log.with_message("fetch session open").empty(); }));
    // The time limit turns a shutdown that hangs into a failed test.
    EXPECT_TRUE(co_await phone->shutdown_within(10s));
    EXPECT_TRUE(co_await home->shutdown_within(10s));
  });
}

}  // namespace
}  // namespace fetch_test
