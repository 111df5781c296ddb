// Album edits: what each kind writes, every refusal in its order, and the
// record of concurrent edits.

#include <gtest/gtest.h>

#include "../../support/rule_bench.hpp"
#include "qor/record/family/rules/albums.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_record::testing {
namespace {

namespace a = rules::albums;
using body::AlbumEditKind;

// Runs album edits straight through their rules on a bench, without a record around them. State
// and context last for a whole test, so each expectation builds on the edits applied before it and
// the order of the lines matters. The outsider is never added as a device, which makes it the
// author without membership.
struct AlbumRule : ::testing::Test {
  RuleBench b;
  TestSigner home{0x10}, viewer{0x30}, phone{0x40}, outsider{0x60};
  std::map<std::uint8_t, a::AlbumEdit> rules;

  void SetUp() override {
    b.set_root(b.root);
    b.add_device(home, 1);
    b.add_device(viewer, 3);
    b.add_device(phone, 4, 1, person_id(7));
    // One rule object per kind, keyed by the kind's number, so that both apply() overloads can
    // look it up.
    for (std::uint8_t k = 0; k < 8; ++k) rules.emplace(k, a::AlbumEdit(k));
  }

  // Fills the keys that every kind must carry: album (0), range (3) and by (4). Tests add the
  // kind's own keys with with(), which also replaces a key already there, so a case can spoil one
  // common key and leave the others valid.
  static Map edit(std::string_view album) {
    return Map{}.with(0, album).with(3, Value::array({Value(1u), Value(2u)})).with(4, 0u);
  }
  static Value photos(std::initializer_list<std::uint8_t> ids) {
    qor_cbor::Array items;
    for (auto i : ids) items.emplace_back(hash_of(i).bytes);
    return Value(std::move(items));
  }

  // An entry's type is 20 plus its kind, so kind 7 is written as type 27. The overload of apply()
  // that takes a finished entry subtracts 20 again to find the rule.
  entry::Entry entry(const TestSigner& author, AlbumEditKind kind, Map body) {
    return b.entry(author, 20 + static_cast<std::uint64_t>(kind), std::move(body));
  }
  Answer apply(const TestSigner& author, AlbumEditKind kind, Map body) {
    return b.apply(rules.at(static_cast<std::uint8_t>(kind)), entry(author, kind, std::move(body)));
  }
  // For tests that need the entry's hash afterwards: they build the entry first, apply it here and
  // then look for its hash in the state.
  Answer apply(const entry::Entry& e) {
    return b.apply(rules.at(static_cast<std::uint8_t>(e.type() - 20)), e);
  }

  // Looks the key up in the state. The callers dereference the result directly, so it is meant for
  // keys that must exist; absence is checked with state.contains().
  const Value* key(std::string_view album, std::string_view field) {
    return b.value(a::album_key(album, field));
  }
};

TEST_F(AlbumRule, CommonRefusalsInReadOrder) {
  using K = AlbumEditKind;
  struct Case {
    const char* what;
    Map body;
    Answer expected;
  };
  const std::string bad_id = R"(album ID: 1 to 128 ASCII bytes starting with "alb:")";
  // The table follows the order in which the keys are read, and only the first problem is
  // reported. A body with nothing but the album lacks both range and by, but names key 3; once the
  // range is there, key 4 is named. No case carries key 8 either, so each earlier refusal also
  // shows that the common keys are checked before the kind's own.
  const std::vector<Case> cases = {
      {"album missing", Map{}, Answer::refused("body key 0 (album) missing")},
      {"album not a text", edit("alb:x").with(0, 4u),
       Answer::refused("body key 0 (album) has the wrong type")},
      {"no prefix", edit("album:x"), Answer::refused(bad_id)},
      {"129 bytes", edit("alb:" + std::string(125, 'x')), Answer::refused(bad_id)},
      {"a byte above 127", edit("alb:\xc3\xa9"), Answer::refused(bad_id)},
      {"range missing", Map{}.with(0, "alb:x"), Answer::refused("body key 3 (range) missing")},
      {"range start after end", edit("alb:x").with(3, Value::array({Value(5u), Value(3u)})),
       Answer::refused("body key 3 (range): start after end")},
      {"range of three", edit("alb:x").with(3, Value::array({Value(1u), Value(2u), Value(3u)})),
       Answer::refused("body key 3 (range) has the wrong type")},
      {"by missing", Map{}.with(0, "alb:x").with(3, Value::array({Value(1u), Value(2u)})),
       Answer::refused("body key 4 (by) missing")},
      {"undo_of short", edit("alb:x").with(9, person_id(1).bytes),
       Answer::refused("body key 9 (undo_of) has the wrong type")},
      {"replaces a text", edit("alb:x").with(10, "h"),
       Answer::refused("body key 10 (replaces) has the wrong type")},
      // Only then the kind's own keys.
      {"deleted missing", edit("alb:x"), Answer::refused("body key 8 (deleted) missing")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply(viewer, K::delete_or_restore, c.body), c.expected) << c.what;
  }
  // The limits of the album ID: the bare prefix of 4 bytes is enough, and 4 + 124 = 128 bytes is
  // the longest allowed, one less than the refused case above.
  EXPECT_EQ(apply(viewer, K::delete_or_restore, edit("alb:").with(8, true)), Answer::applied());
  EXPECT_EQ(apply(viewer, K::delete_or_restore, edit("alb:" + std::string(124, 'x')).with(8, true)),
            Answer::applied());
  // A range may start and end at the same number, and undo_of is accepted once it has the length
  // of an entry hash; the shorter person id was refused above.
  EXPECT_EQ(apply(viewer, K::delete_or_restore,
                  edit("alb:y")
                      .with(3, Value::array({Value(3u), Value(3u)}))
                      .with(8, true)
                      .with(9, hash_of(1).bytes)),
            Answer::applied());
  EXPECT_EQ(*key("alb:y", "range"), Value::array({Value(3u), Value(3u)}));
}

TEST_F(AlbumRule, OnlyMembersEdit) {
  TestSigner gone{0x31};
  b.add_device(gone, 3);
  b.remove_device(gone, 1, 5);
  // Three ways of not being a member: never added, added and then removed, and the root key
  // itself, which has no right to edit albums just for being the root. The empty body would be
  // refused for its missing album if it were read, so not_allowed shows that membership is checked
  // first.
  for (const TestSigner* author : {&outsider, &gone, &b.root}) {
    // Not allowed before any key is read, whatever the body.
    EXPECT_EQ(apply(*author, AlbumEditKind::make, Map{}), Answer::not_allowed());
  }
  // Any member may edit: a phone too.
  EXPECT_EQ(apply(phone, AlbumEditKind::make, edit("alb:p").with(1, "Phone's")), Answer::applied());
}

TEST_F(AlbumRule, MakeAnAlbum) {
  using K = AlbumEditKind;
  EXPECT_EQ(apply(viewer, K::make, edit("alb:a")), Answer::refused("body key 1 (name) missing"));
  EXPECT_EQ(apply(viewer, K::make, edit("alb:a").with(1, "")),
            Answer::refused("name: 0 characters, allowed 1 to 100"));
  EXPECT_EQ(apply(viewer, K::make, edit("alb:a").with(1, std::string(101, 'n'))),
            Answer::refused("name: 101 characters, allowed 1 to 100"));
  // Photos may be left out when an album is made, but a list that is present must hold at least
  // one item.
  EXPECT_EQ(apply(viewer, K::make, edit("alb:a").with(1, "A").with(2, Value(qor_cbor::Array{}))),
            Answer::refused("body key 2 (photos): 0 items, allowed 1 to 1000"));
  EXPECT_EQ(apply(viewer, K::make, edit("alb:a").with(1, "A").with(2, Value::array({Value("x")}))),
            Answer::refused("body key 2 (photos) has the wrong type"));

  EXPECT_EQ(
      apply(viewer, K::make, edit("alb:a").with(1, std::string(100, 'n')).with(2, photos({1, 2}))),
      Answer::applied());
  // Making an album writes several keys at once: created, name, range and one key per photo, where
  // 1 marks the photo as put in.
  EXPECT_EQ(*key("alb:a", "created"), Value(true));
  EXPECT_EQ(*key("alb:a", "name"), Value(std::string(100, 'n')));
  EXPECT_EQ(*b.value(a::photo_key("alb:a", hash_of(2))), Value(1u));
  EXPECT_EQ(*key("alb:a", "range"), Value::array({Value(1u), Value(2u)}));
  // The album is noted in the context as well as in the state; later edits of the same fold use
  // this to see that the ID is taken.
  EXPECT_TRUE(b.context.created_albums.contains("alb:a"));
  // The name gets an edit/ key that tracks who wrote it last, while created gets none.
  EXPECT_TRUE(b.state.contains("edit/" + a::album_key("alb:a", "name")));
  EXPECT_FALSE(b.state.contains("edit/" + a::album_key("alb:a", "created")));

  // Another device cannot make the album again, even with a different name: the ID alone decides.
  EXPECT_EQ(apply(home, K::make, edit("alb:a").with(1, "Again")),
            Answer::refused("the album exists already"));
  // Made in this fold but not (yet) in the state counts too.
  b.context.created_albums.insert("alb:b");
  EXPECT_EQ(apply(home, K::make, edit("alb:b").with(1, "B")),
            Answer::refused("the album exists already"));
}

TEST_F(AlbumRule, NamesAndPhotos) {
  using K = AlbumEditKind;
  ASSERT_EQ(apply(viewer, K::make, edit("alb:a").with(1, "Summer")), Answer::applied());
  EXPECT_EQ(apply(home, K::set_name, edit("alb:a").with(1, 5u)),
            Answer::refused("body key 1 (name) has the wrong type"));
  EXPECT_EQ(apply(home, K::set_name, edit("alb:a").with(1, "Summer 2026")), Answer::applied());
  EXPECT_EQ(*key("alb:a", "name"), Value("Summer 2026"));
  // Leaving the name out of set_name asks for the name to be removed. That is refused here because
  // this album was made by hand; the split test shows the case where it is allowed.
  EXPECT_EQ(apply(home, K::set_name, edit("alb:a")),
            Answer::refused("a hand-made album keeps its name"));

  // Unlike make, the three photo kinds have nothing to do without a list, so the photos key is
  // required.
  for (K kind : {K::add_photos, K::take_out_photos, K::reset_photos}) {
    EXPECT_EQ(apply(home, kind, edit("alb:a")), Answer::refused("body key 2 (photos) missing"));
  }
  EXPECT_EQ(apply(home, K::add_photos, edit("alb:a").with(2, photos({1, 2, 3}))),
            Answer::applied());
  EXPECT_EQ(apply(home, K::take_out_photos, edit("alb:a").with(2, photos({2}))), Answer::applied());
  EXPECT_EQ(apply(home, K::reset_photos, edit("alb:a").with(2, photos({3}))), Answer::applied());
  // Each photo has its own key, and the last edit of that photo decides its value. Adding 1, 2 and
  // 3 writes 1 for each; then taking out 2 writes 2, and resetting 3 writes 0.
  EXPECT_EQ(*b.value(a::photo_key("alb:a", hash_of(1))), Value(1u));
  EXPECT_EQ(*b.value(a::photo_key("alb:a", hash_of(2))), Value(2u));
  // Reset keeps the key, at 0.
  EXPECT_EQ(*b.value(a::photo_key("alb:a", hash_of(3))), Value(0u));
  // An album's keys are written whether or not the album was made.
  EXPECT_EQ(apply(home, K::add_photos, edit("alb:elsewhere").with(2, photos({1}))),
            Answer::applied());
}

TEST_F(AlbumRule, ThousandPhotosPassAThousandAndOneDoNot) {
  auto many = [](std::size_t n) {
    qor_cbor::Array items;
    for (std::size_t i = 0; i < n; ++i) {
      ids::Hash32 h{};
      h.bytes[0] = static_cast<std::uint8_t>(i);
      // The second byte is needed because one byte repeats after 256 values: without it item 256
      // would equal item 0, and a thousand items would give only 256 different photo keys.
      h.bytes[1] = static_cast<std::uint8_t>(i >> 8);
      items.emplace_back(h.bytes);
    }
    return Value(std::move(items));
  };
  EXPECT_EQ(apply(home, AlbumEditKind::add_photos, edit("alb:a").with(2, many(1001))),
            Answer::refused("body key 2 (photos): 1001 items, allowed 1 to 1000"));
  EXPECT_EQ(apply(home, AlbumEditKind::add_photos, edit("alb:a").with(2, many(1000))),
            Answer::applied());
  // Exactly 1000 keys means that all the hashes were distinct and that the last item of the
  // refused list, which the accepted one lacks, was not written.
  EXPECT_EQ(std::ranges::distance(b.state.with_prefix("album/alb:a/photo/")), 1000);
}

TEST_F(AlbumRule, Split) {
  using K = AlbumEditKind;
  ASSERT_EQ(apply(viewer, K::make, edit("alb:a").with(1, "Trip")), Answer::applied());
  // A complete split without a name. The refusals below replace or add one key at a time, and
  // since refused edits leave alb:b unmade, the same body can still be applied after them.
  const Map split = edit("alb:a").with(5, 40u).with(6, "alb:b");
  EXPECT_EQ(apply(home, K::split, edit("alb:a").with(6, "alb:b")),
            Answer::refused("body key 5 (at) missing"));
  EXPECT_EQ(apply(home, K::split, edit("alb:a").with(5, 40u)),
            Answer::refused("body key 6 (new_album) missing"));
  EXPECT_EQ(apply(home, K::split, split.with(6, "b")),
            Answer::refused(R"(album ID: 1 to 128 ASCII bytes starting with "alb:")"));
  EXPECT_EQ(apply(home, K::split, split.with(1, "")),
            Answer::refused("name: 0 characters, allowed 1 to 100"));
  // Splitting an album into itself needs no rule of its own: alb:a was made above, so its ID is
  // already taken.
  EXPECT_EQ(apply(home, K::split, split.with(6, "alb:a")),
            Answer::refused("the new album exists already"));

  EXPECT_EQ(apply(home, K::split, split), Answer::applied());
  // The split is stored under the old album, with the new album's ID in the key and the split
  // point as its value.
  EXPECT_EQ(*b.value("album/alb:a/split/alb:b"), Value(40u));
  // The new album is noted in the context but gets no created key in the state. The repeated split
  // below is refused all the same, so a missing created key does not mean that an ID is free.
  EXPECT_TRUE(b.context.created_albums.contains("alb:b"));
  EXPECT_FALSE(b.state.contains(a::album_key("alb:b", "created")));
  EXPECT_EQ(apply(home, K::split, split), Answer::refused("the new album exists already"));

  // A split-off album may lose its name again; a hand-made one may not.
  EXPECT_EQ(apply(home, K::split, split.with(6, "alb:c").with(1, "Second half")),
            Answer::applied());
  EXPECT_EQ(*key("alb:c", "name"), Value("Second half"));
  EXPECT_EQ(apply(home, K::set_name, edit("alb:c")), Answer::applied());
  // Removing the name erases its key rather than storing an empty text.
  EXPECT_FALSE(b.state.contains(a::album_key("alb:c", "name")));
}

TEST_F(AlbumRule, MergeLoops) {
  using K = AlbumEditKind;
  auto merge = [](std::string_view from, std::string_view into) {
    return edit(from).with(7, into);
  };
  // The shortest loop is an album merged into itself. None of the albums in this test has been
  // made: merging does not ask for that.
  EXPECT_EQ(apply(home, K::merge, merge("alb:a", "alb:a")),
            Answer::refused("the merge would make a loop"));
  EXPECT_EQ(apply(home, K::merge, merge("alb:a", "x")),
            Answer::refused(R"(album ID: 1 to 128 ASCII bytes starting with "alb:")"));
  EXPECT_EQ(apply(home, K::merge, merge("alb:a", "alb:b")), Answer::applied());
  EXPECT_EQ(*key("alb:a", "merged_into"), Value("alb:b"));
  EXPECT_EQ(apply(home, K::merge, merge("alb:b", "alb:c")), Answer::applied());
  // Loops are found by following the targets. With a into b and b into c stored, merging b into a
  // would lead from a straight back to b, and merging c into a would lead over b back to c.
  EXPECT_EQ(apply(home, K::merge, merge("alb:b", "alb:a")),
            Answer::refused("the merge would make a loop"));
  EXPECT_EQ(apply(home, K::merge, merge("alb:c", "alb:a")),
            Answer::refused("the merge would make a loop"));
  // Only the two accepted merges are in the map. A refused one left there would distort every
  // later loop check.
  EXPECT_EQ(b.context.album_merges,
            (std::map<std::string, std::string>{{"alb:a", "alb:b"}, {"alb:b", "alb:c"}}));

  // Undoing a merge opens the way again.
  EXPECT_EQ(apply(home, K::merge, edit("alb:a")), Answer::applied());
  // A merge without key 7 takes the old one back and erases its key. After that only b into c is
  // left, so c into a ends at a and closes no loop.
  EXPECT_FALSE(b.state.contains(a::album_key("alb:a", "merged_into")));
  EXPECT_EQ(apply(home, K::merge, merge("alb:c", "alb:a")), Answer::applied());
}

TEST_F(AlbumRule, DeleteAndRestore) {
  EXPECT_EQ(apply(home, AlbumEditKind::delete_or_restore, edit("alb:a").with(8, "yes")),
            Answer::refused("body key 8 (deleted) has the wrong type"));
  EXPECT_EQ(apply(home, AlbumEditKind::delete_or_restore, edit("alb:a").with(8, true)),
            Answer::applied());
  EXPECT_EQ(apply(home, AlbumEditKind::delete_or_restore, edit("alb:a").with(8, false)),
            Answer::applied());
  // Restoring writes false and keeps the key, unlike undoing a merge, which erases it. A reader
  // must therefore look at the value, not just at whether the key exists.
  EXPECT_EQ(*key("alb:a", "deleted"), Value(false));
}

// ---- who edited a key last, and clashes ----

struct AlbumClash : AlbumRule {
  // The name's own key with its two companions: edit/ holds the last edit and what it replaced,
  // clash/ holds the edits it competes with.
  std::string name_key = a::album_key("alb:a", "name");
  std::string edit_key = "edit/" + name_key;
  std::string clash_key = "clash/" + name_key;

  // Without replaces the body has no key 10, which stands for an edit made without having seen an
  // earlier one.
  Map rename(std::string_view name, std::optional<ids::Hash32> replaces = std::nullopt) {
    Map m = edit("alb:a").with(1, name);
    if (replaces) m = std::move(m).with(10, replaces->bytes);
    return m;
  }
  // Builds the array form in which the edit/ and clash/ keys store hashes. The order given is
  // compared too.
  Value hashes(std::initializer_list<ids::Hash32> hs) {
    qor_cbor::Array items;
    for (const auto& h : hs) items.emplace_back(h.bytes);
    return Value(std::move(items));
  }
};

TEST_F(AlbumClash, SameReplacedEditClashes) {
  const auto made = entry(viewer, AlbumEditKind::make, edit("alb:a").with(1, "First"));
  ASSERT_EQ(apply(made), Answer::applied());
  // The make replaced nothing, so the list holds its own hash alone.
  EXPECT_EQ(*b.value(edit_key), hashes({made.hash()}));

  // Two devices rename, both having seen only the making.
  const auto mine = entry(home, AlbumEditKind::set_name, rename("Home's", made.hash()));
  const auto theirs = entry(viewer, AlbumEditKind::set_name, rename("Viewer's", made.hash()));
  ASSERT_EQ(apply(mine), Answer::applied());
  EXPECT_FALSE(b.state.contains(clash_key));
  ASSERT_EQ(apply(theirs), Answer::applied());
  // Both renames name the making as what they replace, so neither had seen the other. The one
  // applied later wins the name and becomes the last edit, stored as its own hash followed by the
  // one it replaced; the earlier one goes into the clash list.
  EXPECT_EQ(*b.value(clash_key), hashes({mine.hash()}));
  EXPECT_EQ(*b.value(edit_key), hashes({theirs.hash(), made.hash()}));
  // The clash is also visible in the summary kept per album, so it can be found without knowing
  // which key is affected.
  EXPECT_EQ(b.state.album_edits().at("alb:a").clash, true);

  // An edit that saw the last one settles the clash.
  ASSERT_EQ(apply(home, AlbumEditKind::set_name, rename("Settled", theirs.hash())),
            Answer::applied());
  EXPECT_FALSE(b.state.contains(clash_key));
}

TEST_F(AlbumClash, EditsReplacingNothing) {
  // Two devices each add the same photo without having seen an earlier edit.
  const std::string photo = a::photo_key("alb:a", hash_of(1));
  ASSERT_EQ(apply(home, AlbumEditKind::add_photos, edit("alb:a").with(2, photos({1}))),
            Answer::applied());
  const auto second =
      entry(viewer, AlbumEditKind::take_out_photos, edit("alb:a").with(2, photos({1})));
  // Copied out before the second edit is applied, because that edit overwrites the tracking key.
  // Position 0 is the hash of the edit itself.
  const auto first_hash = b.value("edit/" + photo)->as_array()->at(0);
  ASSERT_EQ(apply(second), Answer::applied());
  // Two edits that both replace nothing count as having the same start, so they clash just like
  // two that name the same hash.
  EXPECT_EQ(*b.value("clash/" + photo), Value::array({first_hash}));
  // A third, again replacing nothing, adds to the clash.
  ASSERT_EQ(apply(home, AlbumEditKind::add_photos, edit("alb:a").with(2, photos({1}))),
            Answer::applied());
  // The third edit meets the second, which also replaced nothing, so the second's hash is
  // appended. The first stays in the list although the same device wrote the third.
  EXPECT_EQ(*b.value("clash/" + photo), Value::array({first_hash, Value(second.hash().bytes)}));
}

TEST_F(AlbumClash, NoClashWithoutAConcurrentEdit) {
  const auto made = entry(viewer, AlbumEditKind::make, edit("alb:a").with(1, "First"));
  ASSERT_EQ(apply(made), Answer::applied());
  // One device's own edits never clash, whatever they replace.
  ASSERT_EQ(apply(viewer, AlbumEditKind::set_name, rename("Second")), Answer::applied());
  // This names the making although Second came in between; from another device that could look
  // like a concurrent edit, but the author is the same.
  ASSERT_EQ(apply(viewer, AlbumEditKind::set_name, rename("Third", made.hash())),
            Answer::applied());
  EXPECT_FALSE(b.state.contains(clash_key));
  // Another device replacing an older edit than the last one's replaced
  // edit: not the same start, no clash.
  ASSERT_EQ(apply(home, AlbumEditKind::set_name, rename("Fourth", hash_of(9))), Answer::applied());
  EXPECT_FALSE(b.state.contains(clash_key));
  // A tracking key that does not read as one is simply replaced.
  b.state.set(edit_key, Value("garbled"), b.at());
  ASSERT_EQ(apply(viewer, AlbumEditKind::set_name, rename("Fifth")), Answer::applied());
  EXPECT_FALSE(b.state.contains(clash_key));
}

TEST(AlbumRegistration, EightKinds) {
  fold::Registry registry;
  a::register_rules(registry);
  // Kinds 0 to 7 take the types 20 to 27 without a gap, and type 28 just past them finds no rule.
  // The fixture's sum of 20 and the kind relies on this numbering.
  EXPECT_EQ(registry.size(), 8u);
  EXPECT_EQ(registry.find(20)->kind(), 0);
  EXPECT_EQ(registry.find(27)->kind(), 7);
  EXPECT_EQ(registry.find(27)->name(), "AlbumEdit");
  EXPECT_EQ(registry.find(28), nullptr);
}

}  // namespace
}  // namespace qor_record::testing
