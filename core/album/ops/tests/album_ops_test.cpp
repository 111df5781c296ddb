// The album edit builders and the reader over real record entries written
// by a real family's devices.
#include <gtest/gtest.h>

#include "qor/album/ops/album_ops.hpp"
#include "qor/net/testfamily/test_family.hpp"

namespace qor_album::ops {
namespace {

using nlohmann::json;
using qor_cbor::Map;
using qor_cbor::Value;
using qor_net::testfamily::TestFamily;

// Writes n big-endian into the first four bytes and a fixed mark into the last, so different
// numbers give different hashes. For example, photo(2344) starts 00 00 09 28, since 2344 is 0x928.
Hash32 photo(std::uint32_t n) {
  Hash32 h;
  h.bytes.fill(0);
  for (int i = 0; i < 4; ++i) h.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  h.bytes[31] = 0x5a;
  return h;
}

// The numbers run on from first without a gap, so photos(0, 2345) ends with photo(2344).
std::vector<Hash32> photos(std::uint32_t first, std::uint32_t n) {
  std::vector<Hash32> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(photo(first + i));
  return out;
}

// Reads the problem of the first field only, and needs an error that carries details. The tests
// call it for 422 refusals and check a 404 by its message alone.
std::string problem_of(const ApiError& e) {
  return e.details().value()["fields"][0]["problem"].get<std::string>();
}

TEST(NameField, CleansAndCountsScalarValues) {
  // An empty problem means the body must be accepted. An accepted case with no name set checks
  // only that it passes, not the text that comes back.
  struct Case {
    json body;
    std::optional<std::string> name;
    std::string problem;
  };
  const std::string eighty(80, 'a');
  const Case cases[] = {
      {{{"name", "  Summer \t"}}, "Summer", ""},
      {{{"name", eighty}}, eighty, ""},
      {{{"name", std::string(81, 'a')}}, std::nullopt, "too_long"},
      // 80 two-byte letters are 80 characters, not 160.
      {{{"name",
         [] {
           std::string s;
           for (int i = 0; i < 80; ++i) s += "\xc3\xa9";
           return s;
         }()}},
       std::nullopt,
       ""},
      // e and a combining acute compose into one character.
      {{{"name", "e\xcc\x81"}}, "\xc3\xa9", ""},
      {{{"name", "    "}}, std::nullopt, "required"},
      {{{"name", ""}}, std::nullopt, "required"},
      {{{"name", 5}}, std::nullopt, "required"},
      {json::object(), std::nullopt, "required"},
      {json::array(), std::nullopt, "required"},
  };
  for (const auto& c : cases) {
    auto r = name_field(c.body);
    if (c.problem.empty()) {
      ASSERT_TRUE(r) << c.body.dump();
      // The row of two-byte letters sets neither a name nor a problem, so it stops at the
      // acceptance check above.
      if (c.name) {
        EXPECT_EQ(*r, *c.name);
      }
    } else {
      ASSERT_FALSE(r) << c.body.dump();
      EXPECT_EQ(r.error().status(), 422);
      EXPECT_EQ(r.error().message(), "name");
      EXPECT_EQ(problem_of(r.error()), c.problem) << c.body.dump();
    }
  }
}

// The 2345 different photos split into 1000, 1000 and 345. Only the first edit is a create and
// carries the name; the later ones are adds to the same album.
TEST(Create, ChunksOfAThousandAfterDroppingRepeats) {
  auto list = photos(0, 2345);
  // Photo 7 is already in the first chunk. Were the repeat kept, the last edit would hold 346
  // photos and end with photo 7 instead of photo 2344.
  list.push_back(photo(7));  // a repeat
  auto edits = create("alb:hand:x", "Trip", list, 10, 20);
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(type_of(edits[0]), kCreate);
  EXPECT_EQ(edits[0].name, "Trip");
  EXPECT_EQ(edits[0].photos.size(), 1000u);
  EXPECT_EQ(type_of(edits[1]), kAdd);
  EXPECT_EQ(edits[1].photos.size(), 1000u);
  EXPECT_FALSE(edits[1].name);
  EXPECT_EQ(edits[2].photos.size(), 345u);
  EXPECT_EQ(edits[2].photos.back(), photo(2344));
  // What is not split by chunk must be the same on each edit: the album, the range, and `by`,
  // which is 1.
  for (const auto& e : edits) {
    EXPECT_EQ(e.album, "alb:hand:x");
    EXPECT_EQ(e.range, (std::pair<std::uint64_t, std::uint64_t>{10, 20}));
    EXPECT_EQ(e.by, 1u);
    EXPECT_FALSE(e.replaces);
    EXPECT_FALSE(e.undo_of);
  }
  // Here both copies would fall into the same chunk, and still one photo is left, in a single
  // create.
  auto twice = create("alb:hand:y", "T", std::vector{photo(1), photo(1)}, 0, 0);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].photos, std::vector{photo(1)});
}

// Each edit can replace only one holder, so photos are grouped by the entry that holds their slot
// in the state, and each group is then cut into chunks of its own.
TEST(PhotoEdits, GroupsByHolderInFirstSeenOrder) {
  qor_record::state::State state;
  Hash32 a;
  a.bytes.fill(0xaa);
  const std::string album = "alb:hand:k";
  // 700 photos held by A, 800 held by none, interleaved, an unheld first.
  std::vector<Hash32> list;
  for (std::uint32_t i = 0; i < 1500; ++i) {
    list.push_back(photo(i));
    // Odd numbers below 1400 are held, which makes 700. The 750 even numbers and the 50 odd ones
    // from 1401 to 1499 make the 800 that are not.
    const bool held = i % 2 == 1 && i < 1400;
    // The holder of a slot is kept under "edit/" plus the slot's key, as the first item of an
    // array.
    if (held)
      state.set("edit/album/" + album + "/photo/" + photo(i).text(), Value::array({Value(a.bytes)}),
                {});
  }
  // A holder value of the wrong kind counts as none.
  state.set("edit/album/" + album + "/photo/" + photo(0).text(), Value::array({Value(5u)}), {});
  Hash32 undo;
  undo.bytes.fill(0x11);
  // Photo 0 comes first in the list and has no usable holder, so the unheld group leads. Photo 1
  // then opens the group held by `a`. Both groups carry the same undo hash.
  auto edits = photo_edits(state, kAdd, album, {1, 2}, list, undo);
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_FALSE(edits[0].replaces);
  EXPECT_EQ(edits[0].photos.size(), 800u);
  EXPECT_EQ(edits[0].photos.front(), photo(0));
  EXPECT_EQ(edits[1].replaces, a);
  EXPECT_EQ(edits[1].photos.size(), 700u);
  EXPECT_EQ(edits[1].photos.front(), photo(1));
  for (const auto& e : edits) EXPECT_EQ(e.undo_of, undo);

  // No slot of this album is set, so all 1200 photos form one group, and only the limit of a
  // thousand splits it.
  auto plain = photo_edits(state, kRemove, "alb:hand:other", {0, 0}, photos(0, 1200), std::nullopt);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].photos.size(), 1000u);
  EXPECT_EQ(plain[1].photos.size(), 200u);
  EXPECT_EQ(type_of(plain[1]), kRemove);

  // Repeats are dropped here as well, not just in create.
  auto repeated =
      photo_edits(state, kAdd, "alb:hand:other", {0, 0}, std::vector{photo(3), photo(3)}, {});
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0].photos.size(), 1u);
}

// The function puts "edit/" before the slot itself. A second item after the hash does no harm, but
// an empty array, bare bytes outside an array, 31 bytes or an absent key all read as no holder.
TEST(Holder, OnlyAThirtyTwoByteFirstItem) {
  qor_record::state::State state;
  Hash32 a;
  a.bytes.fill(3);
  state.set("edit/s1", Value::array({Value(a.bytes), Value(1u)}), {});
  state.set("edit/s2", Value::array({}), {});
  state.set("edit/s3", Value(a.bytes), {});
  state.set("edit/s4", Value::array({Value(std::vector<std::uint8_t>(31, 1))}), {});
  EXPECT_EQ(holder(state, "s1"), a);
  for (const char* s : {"s2", "s3", "s4", "absent"}) EXPECT_FALSE(holder(state, s)) << s;
}

// The least body that reads as an edit: the album at key 0 and the range, two numbers, at key 3.
// Tests add further keys on top of it.
Map range_body(std::string album) {
  return Map{}.with(0, Value(std::move(album))).with(3, Value::array({Value(1u), Value(2u)}));
}

// A bad album or range refuses the whole entry, while an optional field of the wrong kind is only
// left out.
TEST(ReadEdit, ToleratesWhatOtherDevicesWrite) {
  Hash32 h;
  h.bytes.fill(9);
  // Wrong types, a missing or bad range, a missing album: none.
  EXPECT_FALSE(read_edit(19, range_body("a")));
  EXPECT_FALSE(read_edit(28, range_body("a")));
  EXPECT_FALSE(read_edit(24, Map{}.with(0, Value("a"))));
  EXPECT_FALSE(read_edit(24, Map{}.with(0, Value("a")).with(3, Value::array({Value(1u)}))));
  EXPECT_FALSE(
      read_edit(24, Map{}.with(0, Value("a")).with(3, Value::array({Value(1u), Value("x")}))));
  EXPECT_FALSE(
      read_edit(24, Map{}.with(0, Value(5u)).with(3, Value::array({Value(1u), Value(2u)}))));

  // With no key 4 in the body, `by` falls back to 1.
  auto plain = read_edit(21, range_body("a"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->by, 1u);
  EXPECT_EQ(type_of(*plain), kRename);

  Map full =
      range_body("alb:x")
          .with(1, Value(7u))  // a name that is no text is left out
          .with(2,
                Value::array({Value(h.bytes), Value(3u), Value(std::vector<std::uint8_t>(5, 0))}))
          .with(4, Value("rule"))  // `by` of another kind reads as a person
          .with(5, Value(44u))
          .with(6, Value("alb:new"))
          .with(7, Value("alb:into"))
          .with(8, Value(false))
          .with(9, Value(h.bytes))
          .with(10, Value(h.bytes));
  auto e = read_edit(26, full);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->name);
  // Of the three items at key 2 only the 32 bytes are kept; the number and the five bytes are
  // skipped without losing the edit.
  EXPECT_EQ(e->photos, std::vector{h});
  EXPECT_EQ(e->by, 1u);
  EXPECT_EQ(e->at, 44u);
  EXPECT_EQ(e->new_album, "alb:new");
  EXPECT_EQ(e->into, "alb:into");
  EXPECT_EQ(e->deleted, false);
  EXPECT_FALSE(e->undo_of);  // never read back
  EXPECT_EQ(e->replaces, h);
  // A number at key 4 is taken as it stands, unlike the text "rule" above, which became 1.
  EXPECT_EQ(read_edit(25, full.with(4, Value(2u)))->by, 2u);
}

// Two edits can clash only where they write the same slot, so these keys must match the ones the
// state uses.
TEST(ClashKeys, BySlotOfEachType) {
  const Hash32 p = photo(1);
  const std::string ph = "album/a/photo/" + p.text();
  // Each type gets the same album and photo, so any difference in the keys comes from the type
  // alone.
  auto with = [&](std::uint64_t type) {
    AlbumEdit e = edit(type, "a", 0, 0);
    e.photos = {p};
    return e;
  };
  // A split claims the name of the album it makes, not of the one it cuts. Until new_album is set
  // it has no slot at all.
  AlbumEdit split = with(kSplit);
  EXPECT_EQ(clash_keys(split), std::vector<std::string>{});
  split.new_album = "c";
  EXPECT_EQ(clash_keys(split), std::vector<std::string>{"album/c/name"});
  EXPECT_EQ(clash_keys(with(kCreate)), (std::vector<std::string>{"album/a/name", ph}));
  EXPECT_EQ(clash_keys(with(kRename)), std::vector<std::string>{"album/a/name"});
  EXPECT_EQ(clash_keys(with(kMerge)), std::vector<std::string>{"album/a/merged_into"});
  EXPECT_EQ(clash_keys(with(kDelete)), std::vector<std::string>{"album/a/deleted"});
  // These types claim one slot per photo and never the name. A create, above, claims both.
  for (auto t : {kAdd, kRemove, kClear})
    EXPECT_EQ(clash_keys(with(t)), std::vector<std::string>{ph});
}

// The record holds a chain of splits, from a to c to d, and an unrelated album z, with one rename
// on d and one on z.
class NamedEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::uint64_t now = family.clock->wall_ms();
    family.write(family.home, {create("alb:hand:a", "A", photos(0, 3), 1, now).front().item()});
    AlbumEdit split = edit(kSplit, "alb:hand:a", 1, now);
    split.at = 2;
    split.new_album = "alb:split:c";
    family.write(family.home, {split.item()});
    AlbumEdit split2 = edit(kSplit, "alb:split:c", 1, now);
    split2.at = 3;
    split2.new_album = "alb:split:d";
    family.write(family.home, {split2.item()});
    AlbumEdit rename = edit(kRename, "alb:split:d", 1, now);
    rename.name = "D";
    // One item goes in, so the front of the returned entries is the rename itself, kept for its
    // hash.
    on_d = family.write(family.home, {rename.item()}).front();
    family.write(family.home, {create("alb:hand:z", "Z", photos(9, 1), 1, now).front().item()});
    AlbumEdit other = edit(kRename, "alb:hand:z", 1, now);
    other.name = "Zed";
    on_z = family.write(family.home, {other.item()}).front();
    // A person's rename: a record entry that is no album edit.
    person_rename =
        family
            .write(family.home, {{qor_record::body::code::kPersonRenamed,
                                  Map{}.with(0, Value(family.person.bytes)).with(1, Value("Kim"))}})
            .front();
  }

  // The context points into the fixture's family and its lookup captures the fixture, so it must
  // not outlive the test. An unknown hash gives nullopt, which leads to the 404 case.
  Cx cx() {
    Cx c;
    c.state = &family.whole().state();
    c.find_entry = [this](const Hash32& h) -> std::optional<Entry> {
      for (const auto& e : family.whole().all_entries())
        if (e.hash() == h) return e;
      return std::nullopt;
    };
    return c;
  }

  TestFamily family;
  std::optional<Entry> on_d, on_z, person_rename;
};

TEST_F(NamedEdit, AcceptsTheSplitFamilyAndRefusesTheRest) {
  // The family follows splits of splits: d was cut from c, not from a, yet it belongs to a. That
  // is why an edit on d is accepted for a below.
  ASSERT_EQ(split_family(family.whole().state(), "alb:hand:a"),
            (std::vector<std::string>{"alb:hand:a", "alb:split:c", "alb:split:d"}));
  const std::string d = entry_ref(on_d->hash());
  auto ok = named_edit("entry", d, "alb:hand:a", cx());
  ASSERT_TRUE(ok) << ok.error().body();
  EXPECT_EQ(ok->second, on_d->hash());
  EXPECT_EQ(ok->first.name, "D");

  struct Case {
    std::string text;
    int status;
    std::string problem;
  };
  const std::string hex = on_d->hash().text();
  // The form is judged before the lookup. A capital E, 63 digits, no prefix or letters that are
  // not hex give 422, while 64 zeros are well formed and fail only because no entry has that hash.
  const Case cases[] = {
      {"E_" + hex, 422, "not_allowed_characters"},
      {"e_" + hex.substr(1), 422, "not_allowed_characters"},
      {hex, 422, "not_allowed_characters"},
      {"e_" + std::string(64, 'z'), 422, "not_allowed_characters"},
      {"e_" + std::string(64, '0'), 404, ""},
      {entry_ref(person_rename->hash()), 422, "not_an_album_edit"},
      {entry_ref(on_z->hash()), 422, "other_album"},
  };
  for (const auto& c : cases) {
    auto r = named_edit("entry", c.text, "alb:hand:a", cx());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().status(), c.status) << c.text;
    if (c.status == 422) {
      EXPECT_EQ(r.error().message(), "entry");
      EXPECT_EQ(problem_of(r.error()), c.problem) << c.text;
    } else {
      EXPECT_EQ(r.error().message(), "no such entry");
    }
  }
}

}  // namespace
}  // namespace qor_album::ops
