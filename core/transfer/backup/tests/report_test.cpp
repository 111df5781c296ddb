// The session report's events, as the phones' live state and the sleep
// guard read them.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "qor/transfer/backup/report.hpp"

namespace qor_transfer::backup {
namespace {

// Drives SessionReport through whole sessions and checks the events it hands to an observer. Small
// builders make the phone id, the answers and the file outcomes, and a Recorder keeps the events
// in arrival order. Construction emits Opened and destruction emits Closed, so the tests put a
// report in an inner scope and read the closing totals after it ends.
qor_record::ids::DeviceId phone() {
  qor_record::ids::DeviceId d;
  d.bytes.fill(7);
  return d;
}

msg::AnswerItem answer(std::string id, msg::AnswerCode code) {
  msg::AnswerItem a;
  a.item_id = std::move(id);
  a.code = code;
  return a;
}

FileOutcome stored(std::string id, std::uint64_t bytes, bool already) {
  return FileOutcome{FileOutcome::Stored{std::move(id), 1, Hash32{}, bytes, already}};
}

// The slot's callback captures this Recorder by address, so it must stay in place and outlive
// every report that uses the slot.
struct Recorder {
  std::vector<BackupEvent> events;
  ObserverSlot slot() {
    ObserverSlot s;
    s.observer = std::make_shared<const std::function<void(const BackupEvent&)>>(
        [this](const BackupEvent& e) { events.push_back(e); });
    return s;
  }
};

// With no observer the session stays 0 and the slot's shared counter does not advance either.
TEST(SessionReport, WithoutAnObserverNothingIsEmittedAndTheSessionIsZero) {
  const ObserverSlot none;
  SessionReport r(none, phone(), 5);
  r.expect(5, 100);
  r.answered(std::vector{answer("a", msg::AnswerCode::deleted_here)});
  r.count(stored("b", 10, false));
  EXPECT_EQ(r.session(), 0u);
  EXPECT_EQ(none.sessions->load(), 0u);
}

TEST(SessionReport, SessionsAreNumberedAndOpenedComesFirstClosedLast) {
  Recorder rec;
  // Both reports use this one slot, so they draw from the same counter and get 1 and 2.
  const ObserverSlot slot = rec.slot();
  {
    SessionReport first(slot, phone(), 3);
    first.expect(3, 3000);
  }
  {
    SessionReport second(slot, phone(), std::nullopt);
    EXPECT_EQ(second.session(), rec.events.front().session + 1);
  }
  // The first session gives Opened, Progress from expect() and Closed; the second never calls
  // expect(), so it adds just Opened and Closed.
  ASSERT_EQ(rec.events.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<Opened>(rec.events[0].what));
  EXPECT_EQ(std::get<Opened>(rec.events[0].what).expected_items, 3u);
  EXPECT_TRUE(std::holds_alternative<Progress>(rec.events[1].what));
  EXPECT_EQ(std::get<Progress>(rec.events[1].what).expected_bytes, 3000u);
  EXPECT_TRUE(std::holds_alternative<Closed>(rec.events[2].what));
  EXPECT_TRUE(std::holds_alternative<Opened>(rec.events[3].what));
  EXPECT_TRUE(std::holds_alternative<Closed>(rec.events[4].what));
  EXPECT_EQ(rec.events[0].session, 1u);
  EXPECT_EQ(rec.events[3].session, 2u);
  for (const auto& e : rec.events) EXPECT_EQ(e.phone, phone());
}

TEST(SessionReport, CountsRefusalsDeletionsAndWhatNeverCame) {
  Recorder rec;
  {
    SessionReport r(rec.slot(), phone(), 4);
    r.answered(std::vector{answer("send", msg::AnswerCode::send),
                           answer("resume", msg::AnswerCode::resume),
                           answer("here", msg::AnswerCode::already_here),
                           answer("never-offered", msg::AnswerCode::deleted_here)});
    ASSERT_EQ(rec.events.size(), 2u);  // Opened, then Progress for the deletion
    EXPECT_EQ(std::get<Progress>(rec.events[1].what).not_kept, 1u);
    // Only "send" and "resume" still wait for a file.
    EXPECT_EQ(r.outstanding(), 2u);

    r.count(FileOutcome{FileOutcome::Refused{ErrorCode::io_error, "resume", 1, 2}});
    EXPECT_EQ(rec.events.size(), 2u);  // a refusal is counted without Progress
    EXPECT_EQ(r.failed(), 1u);

    r.count(stored("send", 1000, true));
    ASSERT_EQ(rec.events.size(), 3u);
    // This reference points into the events vector, so it is read before the next count() can
    // append and reallocate.
    const auto& p = std::get<Progress>(rec.events[2].what);
    EXPECT_EQ(p.already_there, 1u);
    EXPECT_EQ(p.done_bytes, 1000u);
    // The total already holds 1000, so a plain 64-bit sum would wrap to 999; it must stop at the
    // maximum instead.
    r.count(stored("other", ~std::uint64_t{0}, false));
    EXPECT_EQ(r.bytes(), ~std::uint64_t{0});
    // A Quiet outcome adds no event; the fourth came from "other".
    r.count(FileOutcome{FileOutcome::Quiet{}});
    EXPECT_EQ(rec.events.size(), 4u);
    // Without this call Closed carries no still_to_copy value.
    r.set_complete();
  }
  const auto& closed = std::get<Closed>(rec.events.back().what);
  // "resume" was told to send and never came back placed.
  EXPECT_EQ(closed.still_to_copy, 1u);
  EXPECT_EQ(closed.failed, 1u);
  EXPECT_EQ(closed.not_kept, 1u);
  // "other" counts here; "send" was stored with the already flag and counts under already_there.
  EXPECT_EQ(closed.stored, 1u);
  EXPECT_EQ(closed.already_there, 1u);
}

TEST(SessionReport, AnIncompleteSessionLeavesStillToCopyAbsent) {
  Recorder rec;
  {
    SessionReport r(rec.slot(), phone(), std::nullopt);
    r.answered(std::vector{answer("a", msg::AnswerCode::send)});
  }
  EXPECT_FALSE(std::get<Closed>(rec.events.back().what).still_to_copy);
}

}  // namespace
}  // namespace qor_transfer::backup
