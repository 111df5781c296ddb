// The album operation planner and its compound operations, over edits a
// real family's computer wrote to its record.
#include <gtest/gtest.h>

#include "qor/album/ops/album_ops.hpp"
#include "qor/net/testfamily/test_family.hpp"

namespace qor_album::ops {
namespace {

using nlohmann::json;
using qor_cbor::Value;
using qor_net::testfamily::TestFamily;
using Range = std::pair<std::uint64_t, std::uint64_t>;

// The number fills the first four bytes, highest first, and the rest stays 0x33, so pic(3) starts
// 00 00 00 03 and each number has its own hash.
Hash32 pic(std::uint32_t n) {
  Hash32 h;
  h.bytes.fill(0x33);
  for (int i = 0; i < 4; ++i) h.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return h;
}

std::vector<Hash32> pics(std::uint32_t first, std::uint32_t n) {
  std::vector<Hash32> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(pic(first + i));
  return out;
}

// Looks only at the first field, so it fits errors that carry field details, not the 404 ones.
std::string problem(const ApiError& e) {
  return e.details().value()["fields"][0]["problem"].get<std::string>();
}

// The times are signed because a listed album may start before zero. The facts stay unset, and a
// test that splits by place or merges parts must fill them in.
AlbumRow album_row(std::string id, std::int64_t start, std::int64_t end) {
  AlbumRow r;
  r.id = std::move(id);
  r.kind = "trip";
  r.start_ms = start;
  r.end_ms = end;
  return r;
}

// The listed rows are made by hand, while the entries and, by default, the state come from the
// family's real record. A test can therefore list an album that has no entry, or drop a row whose
// entries remain.
class Plan : public ::testing::Test {
 protected:
  void SetUp() override {
    // Album a spans 100 to 200 and b spans 50 to 60. Album t starts at -5, to show how a negative
    // start is handled.
    now = family.clock->wall_ms();
    rows = {album_row("alb:hand:a", 100, 200), album_row("alb:rule-trips:t", -5, 300),
            album_row("alb:hand:b", 50, 60)};
  }

  // A test may pass its own state, to set up loops and clashes without writing the entries that
  // would cause them. The state is held by pointer and must outlive the context.
  Cx cx(const State* state = nullptr) {
    Cx c;
    c.rows = rows;
    c.state = state ? state : &family.whole().state();
    c.find_entry = [this](const Hash32& h) -> std::optional<Entry> {
      for (const auto& e : family.whole().all_entries())
        if (e.hash() == h) return e;
      return std::nullopt;
    };
    // Each call uses up the next number, so the first split planned gets alb:split:n1 and the
    // second n2. The count runs on between plans unless a test sets made back to 0.
    c.new_album_id = [this]() -> std::expected<std::string, ApiError> {
      return "alb:split:n" + std::to_string(++made);
    };
    return c;
  }

  // Writes the edits as this computer would and gives their entries.
  std::vector<Entry> write(const std::vector<AlbumEdit>& edits) {
    // All edits go to the record in one write, and the tests rely on entry i belonging to edit i
    // when they compare undo_of.
    std::vector<qor_record::body::Item> items;
    for (const auto& e : edits) items.push_back(e.item());
    return family.write(family.home, std::move(items));
  }

  // A refusal fails the test but does not stop it, and an empty list comes back. Callers must
  // assert the size before they index into it.
  std::vector<AlbumEdit> planned(std::string_view album, const json& body) {
    auto r = plan(album, body, cx());
    EXPECT_TRUE(r) << body.dump() << " " << (r ? "" : r.error().body());
    return r ? *r : std::vector<AlbumEdit>{};
  }

  // Builds the form with a list under "entries". The form with a single "entry" is written out
  // where a test needs it.
  json undo_of(const std::vector<Entry>& entries) {
    json list = json::array();
    for (const auto& e : entries) list.push_back(entry_ref(e.hash()));
    return {{"op", "undo"}, {"entries", list}};
  }

  TestFamily family;
  std::uint64_t now = 0;
  std::vector<AlbumRow> rows;
  int made = 0;
};

TEST_F(Plan, RefusesBadBodiesInItsOrder) {
  // In this state a went into x and x went into b. It is used only by the merges at the end of the
  // test.
  State loop;
  loop.set("album/alb:hand:a/merged_into", Value("alb:x"), {});
  loop.set("album/alb:x/merged_into", Value("alb:hand:b"), {});
  // For a 404 the field and problem stay blank, as only the status is compared.
  struct Case {
    std::string album;
    json body;
    int status;
    std::string field, problem;
  };
  // The references are well formed but name no entry. The answer is still 422 and not 404, so the
  // limit of 100 is checked before any lookup.
  const json hundred_one = [] {
    json l = json::array();
    for (int i = 0; i < 101; ++i) l.push_back("e_" + pic(i).text());
    return l;
  }();
  // A split time must lie after the start and no later than the end: for 100 to 200, both 100 and
  // 201 are out of range. A fraction, a text, 1e300 or a number too large for a signed 64-bit
  // value counts as no time at all and gives "required".
  const Case cases[] = {
      {"alb:hand:a", json::object(), 422, "op", "required"},
      {"alb:hand:a", {{"op", 5}}, 422, "op", "required"},
      {"alb:hand:a", json::array(), 422, "op", "required"},
      // An unlisted album is refused before its op word is read.
      {"alb:gone", {{"op", "create"}}, 404, "", ""},
      {"alb:gone", {{"op", "rename"}, {"name", "x"}}, 404, "", ""},
      {"alb:hand:a", {{"op", "create"}}, 422, "op", "out_of_range"},
      {"alb:hand:a", {{"op", "rename"}}, 422, "name", "required"},
      {"alb:hand:a", {{"op", "rename"}, {"name", std::string(81, 'x')}}, 422, "name", "too_long"},
      {"alb:hand:a", {{"op", "add"}}, 422, "hashes", "required"},
      {"alb:hand:a", {{"op", "add"}, {"hashes", json::array()}}, 422, "hashes", "out_of_range"},
      {"alb:hand:a",
       {{"op", "remove"}, {"hashes", {"xyz"}}},
       422,
       "hashes",
       "not_allowed_characters"},
      {"alb:hand:a", {{"op", "split"}, {"at_ms", 1.5}}, 422, "at_ms", "required"},
      {"alb:hand:a", {{"op", "split"}, {"at_ms", 1e300}}, 422, "at_ms", "required"},
      {"alb:hand:a", {{"op", "split"}, {"at_ms", "150"}}, 422, "at_ms", "required"},
      {"alb:hand:a", {{"op", "split"}, {"at_ms", 18446744073709551615u}}, 422, "at_ms", "required"},
      {"alb:hand:a", {{"op", "split"}, {"at_ms", 100}}, 422, "at_ms", "out_of_range"},
      {"alb:hand:a", {{"op", "split"}, {"at_ms", 201}}, 422, "at_ms", "out_of_range"},
      {"alb:hand:a", {{"op", "merge"}}, 422, "other_album_id", "required"},
      {"alb:hand:a",
       {{"op", "merge"}, {"other_album_id", "alb:hand:a"}},
       422,
       "other_album_id",
       "same_album"},
      {"alb:hand:a", {{"op", "merge"}, {"other_album_id", "alb:nowhere"}}, 404, "", ""},
      {"alb:hand:a", {{"op", "undo"}}, 422, "entry", "required"},
      {"alb:hand:a", {{"op", "undo"}, {"entry", 5}}, 422, "entry", "required"},
      {"alb:hand:a", {{"op", "undo"}, {"entries", "e_"}}, 422, "entries", "not_allowed_characters"},
      {"alb:hand:a", {{"op", "undo"}, {"entries", json::array()}}, 422, "entries", "required"},
      {"alb:hand:a", {{"op", "undo"}, {"entries", {5}}}, 422, "entries", "not_allowed_characters"},
      {"alb:hand:a", {{"op", "undo"}, {"entries", hundred_one}}, 422, "entries", "out_of_range"},
      {"alb:hand:a",
       {{"op", "undo"}, {"entries", {"e_" + std::string(63, 'a')}}},
       422,
       "entries",
       "not_allowed_characters"},
      {"alb:hand:a",
       {{"op", "undo"}, {"entry", "e_" + std::string(64, 'A') + "0"}},
       422,
       "entry",
       "not_allowed_characters"},
      {"alb:hand:a",
       {{"op", "undo"}, {"entry", "E_" + std::string(64, 'a')}},
       422,
       "entry",
       "not_allowed_characters"},
      {"alb:hand:a", {{"op", "undo"}, {"entry", "e_" + std::string(64, '0')}}, 404, "", ""},
      {"alb:hand:a", {{"op", "use_other"}}, 422, "entry", "required"},
      {"alb:hand:a", {{"op", "merge_parts"}}, 422, "op", "nothing_to_merge"},
      {"alb:hand:a", {{"op", "split_by_place"}}, 422, "op", "nothing_to_split"},
  };
  for (const auto& c : cases) {
    auto r = plan(c.album, c.body, cx());
    ASSERT_FALSE(r) << c.body.dump();
    EXPECT_EQ(r.error().status(), c.status) << c.body.dump();
    if (c.status == 422) {
      EXPECT_EQ(r.error().message(), c.field) << c.body.dump();
      EXPECT_EQ(problem(r.error()), c.problem) << c.body.dump();
    }
  }
  // Following what the album went into reaches the other album: a loop.
  auto r = plan("alb:hand:a", {{"op", "merge"}, {"other_album_id", "alb:hand:b"}}, cx(&loop));
  // Merging b into a would close the ring, since a leads to x and x already leads to b.
  ASSERT_FALSE(r);
  EXPECT_EQ(problem(r.error()), "would_loop");
  // A record that already holds a loop elsewhere ends the walk, bounded.
  loop.set("album/alb:hand:b/merged_into", Value("alb:hand:a"), {});
  // The state now holds the ring a, x, b, a, and t is not on it. The walk from a never meets t and
  // never reaches an end, so it has to stop by itself, and the merge is then allowed.
  auto bounded =
      plan("alb:hand:a", {{"op", "merge"}, {"other_album_id", "alb:rule-trips:t"}}, cx(&loop));
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->size(), 1u);
}

TEST_F(Plan, PlainOperationsCarryTheAlbumRange) {
  // The end itself, 200, is a valid place to split, and a null version in the body does not get in
  // the way.
  auto split = planned("alb:hand:a", {{"op", "split"}, {"at_ms", 200}, {"version", nullptr}});
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(type_of(split[0]), kSplit);
  EXPECT_EQ(split[0].at, 200u);
  EXPECT_EQ(split[0].new_album, "alb:split:n1");
  EXPECT_EQ(split[0].range, (Range{100, 200}));

  // A negative start is raised to 0 in the range but judged raw.
  auto t = planned("alb:rule-trips:t", {{"op", "split"}, {"at_ms", 0.0}});
  // The time 0 passes because it is compared with the raw start of -5. Against the raised start of
  // 0 it would be refused, just as 100 is for album a. A float with a whole value counts as a
  // time.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].range, (Range{0, 300}));

  auto add = planned("alb:hand:a", {{"op", "add"}, {"hashes", [] {
                                                      json l = json::array();
                                                      for (const auto& h : pics(0, 2500))
                                                        l.push_back(h.text());
                                                      return l;
                                                    }()}});
  // The 2500 hashes become three adds of 1000, 1000 and 500.
  ASSERT_EQ(add.size(), 3u);
  EXPECT_EQ(add[0].photos.size(), 1000u);
  EXPECT_EQ(add[2].photos.size(), 500u);

  // The edit is written on the album that goes away, so it carries b's id and range, and the album
  // asked about appears only as `into`.
  auto merge = planned("alb:hand:a", {{"op", "merge"}, {"other_album_id", "alb:hand:b"}});
  ASSERT_EQ(merge.size(), 1u);
  EXPECT_EQ(merge[0].album, "alb:hand:b");
  EXPECT_EQ(merge[0].into, "alb:hand:a");
  EXPECT_EQ(merge[0].range, (Range{50, 60}));

  auto del = planned("alb:hand:a", {{"op", "delete"}});
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].deleted, true);
  for (const auto& list : {split, add, merge, del})
    for (const auto& e : list) {
      EXPECT_EQ(e.by, 1u);
      EXPECT_FALSE(e.undo_of);
    }
}

// An undo is itself an edit, so it can be undone in turn: create, then deleted true, then deleted
// false.
TEST_F(Plan, UndoOfCreateDeletesAndUndoOfThatUndeletes) {
  auto created = write(create("alb:hand:a", "A", pics(0, 2), 100, 200));
  auto del = planned("alb:hand:a", undo_of(created));
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(type_of(del[0]), kDelete);
  EXPECT_EQ(del[0].deleted, true);
  EXPECT_EQ(del[0].undo_of, created[0].hash());
  auto deleted = write(del);
  // The album is no longer listed; undo still works on it.
  rows.erase(rows.begin());
  auto back = planned("alb:hand:a", {{"op", "undo"}, {"entry", entry_ref(deleted[0].hash())}});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].deleted, false);
  // The delete holds the album's deleted slot, so the edit that brings the album back names it as
  // the one it replaces.
  EXPECT_EQ(back[0].replaces, deleted[0].hash());
  EXPECT_EQ(back[0].range, (Range{100, 200}));  // the recorded range
  // Undoing a clear is refused.
  AlbumEdit clear = edit(kClear, "alb:hand:b", 50, 60);
  clear.photos = pics(0, 1);
  auto cleared = write({clear});
  auto r = plan("alb:hand:b", undo_of(cleared), cx());
  ASSERT_FALSE(r);
  // The refusal names the field "entry" even though the body sent its reference under "entries".
  EXPECT_EQ(r.error().message(), "entry");
  EXPECT_EQ(problem(r.error()), "cannot_undo");
}

// The earlier name is looked up in the record. Where there is none, the undo is a rename with no
// name, which takes the given name away again.
TEST_F(Plan, UndoOfRenamesGoesBackToTheEarlierName) {
  auto first = write({[] {
    AlbumEdit r = edit(kRename, "alb:rule-trips:t", 0, 300);
    r.name = "Coast";
    return r;
  }()});
  auto back = planned("alb:rule-trips:t", undo_of(first));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(type_of(back[0]), kRename);
  // Nothing named this album before "Coast", so there is no name to go back to.
  EXPECT_FALSE(back[0].name);
  EXPECT_EQ(back[0].replaces, first[0].hash());

  auto made = write(create("alb:hand:a", "A", pics(0, 1), 100, 200));
  // The spaces around B are trimmed as the name is read. The create before it gave the name A,
  // which is what the undo must find.
  auto renamed = write(planned("alb:hand:a", {{"op", "rename"}, {"name", " B "}}));
  ASSERT_EQ(renamed.size(), 1u);
  auto again = planned("alb:hand:a", undo_of(renamed));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].name, "A");
  // The same entry twice is undone once.
  auto twice = planned(
      "alb:hand:a",
      {{"op", "undo"}, {"entries", {entry_ref(renamed[0].hash()), entry_ref(renamed[0].hash())}}});
  // A second edit for the same entry would only repeat the first one.
  EXPECT_EQ(twice.size(), 1u);
}

// Each entry undone gets clears of its own, tied to it by undo_of. The 1500 photos were written as
// two adds, so two clears come back with the same sizes.
TEST_F(Plan, UndoOfAnAddOfFifteenHundredClearsAThousandAndFiveHundred) {
  auto added = write(planned("alb:hand:a", {{"op", "add"}, {"hashes", [] {
                                                              json l = json::array();
                                                              for (const auto& h : pics(0, 1500))
                                                                l.push_back(h.text());
                                                              return l;
                                                            }()}}));
  ASSERT_EQ(added.size(), 2u);
  auto clears = planned("alb:hand:a", undo_of(added));
  ASSERT_EQ(clears.size(), 2u);
  EXPECT_EQ(clears[0].photos.size(), 1000u);
  EXPECT_EQ(clears[1].photos.size(), 500u);
  EXPECT_EQ(clears[0].undo_of, added[0].hash());
  EXPECT_EQ(clears[1].undo_of, added[1].hash());
  for (const auto& c : clears) EXPECT_EQ(type_of(c), kClear);
}

// The first place stays in the album and each later run is split off. A run whose place was seen
// before is then merged back, and the album at last takes the first place's name.
TEST_F(Plan, SplitByPlaceAndItsUndo) {
  qor_album::rows::AlbumFacts facts;
  facts.cut = "places";
  facts.trip = 7;
  // Within 100 to 200 the runs are Athens, Berlin, Athens. That gives a split at 130 for Berlin, a
  // split at 150 for the second Athens, a merge of that one back into a, and a rename to Athens:
  // four edits.
  facts.place_runs = {{"p1", "Athens", 110, 120, 3, 1},
                      {"p2", "Berlin", 130, 140, 2, 2},
                      {"p1", "Athens", 150, 160, 4, 1},
                      {"p3", "Outside", 250, 260, 1, 3}};  // past the end: left out
  rows[0].facts = facts;
  auto edits = planned("alb:hand:a", {{"op", "split_by_place"}});
  ASSERT_EQ(edits.size(), 4u);
  EXPECT_EQ(type_of(edits[0]), kSplit);
  EXPECT_EQ(edits[0].at, 130u);
  EXPECT_EQ(edits[0].name, "Berlin");
  EXPECT_EQ(type_of(edits[1]), kSplit);
  EXPECT_EQ(edits[1].new_album, "alb:split:n2");
  EXPECT_EQ(type_of(edits[2]), kMerge);
  // The merge has to come after the splits, because the album it names, n2, exists only through
  // the second one.
  EXPECT_EQ(edits[2].album, "alb:split:n2");
  EXPECT_EQ(edits[2].into, "alb:hand:a");
  // A new album has no row yet, so the merge takes its range from the run, 150 to 160, and not
  // from the 100 to 200 of album a.
  EXPECT_EQ(edits[2].range, (Range{150, 160}));
  EXPECT_EQ(type_of(edits[3]), kRename);
  EXPECT_EQ(edits[3].name, "Athens");

  // Undoing the splits and merges merges the new albums back only.
  auto written = write(edits);
  // Drops the rename from the list to undo only. It was already written and stays in force in the
  // record.
  written.pop_back();
  auto undone = planned("alb:hand:a", undo_of(written));
  // Three entries go in and two edits come out: each split is undone by merging its new album into
  // a, and the merge adds nothing of its own.
  ASSERT_EQ(undone.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(type_of(undone[i]), kMerge);
    EXPECT_EQ(undone[i].album, "alb:split:n" + std::to_string(i + 1));
    EXPECT_EQ(undone[i].into, "alb:hand:a");
    EXPECT_EQ(undone[i].undo_of, written[i].hash());
  }

  // With a name edit in force there is no rename.
  made = 0;
  auto named = planned("alb:hand:a", {{"op", "split_by_place"}});
  EXPECT_EQ(named.size(), 3u);

  // One place only: nothing to split.
  rows[0].facts->place_runs[1].group = 1;
  EXPECT_EQ(problem(plan("alb:hand:a", {{"op", "split_by_place"}}, cx()).error()),
            "nothing_to_split");
}

// The id maker can fail, and its error must reach the caller unchanged, with no partial list of
// edits. Both ways of splitting ask for an id, so both are tried.
TEST_F(Plan, ASplitWithoutANewAlbumIdIsRefusedWithTheMakersError) {
  qor_album::rows::AlbumFacts facts;
  facts.cut = "places";
  facts.place_runs = {{"p1", "Athens", 110, 120, 3, 1}, {"p2", "Berlin", 130, 140, 2, 2}};
  rows[0].facts = facts;
  Cx c = cx();
  // Replaces the counting maker in this context alone. The facts hold two groups, so the second
  // body gets as far as asking for an id.
  c.new_album_id = []() -> std::expected<std::string, ApiError> {
    return std::unexpected(ApiError::internal("no random bytes"));
  };
  for (const json& body : {json{{"op", "split"}, {"at_ms", 150}}, json{{"op", "split_by_place"}}}) {
    SCOPED_TRACE(body.dump());
    auto r = plan("alb:hand:a", body, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 500);
    EXPECT_EQ(r.error().code(), "internal");
    EXPECT_EQ(r.error().message(), "no random bytes");
  }
}

// Parts belong together when their facts share the trip number. The album asked about is a part
// too, but is not merged into itself.
TEST_F(Plan, MergePartsMergesEveryOtherPart) {
  qor_album::rows::AlbumFacts facts;
  facts.cut = "places";
  facts.trip = 4;
  rows[0].facts = facts;
  for (int i = 0; i < 3; ++i) {
    // The start of -1 shows that a merge also raises a negative start to 0, so the ranges are 0 to
    // 10, 0 to 11 and 0 to 12.
    rows.push_back(album_row("alb:rule-trips:p" + std::to_string(i), -1, 10 + i));
    rows.back().facts = facts;
  }
  rows.push_back(album_row("alb:rule-trips:other", 0, 1));
  rows.back().facts = facts;
  // The same kind of cut but another trip, so this row must not be among the merges.
  rows.back().facts->trip = 5;
  auto merges = planned("alb:hand:a", {{"op", "merge_parts"}});
  ASSERT_EQ(merges.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(merges[i].album, "alb:rule-trips:p" + std::to_string(i));
    EXPECT_EQ(merges[i].into, "alb:hand:a");
    EXPECT_EQ(merges[i].range, (Range{0, static_cast<std::uint64_t>(10 + i)}));
  }
}

// Only the photos where the given entry is part of a clash are written again, and the new edit
// replaces whichever entry holds those slots now.
TEST_F(Plan, UseOtherWritesTheLosingSideAgain) {
  State state;
  Hash32 lost;
  lost.bytes.fill(0x77);
  Hash32 won;
  won.bytes.fill(0x88);
  AlbumEdit add = edit(kAdd, "alb:hand:a", 100, 200);
  add.photos = pics(0, 20);
  // Three of the edit's twenty photos are in a clash. Each needs two keys: the clash lists both
  // entries, and the edit key names the winner as holder.
  for (std::uint32_t i : {3u, 9u, 15u}) {
    const std::string slot = "album/alb:hand:a/photo/" + pic(i).text();
    state.set("clash/" + slot, Value::array({Value(won.bytes), Value(lost.bytes)}), {});
    state.set("edit/" + slot, Value::array({Value(won.bytes)}), {});
  }
  // A clash that does not hold this entry does not count.
  state.set("clash/album/alb:hand:a/photo/" + pic(4).text(), Value::array({Value(won.bytes)}), {});
  auto r = use_other(add, lost, cx(&state));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // Photo 4 has a clash, but only the winner is listed in it. The other sixteen have none, so 3, 9
  // and 15 are left, in the order of the edit.
  EXPECT_EQ((*r)[0].photos, (std::vector{pic(3), pic(9), pic(15)}));
  // All three slots have the same holder, so one edit is enough. It is a fresh edit and not an
  // undo, so undo_of stays empty.
  EXPECT_EQ((*r)[0].replaces, won);
  EXPECT_FALSE((*r)[0].undo_of);

  AlbumEdit rename = edit(kRename, "alb:hand:a", 100, 200);
  rename.name = "X";
  // The photo clashes in this state do not help a rename, whose only slot is the album's name.
  auto none = use_other(rename, lost, cx(&state));
  ASSERT_FALSE(none);
  EXPECT_EQ(problem(none.error()), "not_a_clash");
  // The same call passes once the name slot lists this entry in a clash, even with no holder set
  // for the name.
  state.set("clash/album/alb:hand:a/name", Value::array({Value(lost.bytes)}), {});
  auto back = use_other(rename, lost, cx(&state));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].name, "X");
}

}  // namespace
}  // namespace qor_album::ops
