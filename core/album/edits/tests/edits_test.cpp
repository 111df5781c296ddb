// Recorded edits over computed rows: the catalogue's refresh, ids matched
// back to edited trips, splits taken back, and the passes.

#include "qor/album/edits/edits.hpp"

#include <gtest/gtest.h>

namespace qor_album::edits {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kJuly1 = 1'719'792'000'000;  // 2024-07-01 00:00 UTC

// A hash made of one repeated byte, so firsts() can read the photo's number back from byte 0.
Hash32 h(std::uint8_t b) {
  Hash32 x;
  x.bytes.fill(b);
  return x;
}

qor_record::ids::PersonId person(std::uint8_t b) {
  qor_record::ids::PersonId p;
  p.bytes.fill(b);
  return p;
}

// Photos 1..9 on successive days from 1 July, photo n by person n % 2 + 1.
Catalogue catalogue() {
  Catalogue c;
  for (std::uint8_t n = 1; n <= 9; ++n) {
    // Multiples of 3 have an estimated place and the rest a sure one; photo 1 is the only video
    // and photo 2 the only one without a preview.
    c.known[h(n)] = {
        person(n % 2 + 1), n, kJuly1 + (n - 1) * kDay, n % 3 == 0, n % 3 != 0, n == 1, n != 2};
  }
  c.date_of = [](std::int64_t index, std::int64_t ms) {
    // Not a real date but index and day offset, so a test can see which photo a date came from:
    // photo 3 gives "3@2".
    return std::to_string(index) + "@" + std::to_string((ms - kJuly1) / kDay);
  };
  return c;
}

// Sets only id, kind and times, which is enough for match_ids. Days count from 1, so day 2 starts
// at kJuly1 plus one day.
AlbumRow trip_row(std::string id, std::int64_t from_day, std::int64_t to_day) {
  AlbumRow r;
  r.id = std::move(id);
  r.kind = "trip";
  r.start_ms = kJuly1 + (from_day - 1) * kDay;
  r.end_ms = kJuly1 + (to_day - 1) * kDay;
  return r;
}

TEST(Catalogue, RefreshDerivesTheRowAgain) {
  const auto c = catalogue();
  AlbumRow r;
  // Out of order and with photo 3 twice, to exercise both the sort and the removal of duplicates.
  r.photos = {{h(3), true}, {h(2), false}, {h(3), true}, {h(1), false}};
  ASSERT_TRUE(c.refresh(r));
  EXPECT_EQ(r.photos, (std::vector<PhotoEntry>{{h(1), false}, {h(2), false}, {h(3), true}}));
  EXPECT_EQ(r.start_ms, kJuly1);
  EXPECT_EQ(r.end_ms, kJuly1 + 2 * kDay);
  EXPECT_EQ(r.start_date, "1@0");
  EXPECT_EQ(r.end_date, "3@2");
  // Photo 1 belongs to person 2 and photo 2 to person 1, and the order follows the photos; photo 3
  // adds nobody new.
  EXPECT_EQ(r.person_ids, (std::vector{person(2), person(1)}));
  ASSERT_EQ(r.candidates.size(), 3u);
  EXPECT_TRUE(r.candidates[0].is_video);
  EXPECT_FALSE(r.candidates[2].own_place);
  // Photo 2's preview is missing, photo 1 is a video: photo 3 it is.
  EXPECT_EQ(r.cover, h(3));

  // The last photo unknown: refused, its times left alone.
  AlbumRow unknown_last;
  unknown_last.start_ms = 5;
  unknown_last.end_ms = 6;
  // Photo 200 has no catalogue entry and sorts as time 0, so it moves to the front and the lookup
  // of the first photo refuses the row.
  unknown_last.photos = {{h(1), false}, {h(200), false}};
  EXPECT_FALSE(c.refresh(unknown_last));
  EXPECT_EQ(unknown_last.start_ms, 5);
  EXPECT_EQ(unknown_last.end_ms, 6);
  AlbumRow empty;
  EXPECT_FALSE(c.refresh(empty));
  // With an empty catalogue the times are all 0 and the hashes alone give the same order, so `r`
  // can be used again below.
  EXPECT_FALSE(Catalogue{}.refresh(r));

  // The pass drops a refused row whose photos changed.
  std::vector rows{unknown_last, r};
  rows[0].id = "a";
  rows[1].id = "b";
  // Both ids are named as changed, so both rows go through refresh: "a" is refused and erased, "b"
  // passes.
  apply(rows, {}, {}, {}, {"a", "b"}, c);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "b");
}

TEST(MatchIds, RecordedTripsGoToTheRowsTheyOverlapMost) {
  States states;
  auto& july = states["alb:rule-trips:july"];
  july.name = "Summer";
  july.range = {kJuly1, kJuly1 + 9 * kDay};  // 1–10 July
  // In day offsets the range is 0 to 9. Row a spans 1 to 4 and overlaps by 3; row b spans 3 to 11
  // and overlaps by 9 - 3 = 6, so b gets the id.
  std::vector rows{trip_row("alb:rule-trips:a", 2, 5), trip_row("alb:rule-trips:b", 4, 12)};
  match_ids(rows, states);
  EXPECT_EQ(rows[0].id, "alb:rule-trips:a");
  EXPECT_EQ(rows[1].id, "alb:rule-trips:july");

  // Two recorded ids both overlapping the same row most: the earlier
  // range takes it, the other the next best.
  States two;
  two["alb:rule-trips:x"].name = "X";
  two["alb:rule-trips:x"].range = {kJuly1 + 1 * kDay, kJuly1 + 11 * kDay};
  two["alb:rule-trips:w"].name = "W";
  two["alb:rule-trips:w"].range = {kJuly1, kJuly1 + 11 * kDay};
  two["alb:rule-trips:v"].name = "negative";
  // The start does not fit a signed 64-bit time, so this entry is skipped before overlaps are
  // computed.
  two["alb:rule-trips:v"].range = {std::numeric_limits<std::uint64_t>::max(), 0};
  two["alb:rule-trips:u"].range = {kJuly1, kJuly1 + 11 * kDay};  // no edit in force
  // Has an edit and a range, but nothing follows the prefix, so it is not taken for a trip id.
  two["alb:rule-trips:"].name = "prefix only";
  two["alb:rule-trips:"].range = {kJuly1, kJuly1 + 11 * kDay};
  std::vector rows2{trip_row("alb:rule-trips:c", 4, 12), trip_row("alb:rule-trips:d", 11, 12)};
  match_ids(rows2, two);
  // W starts a day before X and chooses first: 8 days of overlap with the first row against 1 with
  // the second. X would also prefer the first row but finds it taken.
  EXPECT_EQ(rows2[0].id, "alb:rule-trips:w");
  EXPECT_EQ(rows2[1].id, "alb:rule-trips:x");

  // A row already carrying an edited id keeps it and is not matched.
  States kept = two;
  // The row's own id now has an edit in force, so the row is marked as taken before W or X can
  // claim it.
  kept["alb:rule-trips:c"].name = "mine";
  std::vector rows3{trip_row("alb:rule-trips:c", 4, 12)};
  match_ids(rows3, kept);
  EXPECT_EQ(rows3[0].id, "alb:rule-trips:c");
}

TEST(Edits, SplitsTakenBackDoNotCount) {
  States states;
  states["alb:rule-trips:t"].splits = {{"hand:part", kJuly1}};
  EXPECT_TRUE(edited("alb:rule-trips:t", states));  // the part has no state: in force
  states["hand:part"].merged_into = "alb:rule-trips:t";
  // The part is merged into this very parent and has neither photo edits nor splits, so nothing
  // keeps the split in force.
  EXPECT_FALSE(split_counts("alb:rule-trips:t", "hand:part", states, 0));
  EXPECT_FALSE(edited("alb:rule-trips:t", states));
  // The trip's row is then not hand-edited unless a person touched it.
  AlbumRow r = trip_row("alb:rule-trips:t", 1, 2);
  EXPECT_TRUE(flag_and_refresh(r, states, {}, {}, catalogue()));
  EXPECT_FALSE(r.hand_edited);
  // The same row and state as above; only the id in `touched` turns the flag on.
  EXPECT_TRUE(flag_and_refresh(r, states, {"alb:rule-trips:t"}, {}, catalogue()));
  EXPECT_TRUE(r.hand_edited);
  // Photos edited on the part keep the split in force.
  states["hand:part"].photos[h(1)] = true;
  EXPECT_TRUE(edited("alb:rule-trips:t", states));
  states["hand:part"].photos.clear();
  // A part split again, and that split in force: the first counts too.
  states["hand:part"].splits = {{"hand:deeper", kJuly1}};
  // "hand:deeper" has no state, so the second pair visited counts and the answer carries up to the
  // trip.
  EXPECT_TRUE(split_counts("alb:rule-trips:t", "hand:part", states, 0));

  // Loops and long chains end.
  States loop;
  loop["a"].merged_into = "b";
  loop["a"].splits = {{"b", 1}, {"b", 2}, {"b", 3}};
  loop["b"].merged_into = "a";
  loop["b"].splits = {{"a", 1}, {"a", 2}, {"a", 3}};
  // From (a, b) the walk queues (b, a) once despite three equal splits, and (a, b) is already
  // seen, so the queue runs empty.
  EXPECT_FALSE(split_counts("a", "b", loop, 0));
  // The merge is an edit by itself, so the splits are not even looked at.
  EXPECT_TRUE(edited("a", loop));  // merged into b
  States chain;
  // Each album is merged into the one before it and split into the next, so no pair settles the
  // answer until the far end.
  for (int i = 0; i < 20'000; ++i) {
    auto& s = chain["c" + std::to_string(i)];
    s.merged_into = "c" + std::to_string(i - 1);
    s.splits = {{"c" + std::to_string(i + 1), 0}};
  }
  // "c19999" is reached at depth 19999, just under the limit of 20000 states, so its split into
  // "c20000" is still followed. The walk uses a queue, so such depth does not burden the call
  // stack.
  EXPECT_TRUE(split_counts("c-1", "c0", chain, 0));  // the last child has no state
}

TEST(Edits, HandRowsAndFilters) {
  const auto r = row("hand:1", "");
  EXPECT_EQ(r.kind, "hand");
  EXPECT_TRUE(r.hand_edited);
  EXPECT_TRUE(r.photos.empty());
  States states;
  states["gone"].deleted = true;
  states["clashing"].clash = true;
  EXPECT_FALSE(keep_row(trip_row("gone", 1, 1), {}, states));
  EXPECT_FALSE(keep_row(trip_row("merged", 1, 1), {"merged"}, states));
  EXPECT_TRUE(keep_row(trip_row("other", 1, 1), {"merged"}, states));
  AlbumRow c = trip_row("clashing", 1, 1);
  // `changed` is empty, so the row is not refreshed and having no photos does no harm.
  flag_and_refresh(c, states, {}, {}, catalogue());
  EXPECT_TRUE(c.clash);
  EXPECT_TRUE(c.hand_edited);
}

TEST(Edits, RuleAlbumsFollowTheirState) {
  const auto c = catalogue();
  States states;
  auto& s = states["alb:rule:1:all"];
  s.photos[h(2)] = false;   // taken out
  s.photos[h(200)] = true;  // unknown: never added
  s.photos[h(4)] = true;    // added
  AlbumRow r;
  r.id = "alb:rule:1:all";
  r.kind = "rule";
  r.photos = {{h(1), false}, {h(2), false}};
  ASSERT_TRUE(c.refresh(r));
  std::vector rows{r};
  apply_to_rule_albums(rows, states, c);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].photos, (std::vector<PhotoEntry>{{h(1), false}, {h(4), false}}));
  EXPECT_TRUE(rows[0].hand_edited);
  // Photo 4 is now the last one, taken three days after 1 July, which shows that the span was
  // derived again.
  EXPECT_EQ(rows[0].end_ms, kJuly1 + 3 * kDay);
  s.name = "Renamed";
  // Every photo of the row is now recorded as taken out; the new name does not save a row that
  // refresh finds empty.
  s.photos = {{h(1), false}, {h(2), false}, {h(4), false}};
  rows = {r};
  rows[0].photos.push_back({h(4), false});
  apply_to_rule_albums(rows, states, c);
  EXPECT_TRUE(rows.empty());  // nothing left: the row goes
  s.deleted = true;
  rows = {r};
  apply_to_rule_albums(rows, states, c);
  EXPECT_TRUE(rows.empty());
  rows = {r};
  // Without a state the row comes back exactly as it was.
  apply_to_rule_albums(rows, {}, c);
  EXPECT_EQ(rows[0], r);
}

TEST(Edits, PhotoListBuilders) {
  const auto c = catalogue();
  AlbumState s;
  s.photos = {{h(3), true}, {h(4), false}, {h(200), true}};
  // Photo 4 is recorded as taken out and photo 200 is unknown, so only photo 3 is left, with its
  // estimated flag from the catalogue.
  EXPECT_EQ(added_photos(s, c), (std::vector<PhotoEntry>{{h(3), true}}));
  AlbumRow holder;
  holder.photos = {{h(1), false}, {h(2), false}};
  const auto unheld = unheld_sure_photos({holder}, c);
  // Sure: photos 1, 2, 4, 5, 7, 8 (no multiple of 3); held: 1 and 2.
  ASSERT_EQ(unheld.size(), 4u);
  EXPECT_EQ(unheld[0].second, h(4));
  EXPECT_EQ(unheld[3].second, h(8));
  std::vector<std::pair<std::int64_t, Hash32>> pairs = unheld;
  // An unknown photo is skipped, so the count stays at four.
  pairs.emplace_back(0, h(200));
  EXPECT_EQ(entries_of(pairs, c).size(), 4u);
}

}  // namespace
}  // namespace qor_album::edits

namespace qor_album::edits {
namespace {

// apply_edits finds range photos by binary search and needs this order; the map itself has none.
std::vector<std::pair<std::int64_t, Hash32>> all_photos(const Catalogue& c) {
  std::vector<std::pair<std::int64_t, Hash32>> out;
  for (const auto& [hash, k] : c.known) out.emplace_back(k.capture_ms, hash);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first, a.second.bytes) < std::pair(b.first, b.second.bytes);
  });
  return out;
}

// The estimated flags are all false here, whatever the catalogue says; refresh keeps the flags it
// is given.
AlbumRow filled_row(std::string id, std::vector<std::uint8_t> photos, const Catalogue& c) {
  AlbumRow r;
  r.id = std::move(id);
  r.kind = "trip";
  for (const auto n : photos) r.photos.push_back({h(n), false});
  EXPECT_TRUE(c.refresh(r));
  return r;
}

// The pointer leads into the vector and is good only until that vector changes.
const AlbumRow* find(const std::vector<AlbumRow>& rows, std::string_view id) {
  for (const auto& r : rows) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

std::vector<std::uint8_t> firsts(const AlbumRow& r) {
  std::vector<std::uint8_t> out;
  for (const auto& [hash, e] : r.photos) out.push_back(hash.bytes[0]);
  return out;
}

TEST(ApplyEdits, MergeChainsEndAtTheLast) {
  auto c = catalogue();
  c.date_of = [](std::int64_t, std::int64_t ms) { return std::to_string(ms); };
  std::vector rows{filled_row("a", {1, 2}, c), filled_row("b", {3, 4}, c), filled_row("c", {5}, c)};
  States states;
  // Row a follows b's own merge and goes straight to c, so c collects 1 and 2 from a and 3 and 4
  // from b.
  states["a"].merged_into = "b";
  states["b"].merged_into = "c";
  apply_edits(rows, states, c, all_photos(c));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "c");
  EXPECT_EQ(firsts(rows[0]), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  // c has no state, so the flag set during the merge is kept as it is.
  EXPECT_TRUE(rows[0].hand_edited);

  // A loop of merges goes nowhere, and ends.
  std::vector loop{filled_row("x", {1}, c), filled_row("y", {2}, c)};
  States back;
  back["x"].merged_into = "y";
  back["y"].merged_into = "x";
  // For x the walk stops at y, because y leads back to x, and likewise for y. Both are therefore
  // sources, and sources are removed.
  apply_edits(loop, back, c, all_photos(c));
  EXPECT_EQ(loop.size(), 0u);  // each merged into the other
}

TEST(ApplyEdits, SplitsLatestFirstAndPartsComingHome) {
  const auto c = catalogue();
  const auto photos = all_photos(c);
  const std::string trip = "alb:rule-trips:t";
  // Split later than every photo: nothing happens.
  {
    std::vector rows{filled_row(trip, {1, 2, 3}, c)};
    States states;
    // No photo is that late, so the part would be empty and no row is made for it.
    states[trip].splits = {{"hand:late", static_cast<std::uint64_t>(kJuly1 + 30 * kDay)}};
    apply_edits(rows, states, c, photos);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(firsts(rows[0]), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(rows[0].hand_edited);  // the split itself is still recorded
  }
  // Two splits, the latest taken first; parts named after their own state.
  {
    std::vector rows{filled_row(trip, {1, 2, 3, 4, 5}, c)};
    States states;
    // Photo 4 is taken exactly at the second split and goes with it. "hand:p2" has no state and
    // takes the trip's name.
    states[trip].splits = {{"hand:p2", static_cast<std::uint64_t>(kJuly1 + 1 * kDay)},
                           {"hand:p4", static_cast<std::uint64_t>(kJuly1 + 3 * kDay)}};
    states["hand:p4"].name = "End";
    apply_edits(rows, states, c, photos);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(firsts(*find(rows, trip)), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(firsts(*find(rows, "hand:p2")), (std::vector<std::uint8_t>{2, 3}));
    EXPECT_EQ(firsts(*find(rows, "hand:p4")), (std::vector<std::uint8_t>{4, 5}));
    EXPECT_EQ(find(rows, "hand:p4")->name, "End");
    EXPECT_TRUE(find(rows, trip)->hand_edited);
    EXPECT_EQ(rows[0].id, "hand:p4");  // newest first
  }
  // A part merged back home: the trip is whole and not hand-edited.
  {
    std::vector rows{filled_row(trip, {1, 2, 3}, c)};
    States states;
    states[trip].splits = {{"hand:p", static_cast<std::uint64_t>(kJuly1 + 1 * kDay)}};
    states["hand:p"].merged_into = trip;
    // The split is carried out first, giving {1} and {2, 3}; the merge then brings the part back,
    // and refresh restores the order. As the part is listed among the trip's splits, the return
    // does not count as an edit.
    apply_edits(rows, states, c, photos);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(firsts(rows[0]), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(rows[0].hand_edited);
  }
}

TEST(ApplyEdits, AlbumsOnlyTheRecordKnows) {
  auto c = catalogue();
  // Only photo 3, two days after 1 July, gets the July date, so the name "2023-07" below must come
  // from it.
  c.date_of = [](std::int64_t, std::int64_t ms) {
    return ms == kJuly1 + 2 * kDay ? std::string("2023-07-14") : std::string("2023-08-01");
  };
  States states;
  states["hand:new"].created = true;
  states["hand:new"].photos = {{h(3), true}, {h(200), true}};
  states["hand:empty"].created = true;  // no photos: refused, dropped
  auto& kept = states["alb:rule-trips:gone"];
  kept.name = "Kept";
  // Both ends are inclusive: the offsets of 5 and 6 days are the capture times of photos 6 and 7.
  kept.range = {kJuly1 + 5 * kDay, kJuly1 + 6 * kDay};
  // A range is no edit, so this trip gets no row.
  states["alb:rule-trips:plain"].range = {kJuly1, kJuly1 + kDay};  // nothing in force
  std::vector<AlbumRow> rows;
  apply_edits(rows, states, c, all_photos(c));
  ASSERT_EQ(rows.size(), 2u);
  const auto* made = find(rows, "hand:new");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name, "2023-07");
  EXPECT_EQ(firsts(*made), (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(made->kind, "hand");
  const auto* trip = find(rows, "alb:rule-trips:gone");
  ASSERT_NE(trip, nullptr);
  EXPECT_EQ(firsts(*trip), (std::vector<std::uint8_t>{6, 7}));
  EXPECT_EQ(trip->name, "Kept");
}

TEST(ApplyEdits, PhotosRemovedAddedAndDeleted) {
  const auto c = catalogue();
  std::vector rows{filled_row("r", {1, 2}, c), filled_row("d", {3}, c)};
  States states;
  // Takes out a listed photo, adds a known one and names an unknown one, which is ignored.
  states["r"].photos = {{h(1), false}, {h(5), true}, {h(201), true}};
  states["d"].deleted = true;
  apply_edits(rows, states, c, all_photos(c));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(firsts(rows[0]), (std::vector<std::uint8_t>{2, 5}));
  // With photo 1 gone the row starts at photo 2, one day later.
  EXPECT_EQ(rows[0].start_ms, kJuly1 + kDay);
  EXPECT_TRUE(rows[0].hand_edited);
}

}  // namespace
}  // namespace qor_album::edits
