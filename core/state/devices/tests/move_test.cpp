// The move of the Photo home: opening, reading and cancelling it, and the
// confirmation of the new computer.

#include <gtest/gtest.h>

#include <string>

#include "qor/state/devices/pairing_json.hpp"
#include "test_engine.hpp"

namespace qor_state::devices {
namespace {

using nlohmann::json;

// The kind decides how a move treats this device: confirming kind 2 starts the copying, while the
// kind 1 of phone() is refused with not_a_computer.
JoiningDevice computer() {
  JoiningDevice d;
  d.kind = 2;
  d.platform = 5;
  d.device_name = "New desk";
  d.suggested_folder = "Photos";
  d.proposed_role = 1;
  d.device.bytes.fill(0x77);
  return d;
}

JoiningDevice phone() {
  JoiningDevice d;
  d.kind = 1;
  d.platform = 1;
  d.device_name = "Phone";
  d.device.bytes.fill(0x78);
  return d;
}

// Folds success and both shapes of error into one string, so that a table row can name its
// outcome. An error without a "reason" gives its message, which then shows up in the failed
// comparison.
std::string reason_of(const std::expected<json, ApiError>& r) {
  if (r) return "offer";
  const auto& d = r.error().details();
  return d && d->contains("reason") ? std::string(d->at("reason"))
                                    : std::string(r.error().message());
}

// The rows with two obstacles pin the order of the checks: "moved" wins over words put off, and
// words put off win over a running start over. Unknown words (nullopt) don't block a move, unlike
// 0 and 1.
TEST(PageMove, WhenAMoveMayBegin) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> words;
    bool moved;
    bool starting_over;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"words not saved", 0, false, false, "recovery_key_not_saved"},
           {"words put off", 1, false, false, "recovery_key_not_saved"},
           {"words saved", 2, false, false, "offer"},
           {"words lost", 3, false, false, "offer"},
           {"words unknown", std::nullopt, false, false, "offer"},
           {"moved already", 2, true, false, "moved"},
           {"moved, words put off", 1, true, false, "moved"},
           {"starting over", 2, false, true, "running"},
           {"starting over, words put off", 1, false, true, "recovery_key_not_saved"},
       }) {
    SCOPED_TRACE(c.name);
    TestEngine e;
    e.words = c.words;
    // The guard from lock() is a temporary, gone at the end of this statement, so it is no longer
    // held when open_move runs.
    if (c.moved)
      e.moves_.lock()->file = qor_roles::move::MoveFile{1, std::nullopt, std::nullopt, 1, 2};
    e.start_over = c.starting_over;
    const auto r = open_move(e);
    EXPECT_EQ(reason_of(r), c.expected);
    if (!r) {
      EXPECT_EQ(r.error().status(), 409);
      // A refusal has to come before the node is asked for anything, or a session would be left
      // open for a move that can't begin.
      EXPECT_TRUE(e.scripted->calls().empty());
      continue;
    }
    EXPECT_EQ((*r)["pairing_id"], "pr_1");
    EXPECT_EQ((*r)["state"], "open");
    EXPECT_TRUE((*r)["link"].get<std::string>().starts_with("qor://pair?"));
    EXPECT_EQ(e.moves_.pairing_id(), 1u);
    EXPECT_TRUE(e.scripted->pairing_status()->is_move);
  }
  TestEngine e;
  e.has_family = false;
  // The three calls run while the list is built, before the first check. Even a status query gives
  // 412 without a family, not the "none" of a home that has no move.
  for (const auto& r : {open_move(e), move_status(e), cancel_move(e)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status(), 412);
  }
}

TEST(PageMove, AStartOverBegunWhileTheOfferOpenedWins) {
  TestEngine e;
  // The hook flips the flag during the node's open, after open_move has already read it as false.
  // Only a second read, once the session exists, can catch this, hence the two reads expected
  // below.
  e.scripted->on_open([&] { e.start_over = true; });
  const auto r = open_move(e);
  EXPECT_EQ(reason_of(r), "running");
  EXPECT_EQ(r.error().message(), "this computer is starting over");
  EXPECT_EQ(e.start_over_reads, 2);
  EXPECT_EQ(e.scripted->pairing_status()->state, SessionState::cancelled);
  // The last entry comes from the status check just above, not from open_move, so the order of
  // these two expectations matters.
  EXPECT_EQ(e.scripted->calls(),
            (std::vector<std::string>{"open_move_pairing", "cancel_pairing 1", "pairing_status"}));
  // Had the id been kept, move_status would answer "waiting" for a session already cancelled.
  EXPECT_EQ(e.moves_.pairing_id(), std::nullopt);
  EXPECT_EQ(move_status(e).value(), (json{{"state", "none"}}));
}

TEST(PageMove, TheNodesRefusal) {
  TestEngine e;
  // The refusal comes from the node, after the page's own checks have passed. It becomes a 403,
  // and the move keeps no id.
  e.scripted->refuse_opens({PairingError(PairingError::Kind::not_photo_home)});
  const auto r = open_move(e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status(), 403);
  EXPECT_EQ(r.error().message(), "only a Photo home pairs devices");
  EXPECT_EQ(e.moves_.pairing_id(), std::nullopt);
}

TEST(PageMove, WhatTheMoveShowsAsItsSessionGoes) {
  TestEngine e;
  EXPECT_EQ(move_status(e).value(), (json{{"state", "none"}}));
  ASSERT_TRUE(open_move(e).has_value());
  // An offer still waiting is no obstacle to opening another, unlike a finished move or a start
  // over.
  ASSERT_TRUE(open_move(e).has_value());
  // The second session replaced the first; the move keeps the second.
  auto status = move_status(e).value();
  EXPECT_EQ(status["state"], "waiting");
  EXPECT_EQ(status["pairing_id"], "pr_2");
  EXPECT_EQ(status["pairing"]["pairing_id"], "pr_2");
  EXPECT_EQ(status["pairing"]["is_move"], true);
  EXPECT_EQ(status["pairing"]["state"], "open");

  // Expired while the move still holds its id.
  auto expired = *e.scripted->pairing_status();
  // Only the state of this copy changes. Its id still matches the one the move holds, so "pairing"
  // stays in the answer.
  expired.state = SessionState::expired;
  e.scripted->set_status(expired);
  status = move_status(e).value();
  EXPECT_EQ(status["state"], "waiting");
  EXPECT_EQ(status["pairing"]["state"], "expired");

  // A phone's pairing replaced it: no "pairing" any more.
  ASSERT_TRUE(open_pairing(e).has_value());
  status = move_status(e).value();
  // Comparing the whole object proves that the "pairing" key is absent, which a lookup of one
  // field would not.
  EXPECT_EQ(status, (json{{"state", "waiting"}, {"pairing_id", "pr_2"}}));

  EXPECT_EQ(cancel_move(e).value(), (json{{"state", "none"}}));
  EXPECT_EQ(cancel_move(e).value(), (json{{"state", "none"}}));
}

TEST(PageMove, ConfirmingTheNewComputer) {
  TestEngine e;
  ASSERT_TRUE(open_move(e).has_value());
  e.scripted->join(computer(), 4321);
  // A subscriber sees the change before the confirmation answers.
  json seen_then;
  // The hook runs inside confirm_pairing, at the moment of the event. If the event went out before
  // the move changed, this would catch "waiting" instead of "copying".
  e.on_publish = [&] { seen_then = e.moves_.move_json(); };
  auto r = confirm_pairing(e, "pr_1", {{"person_id", "family"}});
  ASSERT_TRUE(r.has_value()) << r.error().body();
  ASSERT_EQ(e.events.size(), 1u);
  EXPECT_EQ(e.events[0], (json{{"type", "move.changed"}, {"data", {{"state", "copying"}}}}));
  EXPECT_EQ(seen_then["state"], "copying");
  const auto status = move_status(e).value();
  EXPECT_EQ(status["state"], "copying");
  EXPECT_EQ(status["to_id"], (*r)["device_id"]);
  EXPECT_EQ(status["to_name"], "New desk");
  EXPECT_EQ(status["started_ms"], 1'700'000'000'000);
  // The request named no role, so photo_home comes from the session being a move.
  EXPECT_EQ(e.scripted->last_decision()->role, qor_record::state::Role::photo_home);

  // DELETE while copying drops the move; once done it stays done.
  EXPECT_EQ(cancel_move(e).value(), (json{{"state", "none"}}));
  ASSERT_TRUE(open_move(e).has_value());
  e.scripted->join(computer(), 4321);
  // An empty body is enough to confirm a move: neither person nor role has to be given.
  ASSERT_TRUE(confirm_pairing(e, "pr_2", json::object()).has_value());
  e.moves_.lock()->file->done_ms = 1'700'000'100'000;
  // The second pass matters: a first cancel that answered "done" but dropped the move would be
  // found out only by the next one.
  for (int i = 0; i < 2; ++i) {
    const auto done = cancel_move(e).value();
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["done_ms"], 1'700'000'100'000);
  }
  EXPECT_EQ(reason_of(open_move(e)), "moved");
}

TEST(PageMove, APhoneCannotBeTheNewComputer) {
  TestEngine e;
  ASSERT_TRUE(open_move(e).has_value());
  e.scripted->join(phone(), 1);
  auto r = confirm_pairing(e, "pr_1", {{"person_id", "family"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status(), 409);
  EXPECT_EQ(*r.error().details(), (json{{"reason", "not_a_computer"}}));
  // The refusal leaves the move as it was, still waiting on its offer, so there is no change to
  // announce.
  EXPECT_TRUE(e.events.empty());
  EXPECT_EQ(move_status(e).value()["state"], "waiting");
}

}  // namespace
}  // namespace qor_state::devices
