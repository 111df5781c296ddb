// The move of the Photo home role as the old home keeps it: move.json in a
// real library (checked with jq and tail), files that cannot be used, the
// replica sessions' observer over a real family record, the removal read
// back by python3-cbor2, and the state words of the move and the pulls.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "library_fixture.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/roles/move/moves.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/log_capture.hpp"

namespace moves_test {
namespace {

namespace fs = std::filesystem;
namespace ev = qor_transfer::replica::event;
using namespace qor_roles::move;
using nlohmann::json;
using qor_net::shared::SharedRecord;
using qor_net::testfamily::TestFamily;

// Every line of this module with `message`.
std::vector<qor_testkit::LoggedEvent> lines(std::string_view message) {
  // Reads the process-wide capture without emptying it, so repeated calls see the same lines until
  // a test clears it.
  std::vector<qor_testkit::LoggedEvent> out;
  for (const auto& e : qor_testkit::LogCapture::get().with_message(message))
    if (e.target == "qor_api::moving") out.push_back(e);
  return out;
}

// A signer that refuses its first `refusals` signatures, as a key store
// that is not ready would.
class FlakySigner final : public qor_record::crypto::Signer {
 public:
  // The count falls with each refused call. With 1, the first signature fails and the second comes
  // from the real keys.
  FlakySigner(qor_crypto::device::SharedDeviceKeys keys, int refusals)
      : keys_(std::move(keys)), refusals_(refusals) {}
  // The real key is given even while signing is refused, so only the signature itself is what
  // fails.
  qor_record::crypto::PublicKeyBytes public_key() const override { return keys_->public_key(); }
  std::expected<qor_record::crypto::Signature, qor_record::crypto::SignError> sign(
      qor_record::crypto::Purpose purpose, std::span<const std::uint8_t> payload) const override {
    if (refusals_ > 0) {
      --refusals_;
      return std::unexpected(qor_record::crypto::SignError("the key store is locked"));
    }
    return keys_->sign(purpose, payload);
  }

 private:
  qor_crypto::device::SharedDeviceKeys keys_;
  // Mutable because sign is const in the interface but has to count down.
  mutable int refusals_;
};

// The old Photo home: its library, its family record, its bus; the Viewer of
// the test family stands in as the computer the role moves to.
class MoveTest : public library_test::LibraryTest {
 protected:
  // load ties the moves to the open library, which is where move.json is then written. The log is
  // cleared last, so lines from opening and loading do not count in a test.
  void SetUp() override {
    LibraryTest::SetUp();
    auto opened = open();
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests may use
    // lib without a check.
    ASSERT_TRUE(opened) << opened.error().debug();
    lib.emplace(std::move(opened->library));
    moves.load(*lib);
    qor_testkit::LogCapture::get().clear();
  }

  fs::path move_file() const { return paths.root / "move.json"; }
  // Empties the receiver, so each call returns what came since the previous one and an empty
  // result proves that nothing was sent in between.
  std::vector<std::pair<std::string, json>> events() {
    std::vector<std::pair<std::string, json>> out;
    while (auto e = rx.try_recv()) out.emplace_back((*e)->type, (*e)->data);
    return out;
  }
  // The entries this computer wrote since the last call.
  std::vector<qor_record::entry::Entry> appended() {
    std::vector<qor_record::entry::Entry> out;
    while (auto item = news.try_recv())
      for (const auto& e : (*item)->entries) out.push_back(e);
    return out;
  }
  // Calls the observer directly, with no session and no loop, so the effects can be read as soon
  // as it returns.
  void play(const qor_transfer::replica::ReplicaEvent& e) { (*observer)(e); }
  // checked is the serving side's own finding and complete is the word of the peer. The default
  // scope is the one that the tests below treat as a full pass.
  static ev::PassEnded pass_end(const DeviceId& peer, bool checked, bool complete,
                                std::uint64_t scope = 1) {
    ev::PassEnded e;
    e.scope = scope;
    e.checked = checked;
    e.peer = peer;
    e.pass_end.complete = complete;
    return e;
  }
  // A fixed start time, so the expected JSON can be written out in full.
  void join() { moves.target_joined(target, "New iMac", 1'700'000'000'000); }

  // Empty until SetUp has opened the library.
  std::optional<Library> lib;
  // The members below depend on their order: the record is made from fam, the receivers subscribe
  // before a test can cause an entry or event, and the observer comes after all it is given.
  Moves moves;
  TestFamily fam;
  // The record as the old home holds it, since that is the computer that writes its own removal.
  SharedRecord record{fam.record_for(TestFamily::id(fam.home))};
  qor_async::broadcast::Receiver<qor_net::shared::NewEntriesItem> news = record.subscribe();
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(fam.clock);
  qor_api::events::Receiver rx = bus->subscribe();
  qor_transfer::replica::ReplicaObserver observer =
      moves.observer(bus, fam.clock, fam.home_keys, record);
  const DeviceId target = TestFamily::id(fam.viewer);
  const DeviceId me = TestFamily::id(fam.home);
};

// A pairing alone already counts as in flight, but there is no target until one has joined.
TEST(MoveState, NoMoveNoPairingAndAWaitingPairing) {
  Moves moves;
  EXPECT_EQ(moves.move_json(), json({{"state", "none"}}));
  EXPECT_FALSE(moves.in_flight());
  EXPECT_FALSE(moves.moved_away());
  EXPECT_EQ(moves.target(), std::nullopt);
  EXPECT_EQ(moves.pulls_json(), json::array());

  // The text form is the id in lower-case hex without leading zeros: 26 is 0x1a and gives pr_1a.
  moves.set_pairing_id(26);
  EXPECT_EQ(moves.move_json(), json({{"state", "waiting"}, {"pairing_id", "pr_1a"}}));
  EXPECT_EQ(moves.pairing_id(), 26U);
  EXPECT_TRUE(moves.in_flight());
  EXPECT_FALSE(moves.moved_away());

  // The ends of the range: zero still gets one digit, and the largest 64-bit value gives sixteen.
  for (const auto& [id, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "pr_0"}, {15, "pr_f"}, {256, "pr_100"}, {~0ULL, "pr_ffffffffffffffff"}}) {
    EXPECT_EQ(pairing_text(id), text);
  }
}

// The file is checked with outside tools and then by a second Moves, so a mistake shared by the
// writer and the reader would still show.
TEST_F(MoveTest, TheTargetJoiningWritesMoveJsonThatJqAndLoadReadBack) {
  moves.set_pairing_id(9);
  join();
  ASSERT_TRUE(fs::exists(move_file()));
  const std::string f = move_file().string();
  // The writer's text is what jq's own indentation gives, with the newline.
  const auto diff = qor_testkit::run_command("/usr/bin/jq . '" + f + "' | diff - '" + f + "'");
  // diff ends with status 0 only when both texts are equal to the byte, so this covers
  // indentation, spacing and the final newline.
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  EXPECT_EQ(diff.out, "");
  // keys_unsorted lists the keys in the order of the file, while jq's plain keys would sort them
  // and hide a change of order.
  const auto keys = qor_testkit::run_command("/usr/bin/jq -c keys_unsorted '" + f + "'");
  EXPECT_EQ(keys.out, "[\"v\",\"target\",\"target_name\",\"started_ms\"]\n") << keys.err;
  const auto last = qor_testkit::run_command("tail -c1 '" + f + "' | od -An -c");
  // od prints the last byte as an escaped newline in a padded column, and then ends its own line
  // with a real one.
  EXPECT_EQ(last.out, "  \\n\n");
  const auto read =
      qor_testkit::run_command("/usr/bin/jq -r '.target, .target_name, .v' '" + f + "'");
  EXPECT_EQ(read.out, target.text() + "\nNew iMac\n1\n");

  // done_ms is present as null while the move runs, so the key does not come and go with the
  // state.
  const json want = {{"state", "copying"},    {"to_id", target.text()},
                     {"to_name", "New iMac"}, {"started_ms", 1'700'000'000'000ULL},
                     {"done_ms", nullptr},    {"copied", 0}};
  EXPECT_EQ(moves.move_json(), want);
  // The pairing stays, whatever the move shows.
  EXPECT_EQ(moves.pairing_id(), 9U);
  // move_json does not show the pairing while copying, so it is read through its own method above.
  EXPECT_EQ(moves.target(), target);
  EXPECT_TRUE(moves.in_flight());

  // A new engine reads the move back; no pairing or copy count comes with it.
  Moves again;
  again.load(*lib);
  // The copied count was still 0 when the file was read, so the same expected value fits both
  // objects.
  EXPECT_EQ(again.move_json(), want);
  EXPECT_EQ(again.pairing_id(), std::nullopt);
  EXPECT_EQ(again.target(), target);
  EXPECT_TRUE(lines(kMoveUnreadable).empty());

  // Without a name the key is left out.
  moves.target_joined(target, std::nullopt, 5);
  // A second join replaces the file as a whole, so the earlier name is gone from it too.
  EXPECT_EQ(qor_testkit::run_command("/usr/bin/jq -c keys_unsorted '" + f + "'").out,
            "[\"v\",\"target\",\"started_ms\"]\n");
  EXPECT_EQ(moves.move_json()["to_name"], nullptr);
}

// An unusable file must not be taken for a running or finished move. It reads as none, with one
// warning to say why.
TEST_F(MoveTest, AMoveJsonThatCannotBeUsedReadsAsNoMoveWithAWarning) {
  const std::string id = target.text();
  // Each text is wrong in one way or is no usable JSON object at all. The pieces of raw string are
  // joined around the real id, so that the target is valid where another key is the one on trial.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version 2", R"({"v": 2, "target": ")" + id + R"(", "started_ms": 1})"},
      {"no version", R"({"target": ")" + id + R"(", "started_ms": 1})"},
      {"a version in text", R"({"v": "1", "started_ms": 1})"},
      {"a version with a fraction", R"({"v": 1.5, "started_ms": 1})"},
      {"no started_ms", R"({"v": 1, "target": ")" + id + R"("})"},
      {"a negative started_ms", R"({"v": 1, "started_ms": -4})"},
      {"a started_ms in text", R"({"v": 1, "started_ms": "1"})"},
      {"a target that is no device id", R"({"v": 1, "target": "d-not-a-device", "started_ms": 1})"},
      {"a target that is a number", R"({"v": 1, "target": 7, "started_ms": 1})"},
      {"a done_ms in text", R"({"v": 1, "started_ms": 1, "done_ms": "2"})"},
      {"junk", "\x01\xffnot json at all"},
      {"an empty file", ""},
      {"an array", R"([{"v": 1, "started_ms": 1}])"},
      {"cut short", R"({"v": 1, "started_ms": 1)"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    qor_testkit::LogCapture::get().clear();
    qor_testkit::write_file(move_file(), text);
    Moves loaded;
    // Set before the load to show that an unusable file leaves the pairing alone: id 3 still shows
    // as pr_3.
    loaded.set_pairing_id(3);
    loaded.load(*lib);
    EXPECT_EQ(loaded.move_json(), json({{"state", "waiting"}, {"pairing_id", "pr_3"}}));
    EXPECT_EQ(loaded.target(), std::nullopt);
    EXPECT_FALSE(loaded.moved_away());
    const auto warned = lines(kMoveUnreadable);
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].level, qor_applog::Level::Warn);
    EXPECT_FALSE(warned[0].fields.at("error").empty());
    // The parser is asked on its own as well, so the refusal is seen to come from the text and not
    // from the library.
    EXPECT_FALSE(parse_move_file(text).has_value());
  }

  // Nulls, unknown keys and a finished move whose target is unreadable are
  // used; a missing file is no move, silently.
  qor_testkit::LogCapture::get().clear();
  // A null counts as a key without a value, so the move runs without a known target. The unknown
  // key is passed over.
  qor_testkit::write_file(move_file(), R"({"v": 1, "target": null, "target_name": null,
      "started_ms": 4, "done_ms": null, "later": {"x": 1}})");
  Moves nulls;
  nulls.load(*lib);
  EXPECT_EQ(nulls.move_json()["state"], "copying");
  EXPECT_EQ(nulls.move_json()["to_id"], nullptr);
  EXPECT_EQ(nulls.target(), std::nullopt);
  // An unreadable target makes a running move unusable, as above, but with done_ms set the file
  // must still count: otherwise this computer would forget after a restart that it has left.
  qor_testkit::write_file(move_file(), R"({"v": 1, "target": "x", "started_ms": 4, "done_ms": 9})");
  Moves done;
  done.load(*lib);
  EXPECT_TRUE(done.moved_away());
  fs::remove(move_file());
  Moves none;
  none.load(*lib);
  EXPECT_EQ(none.move_json(), json({{"state", "none"}}));
  // Covers the three loads since the last clear: the nulls, the finished move and the missing
  // file.
  EXPECT_TRUE(lines(kMoveUnreadable).empty());
}

// The number in Stored is a running total of its session and replaces the count, it is not added:
// 3 and then 7 would show 7, and the 1 of a new session shows 1.
TEST_F(MoveTest, OnlyTheTargetsStoredPhotosCountAndTheyFollowItsSession) {
  // Without a joined target there is nobody whose photos could count, so the event is dropped.
  play(ev::Stored{4, target});
  EXPECT_TRUE(events().empty()) << "no move runs yet";
  join();
  // Neither this computer nor the mirror is the target, so their totals leave the count at 0 and
  // send no event.
  play(ev::Stored{5, me});
  play(ev::Stored{6, TestFamily::id(fam.mirror)});
  EXPECT_EQ(moves.move_json()["copied"], 0);
  EXPECT_TRUE(events().empty());

  using Ev = std::vector<std::pair<std::string, json>>;
  // The event carries the state word alone. The new count has to be read from move_json.
  const Ev copying = {{"move.changed", {{"state", "copying"}}}};
  play(ev::Stored{3, target});
  EXPECT_EQ(moves.move_json()["copied"], 3);
  EXPECT_EQ(events(), copying);
  play(ev::Stored{7, target});
  EXPECT_EQ(events(), copying);
  // A new session of the target counts from its own start.
  play(ev::Stored{1, target});
  EXPECT_EQ(moves.move_json()["copied"], 1);
  EXPECT_EQ(events(), copying);
  // Sessions opening, closing and their progress change nothing.
  play(ev::Opened{1, target});
  play(ev::Progress{1, {}, target});
  play(ev::Closed{1, target});
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(moves.move_json()["copied"], 1);
}

// Leaving takes four things together: the serving side's check, the peer's complete flag, the full
// scope and the target as the peer. Each case takes away one of them.
TEST_F(MoveTest, PassEndsThatDoNotMakeThisComputerLeave) {
  join();
  const std::vector<std::pair<std::string, ev::PassEnded>> cases = {
      {"held by the serving side only", pass_end(target, true, false)},
      {"complete by the target's word only", pass_end(target, false, true)},
      {"a fetch-back pass of the target", pass_end(target, true, true, 5)},
      {"a carry pass of the target", pass_end(target, true, true, 2)},
      {"another computer's full pass", pass_end(TestFamily::id(fam.mirror), true, true)},
  };
  for (const auto& [what, end] : cases) {
    SCOPED_TRACE(what);
    play(end);
    // Checked in each pass of the loop, because the same move goes on through all cases and an
    // early removal would spoil the later ones.
    EXPECT_TRUE(appended().empty());
    EXPECT_EQ(moves.move_json()["state"], "copying");
    EXPECT_TRUE(events().empty());
  }
  EXPECT_TRUE(lines(kMovedAway).empty());
}

// Follows the removal from the pass end through the record, the file, the log and the event, and
// then shows that nothing can set it off a second time.
TEST_F(MoveTest, ACompleteHeldFullPassOfTheTargetMakesThisComputerLeaveOnce) {
  join();
  // Read before the pass ends, since the removal is itself a new entry of this author and would
  // raise the number.
  const std::uint64_t seq =
      record.read([&](const auto& r) { return qor_net::family::highest_seq(r, me); });
  ASSERT_GT(seq, 0U);
  // Moves the wall clock away from the start time, so done_ms can only have come from the moment
  // of the removal.
  fam.clock->set_wall_ms(1'700'000'500'000);
  play(pass_end(target, true, true));

  const auto written = appended();
  ASSERT_EQ(written.size(), 1U);
  EXPECT_EQ(written[0].type(), 3U);
  EXPECT_EQ(written[0].author(), me);
  // The entry as an independent reader sees it: type 3, its body naming
  // this computer, the reason and the sequence number it stood at.
  const fs::path entry = dir.path() / "removal.cbor";
  // The raw bytes go into the file unchanged, so Python decodes exactly what was appended to the
  // record.
  qor_testkit::write_file(entry,
                          std::string(reinterpret_cast<const char*>(written[0].bytes().data()),
                                      written[0].bytes().size()));
  // Prints the entry type, the sorted keys of the body, the removed id in hex with its length, and
  // the two remaining values, all on one line for a single comparison.
  const auto py = qor_testkit::run_command(
      "/usr/bin/python3 -c \"import cbor2,sys; e=cbor2.loads(open(sys.argv[1],'rb').read()); "
      "b=e[7]; print(e[6], sorted(b), b[0].hex(), len(b[0]), b[1], b[2])\" '" +
      entry.string() + "'");
  ASSERT_EQ(py.status, 0) << py.err;
  std::string hex;
  // Writes the high half of a byte first and then the low one, as Python's hex does: 0x3c becomes
  // 3c.
  for (const auto byte : me.bytes) {
    constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[byte >> 4U];
    hex += kHex[byte & 0xfU];
  }
  // Reads as type 3, body keys 0 to 2, an id of 32 bytes, reason 1 and the sequence number taken
  // before the pass.
  EXPECT_EQ(py.out, "3 [0, 1, 2] " + hex + " 32 1 " + std::to_string(seq) + "\n");

  EXPECT_TRUE(moves.moved_away());
  // A finished move has no target any more, though the file still names it. Later passes of that
  // computer therefore match nothing.
  EXPECT_EQ(moves.target(), std::nullopt);
  EXPECT_FALSE(moves.in_flight());
  EXPECT_EQ(moves.move_json()["state"], "done");
  EXPECT_EQ(moves.move_json()["done_ms"], 1'700'000'500'000ULL);
  // Puts key order and value in one line of output. done_ms is added at the end and the keys
  // written at the start stay.
  EXPECT_EQ(qor_testkit::run_command("/usr/bin/jq -c '[keys_unsorted, .done_ms]' '" +
                                     move_file().string() + "'")
                .out,
            "[[\"v\",\"target\",\"target_name\",\"started_ms\",\"done_ms\"],1700000500000]\n");
  ASSERT_EQ(lines(kMovedAway).size(), 1U);
  EXPECT_EQ(lines(kMovedAway)[0].level, qor_applog::Level::Info);
  EXPECT_EQ(events(),
            (std::vector<std::pair<std::string, json>>{{"move.changed", {{"state", "done"}}}}));
  // The record knows it: this computer is no member any more.
  EXPECT_EQ(record.read([&](const auto& r) { return qor_net::family::member_role(r, me); }),
            std::nullopt);

  // Another such pass, and a restart that reads the file back, write nothing.
  play(pass_end(target, true, true));
  Moves again;
  again.load(*lib);
  again.leave(*fam.home_keys, record, bus.get(), *fam.clock);
  EXPECT_TRUE(appended().empty());
  EXPECT_TRUE(again.moved_away());
  EXPECT_EQ(lines(kMovedAway).size(), 1U);
  EXPECT_TRUE(events().empty());

  // Cancelling a finished move keeps it.
  moves.set_pairing_id(2);
  // cancel drops the pairing but not the finished move. Were the file removed, a restart would no
  // longer know that this computer had left.
  moves.cancel();
  EXPECT_EQ(moves.move_json()["state"], "done");
  EXPECT_EQ(moves.pairing_id(), std::nullopt);
  EXPECT_TRUE(fs::exists(move_file()));
}

// The copied count is not kept in the file, so it starts at 0 after a restart, but the target is,
// and that is enough to end the move.
TEST_F(MoveTest, AMoveReadBackAfterARestartEndsWithOneRemoval) {
  join();
  play(ev::Stored{2, target});
  // The process ends while copying; the next one reads the move back.
  Moves restarted;
  restarted.load(*lib);
  EXPECT_EQ(restarted.target(), target);
  EXPECT_EQ(restarted.move_json()["copied"], 0);
  // The observer belongs to the Moves that made it, so the restarted one needs its own. The
  // fixture's observer would still act on the old object.
  const auto after = restarted.observer(bus, fam.clock, fam.home_keys, record);
  (*after)(pass_end(target, true, true));
  (*after)(pass_end(target, true, true));
  const auto written = appended();
  // Two full passes were played, but the first one finished the move.
  ASSERT_EQ(written.size(), 1U);
  EXPECT_EQ(written[0].type(), 3U);
  EXPECT_TRUE(restarted.moved_away());
  Moves third;
  third.load(*lib);
  EXPECT_TRUE(third.moved_away());
  EXPECT_EQ(third.target(), std::nullopt);
}

// A removal that cannot be signed must leave the move as it was, or this computer would show as
// moved while the record still has it as a member.
TEST_F(MoveTest, ARefusedRemovalStaysCopyingAndIsWrittenAtTheNextCompletePass) {
  join();
  auto flaky = std::make_shared<FlakySigner>(fam.home_keys, 1);
  // Replaces the fixture's observer, so play now goes through the signer that refuses once.
  observer = moves.observer(bus, fam.clock, flaky, record);
  play(pass_end(target, true, true));
  EXPECT_TRUE(appended().empty());
  EXPECT_EQ(moves.move_json()["state"], "copying");
  ASSERT_EQ(lines(kRemovalNotWritten).size(), 1U);
  EXPECT_EQ(lines(kRemovalNotWritten)[0].level, qor_applog::Level::Warn);
  EXPECT_FALSE(lines(kRemovalNotWritten)[0].fields.at("error").empty());
  // No event is sent, because the state the clients see has not changed.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(lines(kMovedAway).empty());

  // The same observer gets another complete pass. The single refusal is used up, so this signature
  // succeeds and the move ends.
  play(pass_end(target, true, true));
  EXPECT_EQ(appended().size(), 1U);
  EXPECT_TRUE(moves.moved_away());
  EXPECT_EQ(lines(kMovedAway).size(), 1U);
}

// cancel ends one move and takes its file along, while clear empties the moves and the pulls and
// cuts the tie to the library.
TEST_F(MoveTest, CancelDropsARunningMoveWithItsFileAndClearForgetsEverything) {
  moves.set_pairing_id(1);
  moves.cancel();
  EXPECT_EQ(moves.move_json(), json({{"state", "none"}}));

  join();
  play(ev::Stored{3, target});
  moves.cancel();
  EXPECT_EQ(moves.move_json(), json({{"state", "none"}}));
  EXPECT_FALSE(fs::exists(move_file()));
  EXPECT_FALSE(moves.in_flight());
  // A cancelled move is not ended by a pass of its former target.
  play(pass_end(target, true, true));
  EXPECT_TRUE(appended().empty());

  join();
  // Gives clear a pull to forget. A waiting pull would otherwise keep in_flight true.
  moves.set_pull(TestFamily::id(fam.mirror), [](PullLive& p) { p.state = "waiting"; });
  moves.clear();
  EXPECT_EQ(moves.move_json(), json({{"state", "none"}}));
  EXPECT_EQ(moves.pulls_json(), json::array());
  EXPECT_FALSE(moves.in_flight());
  // Until the next load nothing is written.
  fs::remove(move_file());
  join();
  EXPECT_FALSE(fs::exists(move_file()));
  // The load replaces what the join left in memory with what the library holds, and with no file
  // that is no move.
  moves.load(*lib);
  EXPECT_EQ(moves.move_json(), json({{"state", "none"}}));
}

TEST_F(MoveTest, AFailedWriteIsLoggedAndTheStateKeepsItsValues) {
  // A folder in the file's place: the write cannot rename over it.
  fs::create_directory(move_file());
  join();
  ASSERT_EQ(lines(kMoveNotWritten).size(), 1U);
  EXPECT_FALSE(lines(kMoveNotWritten)[0].fields.at("error").empty());
  // The move goes on in memory with its target, so a pass can still end it in this run. Only the
  // copy on disk is behind.
  EXPECT_EQ(moves.move_json()["state"], "copying");
  EXPECT_EQ(moves.target(), target);
}

// A running move or a lone pairing counts as in flight whatever the pulls say. Once the move is
// done or there is none, one pull that is not done is enough.
TEST(MoveState, InFlightFollowsTheMoveThenThePulls) {
  DeviceId home;
  home.bytes.fill(0x33);
  struct Case {
    std::string what;
    std::optional<std::uint64_t> pairing;
    std::optional<MoveFile> file;
    std::vector<std::string> pulls;
    bool in_flight;
  };
  // The values stand for version, target, name, start and end. Only the last one makes the
  // difference between running and done.
  const MoveFile running{1, home.text(), "New", 5, std::nullopt};
  const MoveFile done{1, home.text(), "New", 5, 9};
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, {}, false},
      {"waiting, no pulls", 4, std::nullopt, {}, true},
      {"copying, no pulls", std::nullopt, running, {}, true},
      {"copying with a pairing", 4, running, {"done"}, true},
      {"done, pulls done", 4, done, {"done", "done"}, false},
      {"done, a pull copying", std::nullopt, done, {"done", "copying"}, true},
      {"none, a pull waiting", std::nullopt, std::nullopt, {"waiting"}, true},
      {"none, pulls done", std::nullopt, std::nullopt, {"done"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Moves moves;
    {
      // The block ends before set_pull and in_flight are called on the same object, so the lock is
      // already released by then.
      auto locked = moves.lock();
      locked->pairing_id = c.pairing;
      locked->file = c.file;
    }
    // Counts up from 0x40 so that each pull gets an id of its own. With equal ids the second state
    // would replace the first, and two pulls would be tested as one.
    std::uint8_t fill = 0x40;
    for (const auto& state : c.pulls) {
      DeviceId d;
      d.bytes.fill(fill++);
      moves.set_pull(d, [&](PullLive& p) { p.state = state; });
    }
    EXPECT_EQ(moves.in_flight(), c.in_flight);
  }
}

// The order comes from the text of the ids, which differs from the order of their bytes, so
// sorting by bytes would fail here.
TEST(MoveState, PullsAreShownInTheOrderOfTheirIdsText) {
  Moves moves;
  // By bytes 0x00 < 0x80 < 0xff; by text "d7..." < "da..." < "dq...".
  DeviceId low, high, mid;
  low.bytes.fill(0x00);
  high.bytes.fill(0xff);
  mid.bytes.fill(0x80);
  // Guards the premise: by text the order is high, low, mid. If the text form changed, the test
  // would stop here and not compare the wrong positions.
  ASSERT_LT(high.text(), low.text());
  ASSERT_LT(low.text(), mid.text());
  PullReport r;
  r.asked = 10;
  r.asked_bytes = 1000;
  r.copied = 4;
  r.copied_bytes = 400;
  // Photos already here count as copied in the JSON, so 4 and 3 give 7 below. The bytes do not
  // follow suit: copied_bytes stays at the 400 that were transferred.
  r.already_here = 3;
  r.failed = 1;
  moves.set_pull(low, [&](PullLive& p) {
    p.name = "Old iMac";
    p.report = r;
    p.state = "copying";
  });
  // set_pull makes the entry if the id is new. A callback that sets the state alone leaves an
  // empty name and a report of zeros, which the last two checks read back.
  moves.set_pull(high, [](PullLive& p) { p.state = "waiting"; });
  moves.set_pull(mid, [](PullLive& p) { p.state = "done"; });
  const json pulls = moves.pulls_json();
  ASSERT_EQ(pulls.size(), 3U);
  EXPECT_EQ(pulls[0]["from_id"], high.text());
  EXPECT_EQ(pulls[2]["from_id"], mid.text());
  EXPECT_EQ(pulls[1], json({{"from_id", low.text()},
                            {"from_name", "Old iMac"},
                            {"state", "copying"},
                            {"photos", 10},
                            {"copied", 7},
                            {"bytes", 1000},
                            {"copied_bytes", 400},
                            {"failed", 1}}));
  EXPECT_EQ(pulls[0]["from_name"], "");
  EXPECT_EQ(pulls[0]["photos"], 0);
}

}  // namespace
}  // namespace moves_test
