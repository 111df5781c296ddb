// The pairing registry on a manual clock: opening codes, their expiry, the
// engine's decisions and what the joining device's messages do to the
// session while the code is shown.

#include <chrono>
#include <limits>

#include "support.hpp"

namespace qor_net::pairing {
namespace {

using namespace std::chrono_literals;
using testing::PairingFixture;
using testing::TestFamily;
using Kind = PairingError::Kind;

// Pins the exact texts. A plain kind prints its name after the prefix, wrong_state prints the
// session's state, and internal prints the text it was given.
TEST(PairingErrors, DisplayAsThePageShowsThem) {
  EXPECT_EQ(PairingError::wrong_state(SessionState::running).message(),
            "the pairing session is running");
  EXPECT_EQ(PairingError::wrong_state(SessionState::waiting_for_user).message(),
            "the pairing session is waiting_for_user");
  EXPECT_EQ(PairingError(Kind::no_session).message(), "pairing: NoSession");
  EXPECT_EQ(PairingError(Kind::not_a_phone_of_this_person).message(),
            "pairing: NotAPhoneOfThisPerson");
  EXPECT_EQ(PairingError::internal("no genesis entry").message(), "pairing: no genesis entry");

  EXPECT_EQ(JoinError::not_answered("x").message(), "the computer did not answer: x");
  EXPECT_EQ(JoinError::not_answered_on_network("x").message(),
            "the computer is on this network but did not answer: x");
  // The number in brackets is the reason's code as sent between the devices.
  EXPECT_EQ(JoinError::ended(AbortReason::rejected_on_computer).message(),
            "pairing ended: rejected_on_computer (7)");
  EXPECT_EQ(JoinError::welcome_refused("x").message(),
            "the computer's answer did not pass the checks: x");
  EXPECT_EQ(JoinError::broke_after_code().message(), "the connection broke after the code");
  EXPECT_EQ(JoinError::failed("x").message(), "join: x");
}

// Names are cut to 64 characters and then trimmed; the order shows when a blank falls on the cut.
TEST(WireName, CleansCutsAndTrims) {
  const std::string seventy(70, 'a');
  EXPECT_EQ(wire_name(seventy), std::string(64, 'a'));
  // 63 letters and a blank at the cut: trimmed after cutting.
  EXPECT_EQ(wire_name(std::string(63, 'b') + " cd"), std::string(63, 'b'));
  EXPECT_EQ(wire_name("  Anna's phone \t"), "Anna's phone");
  // Characters, not bytes: 70 two-byte letters keep 64 of them.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "é";
  // 64 letters of two bytes each make 128 bytes.
  EXPECT_EQ(wire_name(wide)->size(), 128u);
  // A no-break space counts as blank too, so nothing is left and the result is no name rather than
  // an empty one.
  EXPECT_EQ(wire_name(" \u00a0 "), std::nullopt);
  EXPECT_EQ(wire_name(std::nullopt), std::nullopt);
}

TEST_F(PairingFixture, OnlyThePhotoHomeOpensAndARefusalLeavesTheSession) {
  const std::uint64_t id = open_code();
  struct Case {
    const char* who;
    qor_crypto::device::SharedDeviceKeys keys;
  };
  const Case cases[] = {{"mirror", f.mirror_keys},
                        {"viewer", f.viewer_keys},
                        {"phone", f.phone_keys},
                        {"stranger", testfamily::device_keys(0x40)}};
  for (const Case& c : cases) {
    // Each caller reads the family's record as its own device but works on the home's registry. A
    // refused open that touched the session would therefore show in status(ctx).
    shared::SharedRecord theirs{f.record_for(c.keys->device_id())};
    PairingCtx other{pairings, theirs, *f.clock, *c.keys, ctx.family, nullptr, {}};
    auto r = open(other, {}, false);
    ASSERT_FALSE(r) << c.who;
    EXPECT_EQ(r.error().kind(), Kind::not_photo_home) << c.who;
    auto s = status(ctx);
    ASSERT_TRUE(s);
    // The same id and state show that the code opened at the top is still the current one.
    EXPECT_EQ(s->id, id) << c.who;
    EXPECT_EQ(s->state, SessionState::open) << c.who;
  }
}

TEST_F(PairingFixture, TheOfferGivesALinkOfItsParts) {
  auto offer = open(ctx, announced, false);
  ASSERT_TRUE(offer);
  // A code lives 600 seconds, counted from the wall clock.
  EXPECT_EQ(offer->expires_ms, f.clock->wall_ms() + 600'000);
  EXPECT_EQ(offer->device, f.home_keys->device_id());
  auto text = offer->link_text();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(text->view().starts_with("qor://pair?"));
  auto parsed = qor_crypto::qr::PairingLink::parse(text->view());
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The printed text has to parse back to the same link, field for field.
  EXPECT_EQ(*parsed, *offer->link());
  EXPECT_EQ(parsed->family, ctx.family);
  EXPECT_EQ(parsed->expiry, offer->expires_ms);
  ASSERT_EQ(parsed->addresses.size(), 1u);
  EXPECT_EQ(parsed->addresses[0].text(), "198.51.100.7:47801");
  // The joining device derives the session's id from the link's secret.
  auto lock = pairings.lock();
  // Both sides compute the session id from the secret and the family, so the home can match a
  // greeting to the code it shows.
  EXPECT_TRUE(parsed->secret.session_id(ctx.family) == pairings.session->session_id);
}

TEST_F(PairingFixture, AWallClockNearItsEndGivesTheLargestExpiry) {
  // Five milliseconds before the end, adding 600,000 would wrap round to 599,994 and the code
  // would look long expired. The sum has to stop at the largest value instead.
  f.clock->set_wall_ms(std::numeric_limits<std::uint64_t>::max() - 5);
  auto offer = open(ctx, {}, false);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->expires_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(PairingFixture, ASecondOpenReplacesTheFirstQuietly) {
  const std::uint64_t first = open_code();
  auto shown = show(new_phone());
  // Watching starts after the first session was shown, so a change seen later comes from the
  // second open.
  auto watcher = watch(ctx);
  EXPECT_FALSE(watcher.has_changed());

  const std::uint64_t second = open_code();
  EXPECT_EQ(second, first + 1);
  // The waiting conversation sees its decision channel closed.
  auto d = shown.rx.try_recv();
  // The sender went away with the replaced session without an answer. Closed is a different
  // outcome from the Abort decision that cancel sends.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), qor_async::Error::closed().kind());
  // The only publish is the new session.
  ASSERT_TRUE(watcher.has_changed());
  auto now = watcher.borrow_and_update();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->id, second);
  EXPECT_EQ(now->state, SessionState::open);
  // The new session carries neither a reason nor a device over from the old one.
  EXPECT_EQ(now->reason, std::nullopt);
  EXPECT_EQ(now->device, std::nullopt);
  // The first session's id names no session now.
  EXPECT_EQ(confirm(ctx, first, new_person("Ben")).error().message(), "pairing: NoSession");
  // The registry compares the id before the state, so an old page cannot reject or cancel the new
  // code.
  EXPECT_EQ(reject(ctx, first).error().kind(), Kind::no_session);
  EXPECT_EQ(cancel(ctx, first).error().kind(), Kind::no_session);
}

TEST_F(PairingFixture, ACodeExpiresOnReadAfterSixHundredSeconds) {
  // Before the first open there is no session to report.
  EXPECT_EQ(status(ctx), std::nullopt);
  open_code();
  auto watcher = watch(ctx);
  f.clock->advance(599s);
  EXPECT_EQ(state(), SessionState::open);
  // A read that finds the code still valid publishes nothing.
  EXPECT_FALSE(watcher.has_changed());
  // 599 and 1 make exactly 600 seconds, and at that point the code already counts as expired.
  f.clock->advance(1s);
  // The fixture runs no task that could expire the code, so this read has to notice the end,
  // change the state and wake the watcher.
  auto s = status(ctx);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, SessionState::expired);
  EXPECT_EQ(s->reason, AbortReason::expired);
  ASSERT_TRUE(watcher.has_changed());
  EXPECT_EQ(watcher.borrow_and_update()->state, SessionState::expired);
}

TEST_F(PairingFixture, DecisionsOutsideTheWaitAreRefusedWithTheState) {
  const std::uint64_t id = open_code();
  EXPECT_EQ(reject(ctx, id).error(), PairingError::wrong_state(SessionState::open));
  {
    auto lock = pairings.lock();
    // Set by hand under the lock, because show() goes straight on to waiting_for_user and leaves
    // no chance to test the running state.
    pairings.session->state = SessionState::running;
    pairings.session->attempt = pairings.next_attempt++;
  }
  auto r = confirm(ctx, id, new_person("Ben"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the pairing session is running");
  // The refused confirm must leave the running attempt alone.
  EXPECT_EQ(state(), SessionState::running);
}

TEST_F(PairingFixture, CancelAnswersTheWaitingConversationAndPublishesEvenWhenFinal) {
  const std::uint64_t id = open_code();
  auto shown = show(new_phone());
  ASSERT_TRUE(cancel(ctx, id));
  // Cancelling sends the waiting conversation a reason before the session becomes final, so it can
  // tell the device why pairing ended.
  auto d = shown.rx.try_recv();
  ASSERT_TRUE(d);
  ASSERT_TRUE(std::holds_alternative<Decision::Abort>(d->what));
  EXPECT_EQ(std::get<Decision::Abort>(d->what).reason, AbortReason::cancelled);
  auto s = status(ctx);
  EXPECT_EQ(s->state, SessionState::cancelled);
  EXPECT_EQ(s->reason, AbortReason::cancelled);

  // Watching starts after the first cancel, so the change seen below is the second cancel's. It
  // publishes the same status again.
  auto watcher = watch(ctx);
  ASSERT_TRUE(cancel(ctx, id));
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_EQ(watcher.borrow_and_update(), s);
}

TEST_F(PairingFixture, CancelOnADoneSessionChangesNothingButPublishes) {
  const std::uint64_t id = open_code();
  // The returned receiver is dropped at once, so the conversation is already gone when the user
  // confirms. The confirm must still succeed and leave the session done.
  show(new_phone());
  ASSERT_TRUE(confirm(ctx, id, new_person("Ben")));
  const auto done = status(ctx);
  ASSERT_EQ(done->state, SessionState::done);
  auto watcher = watch(ctx);
  ASSERT_TRUE(cancel(ctx, id));
  ASSERT_TRUE(watcher.has_changed());
  // A finished pairing is not turned into a cancelled one; the watcher gets the unchanged status.
  EXPECT_EQ(watcher.borrow_and_update(), done);
}

TEST_F(PairingFixture, RejectBurnsTheCodeAndTellsTheDevice) {
  const std::uint64_t id = open_code();
  auto shown = show(new_phone());
  ASSERT_TRUE(reject(ctx, id));
  auto d = shown.rx.try_recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<Decision::Abort>(d->what).reason, AbortReason::rejected_on_computer);
  auto s = status(ctx);
  // Burned is final, but the session stays under its id. The late confirm below is therefore told
  // the state and not that there is no session.
  EXPECT_EQ(s->state, SessionState::burned);
  EXPECT_EQ(s->reason, AbortReason::rejected_on_computer);
  EXPECT_EQ(confirm(ctx, id, new_person("Ben")).error(),
            PairingError::wrong_state(SessionState::burned));
}

TEST_F(PairingFixture, AbortsFromTheDeviceWhileTheCodeIsShown) {
  struct Case {
    std::uint64_t number;
    SessionState state;
    AbortReason reason;
  };
  // Code 6, differing numbers, ends the code for good. The other reasons put the session back to
  // open so that a device can try again, and the reason stays readable either way. An unknown
  // number such as 42 is kept as it came.
  const Case cases[] = {
      {6, SessionState::burned, AbortReason::numbers_differ},
      {7, SessionState::open, AbortReason::rejected_on_computer},
      {42, SessionState::open, AbortReason::from_code(42)},
      {8, SessionState::open, AbortReason::from_code(8)},
  };
  for (const Case& c : cases) {
    // A fresh code for each case, since the first one burns its own.
    open_code();
    auto shown = show(new_phone());
    const auto answer = phone_message(
        ctx, shown.attempt,
        PhoneRead::message(msg::PairMsg{msg::PairAbort{AbortReason::from_code(c.number)}}));
    EXPECT_EQ(answer, PhoneAnswer::ended) << c.number;
    auto s = status(ctx);
    EXPECT_EQ(s->state, c.state) << c.number;
    EXPECT_EQ(s->reason, c.reason) << c.number;
    // Back to open clears the shown code and device, as the next attempt brings its own. A burned
    // session keeps the code.
    if (c.state == SessionState::open) {
      EXPECT_EQ(s->code, std::nullopt);
      EXPECT_EQ(s->device, std::nullopt);
    } else {
      EXPECT_TRUE(s->code);
    }
    // The device ended the talk itself, so no decision may wait for it in the channel.
    EXPECT_FALSE(shown.rx.try_recv()) << c.number;
  }
  EXPECT_EQ(AbortReason::from_code(42).text(), "other (42)");
}

TEST_F(PairingFixture, OtherReadsWhileTheCodeIsShown) {
  open_code();
  {
    // The blocks share the one code opened above. Each read puts the session back to open, which
    // lets the next block show a device again.
    auto shown = show(new_phone());
    EXPECT_EQ(phone_message(ctx, shown.attempt, PhoneRead::undecodable()), PhoneAnswer::unexpected);
    EXPECT_EQ(status(ctx)->reason, AbortReason::bad_message);
    EXPECT_EQ(state(), SessionState::open);
  }
  {
    auto shown = show(new_phone());
    // This message decodes well but has no place while the user is deciding, so it is treated like
    // an undecodable one.
    EXPECT_EQ(phone_message(ctx, shown.attempt, PhoneRead::message(msg::PairMsg{msg::PairDone{}})),
              PhoneAnswer::unexpected);
    EXPECT_EQ(status(ctx)->reason, AbortReason::bad_message);
  }
  {
    auto shown = show(new_phone());
    EXPECT_EQ(phone_message(ctx, shown.attempt, PhoneRead::failed()), PhoneAnswer::ended);
    EXPECT_EQ(status(ctx)->reason, AbortReason::timeout);
    EXPECT_EQ(state(), SessionState::open);
  }
  {
    // Past the code's end the session goes to Expired, not Open.
    auto shown = show(new_phone());
    // The code lives 600 seconds, so it is one second past its end when the read fails.
    f.clock->advance(601s);
    EXPECT_EQ(phone_message(ctx, shown.attempt, PhoneRead::failed()), PhoneAnswer::ended);
    EXPECT_EQ(state(), SessionState::expired);
    // The reason shows who ended the session: had the status read expired it, the reason would be
    // expired. Timeout means the failed read did it.
    EXPECT_EQ(status(ctx)->reason, AbortReason::timeout);
  }
}

TEST_F(PairingFixture, ALateReadOfAnOldAttemptChangesNothing) {
  open_code();
  auto old = show(new_phone());
  {
    auto lock = pairings.lock();
    // Ends the first attempt without its conversation noticing, so that its reads can still arrive
    // late.
    pairings.back_to_open(old.attempt, AbortReason::timeout, f.clock->monotonic());
  }
  auto now = show(new_computer());
  // An old attempt is just told that it has ended. The numbers_differ abort that follows would
  // burn the current code if the attempt number were not compared.
  EXPECT_EQ(phone_message(ctx, old.attempt, PhoneRead::failed()), PhoneAnswer::ended);
  EXPECT_EQ(
      phone_message(ctx, old.attempt,
                    PhoneRead::message(msg::PairMsg{msg::PairAbort{AbortReason::numbers_differ}})),
      PhoneAnswer::ended);
  auto s = status(ctx);
  EXPECT_EQ(s->state, SessionState::waiting_for_user);
  EXPECT_EQ(s->device, new_computer());
  EXPECT_FALSE(now.rx.try_recv());
}

TEST_F(PairingFixture, AReadFailureAfterTheUserAnsweredKeepsTheAnswer) {
  open_code();
  auto shown = show(new_phone());
  std::optional<DecisionTx> taken;
  {
    auto lock = pairings.lock();
    // Takes the sender as an answer would, while the state still says waiting_for_user. Holding it
    // in taken keeps the channel open.
    taken = std::exchange(pairings.session->decider, std::nullopt);
  }
  EXPECT_EQ(phone_message(ctx, shown.attempt, PhoneRead::failed()),
            PhoneAnswer::read_failed_after_answer);
  // The missing decider marks the question as answered, so the failed read must not reopen the
  // code under the answer's feet.
  EXPECT_EQ(state(), SessionState::waiting_for_user);
}

TEST_F(PairingFixture, ARoleProposalCountsOnlyFromAComputer) {
  open_code();
  const auto propose = msg::PairMsg{msg::PairRole{2}};
  {
    auto shown = show(new_phone());
    auto watcher = watch(ctx);
    EXPECT_EQ(phone_message(ctx, shown.attempt, PhoneRead::message(propose)),
              PhoneAnswer::keep_waiting);
    EXPECT_FALSE(watcher.has_changed());
    EXPECT_EQ(status(ctx)->device->proposed_role, std::nullopt);
  }
  {
    auto shown = show(new_computer());
    auto watcher = watch(ctx);
    EXPECT_EQ(phone_message(ctx, shown.attempt, PhoneRead::message(propose)),
              PhoneAnswer::keep_waiting);
    ASSERT_TRUE(watcher.has_changed());
    // From a computer the role is stored with the shown device and published, but the user still
    // has to decide.
    EXPECT_EQ(watcher.borrow_and_update()->device->proposed_role, 2u);
    EXPECT_EQ(state(), SessionState::waiting_for_user);
  }
}

TEST_F(PairingFixture, RegistryStepsIgnoreOtherAttempts) {
  open_code();
  auto shown = show(new_phone());
  // The lock is held to the end of the test, so the checks look at pairings.session directly
  // instead of going through status().
  auto lock = pairings.lock();
  // A session is found by its current attempt number and by no other, and the two steps below rely
  // on this to do nothing.
  EXPECT_EQ(pairings.attempt(shown.attempt + 1), nullptr);
  pairings.end(shown.attempt + 1, SessionState::burned, AbortReason::used);
  pairings.back_to_open(shown.attempt + 1, AbortReason::timeout, f.clock->monotonic());
  EXPECT_EQ(pairings.session->state, SessionState::waiting_for_user);
  // End keeps the code and device, and takes any state.
  pairings.end(shown.attempt, SessionState::expired, AbortReason::timeout);
  EXPECT_EQ(pairings.session->state, SessionState::expired);
  EXPECT_TRUE(pairings.session->code);
  EXPECT_TRUE(pairings.session->device);
  // Ending drops the decider, so nobody can answer an attempt that is over.
  EXPECT_FALSE(pairings.session->decider);
  // A final session does not go back to open.
  pairings.back_to_open(shown.attempt, AbortReason::timeout, f.clock->monotonic());
  // Expired and the other final states are left by opening a new code, not by a late step of the
  // old attempt.
  EXPECT_EQ(pairings.session->state, SessionState::expired);
}

}  // namespace
}  // namespace qor_net::pairing
