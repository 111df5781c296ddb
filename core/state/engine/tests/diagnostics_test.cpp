// The Diagnostics screen over a real family record: its health, the own
// log let go on without what it lost, and the report with the app log's
// last lines.
#include <gtest/gtest.h>

#include <fstream>

#include "qor/engine/calls/options.hpp"
#include "status_fixture.hpp"

namespace qor_state::testing {
namespace {

TEST_F(StatusTest, AHealthyRecordHasNothingToShow) {
  // Asked before family() is called, so this is the answer of a computer without a family.
  EXPECT_EQ(state->diagnostics().error().status(), 412);
  family();
  open();
  node_up();
  auto d = state->diagnostics();
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // The whole object is compared, so a field added to or dropped from the screen fails here, and
  // empty lists must be present rather than left out.
  EXPECT_EQ(*d, (json{{"files_waiting", 0},
                      {"received_list_failures", 0},
                      {"transfers", json::array()},
                      {"record",
                       {{"checkpoint_mismatch", false},
                        {"forks", json::array()},
                        {"held", json::array()},
                        {"not_applied", json::array()},
                        {"own_log", {{"state", "ok"}}},
                        {"rejected", json::array()}}}}));
}

TEST_F(StatusTest, RefusedEntriesNameWhatIsKnownAndNullWhatIsNot) {
  family();
  node_up();
  const auto stranger = TestFamily::id(qor_net::testfamily::key(0x77));
  // Three bytes that do not decode to an entry, so no seq can be read and it stays null. The
  // author is known all the same, because the caller names it.
  const std::vector<std::vector<std::uint8_t>> garbage{{0x01, 0x02, 0x03}};
  {
    // The lock ends with this block, before diagnostics() reads the same record.
    auto record = shared->lock();
    // No device is given as the sender here, which shows as null; the next call names the mirror.
    // The list keeps the order of arrival.
    record->receive(stranger, garbage, std::nullopt, 1'790'000'000'000);
    record->receive(iphone(), garbage, TestFamily::id(fam->mirror), 1'790'000'000'001);
  }
  auto d = state->diagnostics();
  ASSERT_TRUE(d.has_value());
  const auto& rejected = (*d)["record"]["rejected"];
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0], (json{{"at_ms", 1'790'000'000'000},
                               {"author", stranger.text()},
                               {"check", "S2"},
                               {"from_device", nullptr},
                               {"seq", nullptr}}));
  EXPECT_EQ(rejected[1]["from_device"], TestFamily::id(fam->mirror).text());
}

TEST_F(StatusTest, TheOwnLogGoesOnOnlyWhenItWaitsAndThePersonConfirms) {
  family();
  open();
  node_up();
  // Only the boolean true confirms; the text "true" and the number 1 do not. The own log is fine
  // at this point, so a 422 also shows that the body is checked before the log's state.
  for (const auto& body : {json::object(), json{{"confirm", false}}, json{{"confirm", "true"}},
                           json{{"confirm", 1}}, json::array()}) {
    auto r = state->own_log_continue(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 422) << body;
    EXPECT_EQ(r.error().message(), "confirm must be true");
  }
  // Properly confirmed, but nothing was lost, so there is nothing to give up and the call is
  // refused with its reason.
  auto ok = state->own_log_continue({{"confirm", true}});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().status(), 409);
  EXPECT_EQ(ok.error().details()->at("reason"), "own_log_ok");

  // A peer holds more of this computer's own log than it does.
  std::uint64_t kept = 0;
  {
    auto record = shared->lock();
    kept = record->log(home()).size();
    // The peer has seen three more entries than are kept here. With 5 kept it knows 8, so the loss
    // starts at 6, which is the kept + 1 expected below.
    record->note_peer_has_own_seq(kept + 3, 1'790'000'000'500);
  }
  auto d = state->diagnostics();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)["record"]["own_log"], (json{{"lost_from_seq", kept + 1},
                                             {"since_ms", 1'790'000'000'500},
                                             {"state", "waiting_for_lost_entries"}}));
  {
    auto record = shared->lock();
    // While the log waits, nothing may be appended: the next number was already used by a lost
    // entry, and a second entry under it would fork the log.
    EXPECT_FALSE(record->append(fam->home, TestFamily::bulk_items(1), *fam->clock));
  }
  auto r = state->own_log_continue({{"confirm", true}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (json{{"own_log", {{"state", "ok"}}}}));
  EXPECT_EQ((*state->diagnostics())["record"]["own_log"], (json{{"state", "ok"}}));
  // This lock is held to the end of the test, so it comes after the last call on the state.
  auto record = shared->lock();
  EXPECT_TRUE(record->append(fam->home, TestFamily::bulk_items(1), *fam->clock));
}

TEST_F(StatusTest, TheReportTellsTheComputerAndTheLastLinesOfItsLog) {
  // Asked before any family or log exists, so each part shows its wording for nothing there.
  auto text = state->diagnostics_report()["text"].get<std::string>();
  EXPECT_EQ(text,
            "Quorrel 1.2.3\nSystem: linux\nThis computer: not set up\nHeadless: false\n"
            "\nThis computer's log holds no line yet.\n");

  family();
  open();
  shared.emplace(fam->record_for(home()));
  // The node is set by hand here, so that the test supplies the text about paths. It echoes the
  // time it is given, which shows that the report passes the state's clock.
  state->set_node(NodeParts{std::make_shared<IdleRelay>(), *shared, home(), [](std::uint64_t ms) {
                              return "paths at " + std::to_string(ms) + "\n";
                            }});
  const auto logs = qor_engine::logs_folder(app_data);
  fs::create_directories(logs);
  {
    // The stream closes with this block, so all lines are on disk before the report reads them.
    std::ofstream out(logs / "qor-2026-12-14.log");
    for (int i = 1; i <= 500; ++i) out << "line " << i << "\n";
  }
  text = state->diagnostics_report()["text"].get<std::string>();
  // Of 500 lines the last 300 are kept, so the first one shown is 500 - 300 + 1 = 201.
  const std::string head =
      "Quorrel 1.2.3\nSystem: linux\nThis computer: photo_home\nHeadless: false\n\npaths at " +
      std::to_string(clock->wall_ms()) +
      "\n\nThe last 300 lines of this computer's log (times are UTC):\nline 201\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_TRUE(text.ends_with("line 499\nline 500\n"));

  // This config names no app data folder. The report then says that no log files are kept, which
  // is not the same as a log that is still empty.
  EngineStateConfig c;
  c.clock = clock;
  c.app_version = "1.2.3";
  c.headless = true;
  EXPECT_EQ(EngineState::create(std::move(c))->diagnostics_report()["text"],
            "Quorrel 1.2.3\nSystem: linux\nThis computer: not set up\nHeadless: true\n"
            "\nThis engine keeps no log files (it has no app data folder).\n");
}

}  // namespace
}  // namespace qor_state::testing
