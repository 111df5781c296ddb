// A phone's whole backup session over real QUIC on 127.0.0.1, against a
// real library: the opening, the answers, the notices of its files and the
// end, with the session's time limits on the manual clock.

#include <gtest/gtest.h>

#include "qor/library/index/index.hpp"
#include "session_fixture.hpp"

namespace computer_test {
namespace {

// A volume whose space cannot be read.
class NoSpace final : public qor_library::diskguard::SpaceSource {
 public:
  std::string debug() const override { return "NoSpace"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    // A failed reading is not the same as a full volume: the session still accepts the phone, but
    // its accept leaves out the room in key 4.
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
};

// These tests follow the control messages from the phone's first word to the bye. Most dial with
// phone(), which stops after the greeting, so that each can choose the first message itself and
// see every answer in order.
class Session : public SessionTest {
 protected:
  // Opens the library again over another volume.
  void reopen_on(qor_library::diskguard::SharedSpaceSource space) {
    // The handler was made from the library being closed, so it is dropped first and built again
    // below. A copy taken by serve() before this call would still belong to the old library.
    handler.reset();
    lib.reset();
    auto c = config();
    c.space = std::move(space);
    auto opened = open(std::move(c));
    ASSERT_TRUE(opened.has_value());
    lib.emplace(std::move(opened->library));
    handler.emplace(BackupHandler::make(*lib, clock).with_observer(observer()));
  }
};

TEST_F(Session, ASilentPhoneIsDroppedAfterThirtySecondsWithoutAWordOrAnEvent) {
  serve();
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await phone();
    // The phone has greeted but sends no SessionStart. Steps of one second, at most forty, carry
    // the manual clock past the thirty second limit with some margin.
    EXPECT_TRUE(co_await advance_until([&] { return served(); }, 1000ms, 40'000ms));
    EXPECT_TRUE(control->received().empty());
  });
  EXPECT_EQ(logged("backup session dropped: no first message from the phone in time").size(), 1u);
  // The session's events begin once it has opened, so a phone that said nothing leaves a log line
  // and no event.
  EXPECT_TRUE(events_now().empty());
}

TEST_F(Session, AFirstMessageOtherThanSessionStartIsMalformedAboutSixteen) {
  serve();
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await phone();
    (void)co_await control->send(Map{}.with(Value(0u), Value(20u)));
    auto error = co_await control->next();
    EXPECT_TRUE(error && type_of(*error) == 3u);
    if (error) {
      EXPECT_EQ(key_u(*error, 1), 2u);
      // The error names the type that was expected, 16, and not the 20 that was sent.
      EXPECT_EQ(key_u(*error, 5), 16u);
    }
    EXPECT_TRUE(co_await eventually([&] { return served(); }));
  });
  EXPECT_TRUE(events_now().empty());
}

TEST_F(Session, APhoneWithoutAPersonIsToldSo) {
  // A family without members. Its record goes to run_session() alone, while the node's context
  // keeps the full record, so the connection and the greeting succeed and the session itself finds
  // no person.
  TestFamily bare(qor_net::testfamily::Options{.members = false});
  serve(std::nullopt, qor_net::shared::SharedRecord{bare.record_for(TestFamily::id(fam.home))});
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await phone();
    // The phone has sent nothing after its greeting, so the error does not wait for a
    // SessionStart.
    auto error = co_await control->next();
    EXPECT_TRUE(error && type_of(*error) == 3u);
    if (error) {
      EXPECT_EQ(key_u(*error, 1), 50u);
      EXPECT_EQ(error->get_bool(Value(2u)), true);
      const std::string* text = error->get_text(Value(3u));
      EXPECT_TRUE(text && *text == "the phone has no person in the family record");
    }
  });
}

TEST_F(Session, TheAcceptTellsKindStreamsPageSizeRoomPersonAndEpoch) {
  struct Case {
    bool carrying;
    bool readable_disk;
    std::uint64_t kind;
  };
  // The case with the unreadable disk has to be last, because it replaces the library and the
  // handler for whatever follows.
  for (const Case c : {Case{false, true, 1}, Case{true, true, 2}, Case{false, false, 1}}) {
    SCOPED_TRACE(testing::Message() << "carrying " << c.carrying << " disk " << c.readable_disk);
    if (!c.readable_disk) reopen_on(std::make_shared<NoSpace>());
    // The handler is read after the library may have been opened again, so the last case gets the
    // new one.
    auto h = c.carrying ? BackupHandler::carrier(*lib, clock,
                                                 std::make_shared<FolderCarry>(dir.path() / "c"))
                        : *handler;
    serve(h);
    run([&]() -> qa::asio::awaitable<void> {
      auto control = co_await phone();
      (void)co_await control->send(msg::SessionStart{1, 3, std::nullopt}.to_map());
      auto accept = co_await control->next();
      EXPECT_TRUE(accept && type_of(*accept) == msg::kind::session_accept);
      if (!accept) co_return;
      EXPECT_EQ(key_u(*accept, 1), c.kind);
      EXPECT_EQ(key_u(*accept, 2), 4u);
      EXPECT_EQ(key_u(*accept, 3), 500u);
      // Key 4 is present just when the volume's space could be read. An unknown room is left out,
      // not sent as 0.
      EXPECT_EQ(accept->get_u(4) != nullptr, c.readable_disk);
      EXPECT_EQ(accept->get_fixed<16>(Value(5u)), fam.person.bytes);
      EXPECT_TRUE(key_u(*accept, 6).has_value());
      // A carry session sends no recheck: the summary comes next.
      (void)co_await control->send(msg::SessionEnd{}.to_map());
      auto next = co_await control->next();
      EXPECT_TRUE(next.has_value());
      if (next) {
        // A backup session sends a recheck even with nothing to ask for, so that one comes ahead
        // of the summary.
        EXPECT_EQ(type_of(*next), c.carrying ? msg::kind::session_summary : msg::kind::recheck);
      }
      // The list of sessions grows with each case. served() looks at the first by default, which
      // has already ended from the second case on.
      EXPECT_TRUE(co_await eventually([&] { return serving.back().is_finished(); }));
    });
  }
}

TEST_F(Session, ACarrySessionIsBusyWhileThisComputerStartsOverAndABackupIsNot) {
  // This stays in force for the whole test, so the backup session further down is accepted under
  // the same condition that turns the carry session away.
  lib->carry_close_intake();
  serve(BackupHandler::carrier(*lib, clock, std::make_shared<FolderCarry>(dir.path() / "c")));
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await phone();
    (void)co_await control->send(msg::SessionStart{1, 1, std::nullopt}.to_map());
    auto busy = co_await control->next();
    EXPECT_TRUE(busy && type_of(*busy) == 3u);
    if (busy) {
      EXPECT_EQ(key_u(*busy, 1), 31u);
      EXPECT_EQ(busy->get_bool(Value(2u)), true);
      EXPECT_EQ(key_u(*busy, 4), 30000u);
      // The refusal is about type 16, the session's start, and the bye that follows repeats the
      // code 31.
      EXPECT_EQ(key_u(*busy, 5), 16u);
      const std::string* text = busy->get_text(Value(3u));
      EXPECT_TRUE(text && *text == "this computer is starting over");
    }
    auto bye = co_await control->next();
    EXPECT_TRUE(bye && type_of(*bye) == 4u && key_u(*bye, 1) == 31u);
  });
  EXPECT_EQ(logged("carry session refused: this computer is starting over").size(), 1u);
  serve();
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await phone();
    (void)co_await control->send(msg::SessionStart{1, 1, std::nullopt}.to_map());
    auto accept = co_await control->next();
    EXPECT_TRUE(accept && type_of(*accept) == msg::kind::session_accept);
  });
}

TEST_F(Session, TwentyFiveThousandRechecksGoOutAsThreeMessagesBeforeAnythingIsRead) {
  const auto phone_id = TestFamily::id(fam.phone);
  ASSERT_TRUE(lib->with_index([&](ix::Index& i) {
                   return i.with_tx([&](ix::Index& tx) -> ix::Result<void> {
                     for (std::uint32_t n = 0; n < 25'000; ++n) {
                       Hash32 h{};
                       // The counter fills the first four bytes and the rest stay zero, which
                       // gives 25,000 different hashes. Equal hashes could fall together into one
                       // row and spoil the counts below.
                       std::memcpy(h.bytes.data(), &n, sizeof n);
                       auto row = photo_row(h, 100, ix::photo_status::kMissing);
                       // The rows must name this phone as their source, since the rechecks ask a
                       // phone for its own missing photos.
                       row.source_device = phone_id;
                       if (auto r = tx.upsert_photo(row); !r) return std::unexpected(r.error());
                     }
                     return {};
                   });
                 })
                  .has_value());
  // The rows are written before the session starts, so its rechecks find all of them.
  serve();
  run([&]() -> qa::asio::awaitable<void> {
    auto control = co_await phone();
    (void)co_await control->send(msg::SessionStart{1, 1, std::nullopt}.to_map());
    (void)co_await control->send(Map{}.with(Value(0u), Value(99u)));
    std::vector<Map> got;
    // Five messages are due: the accept, three rechecks and the error for type 99, which the phone
    // sent without waiting for the accept.
    for (int i = 0; i < 5; ++i) {
      auto m = co_await control->next();
      if (m) got.push_back(*m);
    }
    EXPECT_EQ(got.size(), 5u);
    if (got.size() != 5) co_return;
    EXPECT_EQ(type_of(got[0]), msg::kind::session_accept);
    // 25,000 hashes at no more than 10,000 a message make two full ones and a rest of 5,000.
    const std::size_t sizes[] = {10'000, 10'000, 5'000};
    for (int i = 0; i < 3; ++i) {
      const Map& r = got[static_cast<std::size_t>(i) + 1];
      EXPECT_EQ(type_of(r), msg::kind::recheck);
      const auto* missing = r.get_array(Value(1u));
      EXPECT_TRUE(missing && missing->size() == sizes[i]);
      // Key 3 tells that more rechecks follow: true in the first two, false or absent in the last.
      // started_phone() reads on by the same flag.
      EXPECT_EQ(r.get_bool(Value(3u)).value_or(false), i < 2);
    }
    EXPECT_EQ(type_of(got[4]), 3u);  // the unknown type's answer comes after them
  });
}

}  // namespace
}  // namespace computer_test
