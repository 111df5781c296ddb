// The album history and clash lists over entries a real family's devices
// wrote; clash slots are set in a copy of the folded state, as the fold
// records simultaneous changes.
#include <gtest/gtest.h>

#include "qor/album/history/album_view.hpp"
#include "qor/album/ops/album_ops.hpp"
#include "qor/net/testfamily/test_family.hpp"

namespace qor_album::history {
namespace {

using nlohmann::json;
using qor_album::ops::edit;
using qor_album::ops::entry_ref;
using qor_cbor::Value;
using qor_net::testfamily::TestFamily;
using qor_record::body::AlbumEdit;
using qor_record::ids::Hash32;

// GoogleTest builds a new fixture for each test, so the entries one test writes are not seen by
// another.
class AlbumView : public ::testing::Test {
 protected:
  // Writes one edit as the given device and returns the first entry that results, so a test can
  // compare hashes and clock values later.
  Entry write(const qor_net::testfamily::Key& who, const AlbumEdit& e) {
    return family.write(who, {e.item()}).front();
  }
  // For edits that carry a name, such as create and rename; the other edits are built field by
  // field in the tests.
  AlbumEdit named(std::uint64_t type, std::string album, std::string name) {
    AlbumEdit e = edit(type, std::move(album), 1, 2);
    e.name = std::move(name);
    return e;
  }
  // Returns copies, so the list handed to edits_of does not change when the family's record grows.
  std::vector<Entry> all() const {
    std::vector<Entry> out;
    for (const auto& e : family.whole().all_entries()) out.push_back(e);
    return out;
  }
  // A linear search over the whole record, with null for an unknown hash as EntryLookup demands.
  // It captures this, so it must not outlive the fixture.
  EntryLookup lookup() const {
    return [this](const Hash32& h) -> const Entry* {
      for (const auto& e : family.whole().all_entries())
        if (e.hash() == h) return &e;
      return nullptr;
    };
  }
  // Dereferences the name unchecked, so it relies on the test family having named the home device.
  std::string home_name() const {
    return *who(family.whole().state(), TestFamily::id(family.home)).first;
  }

  TestFamily family;
};

// Writes 25 edits, n0 to n24, of which 20 may come back.
TEST_F(AlbumView, TheTwentyNewestEditsNewestFirst) {
  std::vector<Entry> written;
  written.push_back(write(family.home, named(qor_album::ops::kCreate, "alb:hand:a", "n0")));
  for (int i = 1; i < 25; ++i)
    written.push_back(
        write(family.home, named(qor_album::ops::kRename, "alb:hand:a", "n" + std::to_string(i))));
  // The newest edit of all, but on another album: if it slipped through the filter it would take
  // position 0 and shift the rest.
  write(family.home, named(qor_album::ops::kRename, "alb:hand:other", "x"));
  const json edits = edits_of("alb:hand:a", all(), family.whole().state());
  ASSERT_EQ(edits.size(), 20u);
  for (std::size_t k = 0; k < 20; ++k) {
    // Position 0 is written[24] and position 19 is written[5]. The create at index 0 falls outside
    // the 20, which is why each op below is a rename.
    const Entry& e = written[24 - k];
    EXPECT_EQ(edits[k]["entry"], entry_ref(e.hash())) << k;
    EXPECT_EQ(edits[k]["at_ms"], e.hlc().wall_ms);
    EXPECT_EQ(edits[k]["op"], "rename");
  }
  const json& first = edits[0];
  EXPECT_EQ(first["by"], "person");
  EXPECT_EQ(first["device"], home_name());
  EXPECT_EQ(first["person"], nullptr);  // the Photo home belongs to no person
  // The key must be absent, not null, for an edit that undoes nothing.
  EXPECT_FALSE(first.contains("undo_of"));
  EXPECT_EQ(first.dump(),
            json::parse(first.dump()).dump());  // keys in byte order
}

// Edits of two devices at one clock value come newest first in entry-hash
// order, the order every device folds them in, whatever their authors.
TEST_F(AlbumView, EditsAtOneClockValueAreOrderedByTheirHashes) {
  const auto phone = TestFamily::id(family.phone);
  std::vector<Hash32> newest_first;
  for (int i = 0; i < 4; ++i) {
    // The phone writes in a record of its own, which has not yet seen the
    // Photo home's edit: both entries take the same clock value.
    auto phones = family.record_for(phone);
    // One step per round sets the rounds apart in time, while the two edits within a round still
    // share a clock value.
    family.clock->advance(std::chrono::milliseconds(1));
    const std::string n = std::to_string(i);
    const auto a = family.whole().append(
        family.home, std::vector{named(qor_album::ops::kRename, "alb:hand:a", "h" + n).item()},
        *family.clock);
    const auto b = phones.append(
        family.phone, std::vector{named(qor_album::ops::kRename, "alb:hand:a", "p" + n).item()},
        *family.clock);
    ASSERT_TRUE(a && b);
    // Without a real tie the hash order would never be reached, and the test would pass or fail
    // for another reason.
    ASSERT_EQ(a->front().hlc(), b->front().hlc());
    const std::vector<std::vector<std::uint8_t>> sent{
        {b->front().bytes().begin(), b->front().bytes().end()}};
    // Brings the phone's entry into the family's record only after both were written, so that
    // neither writer had seen the other's edit.
    family.whole().receive(phone, sent, std::nullopt, family.clock->wall_ms());
    const auto [greater, lesser] =
        std::minmax(a->front().hash(), b->front().hash(), std::greater<>());
    // Inserting in front puts later rounds first, and within a round the greater hash leads, the
    // same order edits_of must give.
    newest_first.insert(newest_first.begin(), {greater, lesser});
  }
  const json edits = edits_of("alb:hand:a", all(), family.whole().state());
  // Four rounds of two edits make 8, below the limit of 20, so nothing is trimmed.
  ASSERT_EQ(edits.size(), newest_first.size());
  for (std::size_t k = 0; k < newest_first.size(); ++k)
    EXPECT_EQ(edits[k]["entry"], entry_ref(newest_first[k])) << k;
}

// One history with most kinds of edit, read from three sides: the album a, the album b merged into
// it, and the album split off.
TEST_F(AlbumView, MergesSplitsUndoAndTheOpWords) {
  const Entry made = write(family.home, named(qor_album::ops::kCreate, "alb:hand:a", "A"));
  AlbumEdit merge = edit(qor_album::ops::kMerge, "alb:hand:b", 1, 2);
  // The edit is on b and names a only as its target, so a's list finds it through into.
  merge.into = "alb:hand:a";
  const Entry merged = write(family.phone, merge);
  AlbumEdit split = edit(qor_album::ops::kSplit, "alb:hand:a", 1, 2);
  split.new_album = "alb:split:c";
  split.at = 1;
  split.by = 2;
  const Entry splitted = write(family.home, split);
  // No into is set, which makes this merge edit an unmerge. It names only b, so it is missing from
  // a's list below.
  AlbumEdit unmerge = edit(qor_album::ops::kMerge, "alb:hand:b", 1, 2);
  unmerge.undo_of = merged.hash();
  write(family.home, unmerge);
  AlbumEdit undelete = edit(qor_album::ops::kDelete, "alb:hand:a", 1, 2);
  // An explicit false is what makes it an undelete; the delete that follows leaves the flag alone.
  undelete.deleted = false;
  write(family.home, undelete);
  AlbumEdit remove = edit(qor_album::ops::kDelete, "alb:hand:a", 1, 2);
  remove.by = 3;
  write(family.home, remove);

  const auto& state = family.whole().state();
  std::vector<std::string> ops;
  for (const auto& e : edits_of("alb:hand:a", all(), state)) ops.push_back(e["op"]);
  // Six entries were written and five are expected, newest first; the unmerge belongs to b alone.
  EXPECT_EQ(ops, (std::vector<std::string>{"delete", "undelete", "split", "merge", "create"}));
  const json a = edits_of("alb:hand:a", all(), state);
  EXPECT_EQ(a[0]["by"], "ai");
  EXPECT_EQ(a[2]["by"], "rule");
  EXPECT_EQ(a[3]["person"], "Anna");  // written by Anna's phone
  EXPECT_EQ(a[4]["entry"], entry_ref(made.hash()));

  const json b = edits_of("alb:hand:b", all(), state);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0]["op"], "unmerge");
  EXPECT_EQ(b[0]["undo_of"], entry_ref(merged.hash()));
  EXPECT_EQ(b[1]["op"], "merge");
  // The new album's list finds the split through new_album, although the edit itself is on a.
  const json c = edits_of("alb:split:c", all(), state);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["entry"], entry_ref(splitted.hash()));
  // An album without edits gives an empty array, not null.
  EXPECT_EQ(edits_of("alb:none", all(), state), json::array());
}

// Writes the real entries first, then sets the clash slots by hand so that each points at entries
// the lookup can find.
TEST_F(AlbumView, ClashesWithBothSides) {
  const std::string a = "alb:hand:a";
  const Entry kept = write(family.phone, named(qor_album::ops::kRename, a, "Beach"));
  const Entry lost = write(family.home, named(qor_album::ops::kRename, a, "Sea"));
  AlbumEdit rule_del = edit(qor_album::ops::kDelete, a, 1, 2);
  rule_del.deleted = true;
  // Both delete edits carry by 2, so their clash must be left out.
  rule_del.by = 2;
  const Entry rule1 = write(family.home, rule_del);
  rule_del.deleted = false;
  const Entry rule2 = write(family.home, rule_del);
  AlbumEdit into_listed = edit(qor_album::ops::kMerge, a, 1, 2);
  into_listed.into = "alb:hand:listed";
  // Only this side of the merge clash comes from a rule. The other is the phone's own edit, so the
  // clash is shown.
  into_listed.by = 2;
  const Entry m1 = write(family.home, into_listed);
  AlbumEdit into_gone = edit(qor_album::ops::kMerge, a, 1, 2);
  into_gone.into = "alb:hand:gone";
  const Entry m2 = write(family.phone, into_gone);
  Hash32 p;
  p.bytes.fill(0x42);
  AlbumEdit add = edit(qor_album::ops::kAdd, a, 1, 2);
  add.photos = {p};
  const Entry added = write(family.home, add);
  AlbumEdit take = edit(qor_album::ops::kRemove, a, 1, 2);
  take.photos = {p};
  const Entry taken = write(family.phone, take);

  // A copy, so the slots set below do not reach the family's own state.
  auto state = family.whole().state();
  // Sets the pair of slots clashes_of reads together: the holder under edit/ and the losers under
  // clash/, with the same rest of the key.
  auto hold = [&](const std::string& slot, const Entry& now, std::vector<Value> losers) {
    state.set("edit/" + slot, Value::array({Value(now.hash().bytes)}), {});
    state.set("clash/" + slot, Value::array(std::move(losers)), {});
  };
  Hash32 unknown;
  unknown.bytes.fill(0x99);
  const std::string base = "album/" + a + "/";
  // Odd losers are skipped: a short byte string, a number, an unknown entry.
  hold(base + "name", kept,
       {Value(lost.hash().bytes), Value(std::vector<std::uint8_t>(3, 1)), Value(4u),
        Value(unknown.bytes)});
  hold(base + "deleted", rule1, {Value(rule2.hash().bytes)});  // rule against rule
  hold(base + "merged_into", m1, {Value(m2.hash().bytes)});
  hold(base + "photo/" + p.text(), added, {Value(taken.hash().bytes)});
  // No holder: skipped; an unknown slot: skipped.
  state.set("clash/" + base + "split/x", Value::array({Value(lost.hash().bytes)}), {});
  state.set("clash/" + base + "created", Value::array({Value(lost.hash().bytes)}), {});
  state.unset("edit/" + base + "split/x");

  qor_album::rows::AlbumRow listed;
  // Only this album has a row. The merge into it is shown by name, and the one into alb:hand:gone
  // by its id.
  listed.id = "alb:hand:listed";
  listed.name = "Listed album";
  const std::vector<qor_album::rows::AlbumRow> rows{listed};
  const json clashes = clashes_of(a, state, lookup(), rows);
  // Merge, name and photo remain. They come in key order, merged_into before name before photo,
  // which the indexes below rely on.
  ASSERT_EQ(clashes.size(), 3u) << clashes.dump(1);

  const json& merge = clashes[0];
  EXPECT_EQ(merge["what"], "merge");
  EXPECT_EQ(merge["text"], "Changed on two devices");
  EXPECT_EQ(merge["now"]["value"], "Listed album");
  EXPECT_EQ(merge["other"]["value"], "alb:hand:gone");

  const json& name = clashes[1];
  EXPECT_EQ(name["what"], "name");
  EXPECT_EQ(name["text"], "Renamed on two devices");
  // Comparing the whole object also proves that by was removed and that the winning side has no
  // entry reference.
  EXPECT_EQ(name["now"], (json{{"at_ms", kept.hlc().wall_ms},
                               {"device", *who(state, TestFamily::id(family.phone)).first},
                               {"person", "Anna"},
                               {"value", "Beach"}}));
  // The losing side does carry its entry reference, and its person is null because the home device
  // belongs to nobody.
  EXPECT_EQ(name["other"], (json{{"at_ms", lost.hlc().wall_ms},
                                 {"device", home_name()},
                                 {"entry", entry_ref(lost.hash())},
                                 {"person", nullptr},
                                 {"value", "Sea"}}));
  // The photo's hash appears only in photo clashes.
  EXPECT_FALSE(name.contains("hash"));

  const json& photo = clashes[2];
  EXPECT_EQ(photo["what"], "photo");
  EXPECT_EQ(photo["hash"], p.text());
  EXPECT_EQ(photo["now"]["value"], "added");
  EXPECT_EQ(photo["other"]["value"], "taken_out");

  // The same state asked about another album gives an empty array.
  EXPECT_EQ(clashes_of("alb:hand:none", state, lookup(), rows), json::array());
}

// A device the state does not know gives two empty names instead of failing.
TEST_F(AlbumView, WhoWithoutNames) {
  qor_record::ids::DeviceId stranger;
  stranger.bytes.fill(0x77);
  const auto [device, person] = who(family.whole().state(), stranger);
  EXPECT_FALSE(device);
  EXPECT_FALSE(person);
}

}  // namespace
}  // namespace qor_album::history
