// viewer.json on a real library folder, and the rules of what is kept.

#include <string>
#include <vector>

#include "computer_plan_fixture.hpp"
#include "qor/roles/viewer_kept/kept.hpp"
#include "qor/roles/viewer_kept/plan.hpp"

namespace {

using namespace computer_test;
using namespace qor_roles::viewer_kept;

// Gives each test a library folder in which viewer.json can be written by hand, past the rules
// that Kept applies.
class KeptFile : public MirrorLibraryTest {
 protected:
  // The role is set in the constructor so that it is in place before a test calls open().
  KeptFile() { role = "viewer"; }
  void write_kept(const std::string& text) {
    qor_testkit::write_file(paths.root / "viewer.json", text);
  }
};

// The text of a hash whose bytes all equal n, which is the written form expected back from a load.
std::string hash_text(std::uint8_t n) {
  Hash32 h;
  h.bytes.fill(n);
  return h.text();
}

TEST(RemovalCap, FivePercentBetweenTwentyAndTwoHundred) {
  // The cases sit on both edges: 419 still gets the floor, 420 is the first count above it, 4,000
  // reaches the ceiling, and the largest value overflows the multiplication.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 20}, {419, 20}, {420, 21}, {4'000, 200}, {1'000'000, 200}, {UINT64_MAX, 200}};
  for (const auto& [n, cap] : cases) EXPECT_EQ(removal_cap(n), cap) << n;
}

TEST_F(KeptFile, AbsentOrOnlyAVersionLoadsEmpty) {
  open();
  auto absent = Kept::load(*lib);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, Kept{});
  write_kept(R"({"v": 1})");
  auto bare = Kept::load(*lib);
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ(*bare, Kept{});
}

TEST_F(KeptFile, EntriesBreakingTheRulesAreDroppedOnLoad) {
  open();
  // One id is over the limit of 256 and one exactly on it, so the boundary itself is shown to be
  // allowed.
  const std::string long_id(300, 'x'), longest(256, 'y');
  write_kept(R"({"v": 1, "albums": ["a", ")" + long_id + R"(", ")" + longest +
             R"(", "", "a"], "photos": [")" + hash_text(1) + R"(", "not a hash", ")" +
             std::string(64, 'g') + R"("], "follow": {"a": "a", "b": "c", ")" + long_id +
             R"(": "c"}, "later": {"x": 1}})");
  auto k = Kept::load(*lib);
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(k->albums, (std::set<std::string>{"a", longest}));
  EXPECT_EQ(k->photos, (std::set<std::string>{hash_text(1)}));
  // The entry from b to c stays although neither album is in the list; loading does not compare
  // the two members.
  EXPECT_EQ(k->follow, (std::map<std::string, std::string>{{"b", "c"}}));
}

TEST_F(KeptFile, ADamagedOrNewerFileIsReportedAndLeftAlone) {
  open();
  // In order: a newer version, text cut short, a member of the wrong type, a follow target that is
  // no text, and no version at all.
  const std::string cases[] = {
      R"({"v": 2, "albums": ["a"]})",    R"({"v": 1, "albums": ["a")", R"({"v": 1, "albums": "a"})",
      R"({"v": 1, "follow": {"a": 1}})", R"({"albums": ["a"]})",
  };
  for (const auto& text : cases) {
    write_kept(text);
    auto k = Kept::load(*lib);
    ASSERT_FALSE(k.has_value()) << text;
    // Loading must not rewrite or replace a file it cannot read, or the user's list would be lost.
    EXPECT_EQ(qor_testkit::read_file(paths.root / "viewer.json"), text);
  }
  write_kept(cases[0]);
  EXPECT_EQ(Kept::load(*lib).error().code(), "newer_version");
}

TEST_F(KeptFile, SavedFileIsWhatAnIndependentReaderWrites) {
  open();
  Kept k;
  k.keep_albums(std::vector<std::string>{"b", "a", "Ünïcode \"quoted\""});
  Hash32 h;
  h.bytes.fill(7);
  k.keep_photos(std::vector{h});
  ASSERT_TRUE(k.begin_follow("a", "c"));
  ASSERT_TRUE(k.save(*lib).has_value());
  const fs::path f = paths.root / "viewer.json";
  // jq reformats the file and diff compares the bytes, so indentation, escaping and the final
  // newline all have to match.
  auto r = qor_testkit::run_command("jq --indent 2 . " + q(f) + " | diff - " + q(f));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // keys_unsorted shows the members in file order, where plain keys would sort them.
  auto keys = qor_testkit::run_command("jq -c 'keys_unsorted, .v, .follow' " + q(f));
  EXPECT_EQ(keys.out, "[\"v\",\"albums\",\"photos\",\"follow\"]\n1\n{\"a\":\"c\"}\n");
  auto back = Kept::load(*lib);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, k);
  EXPECT_EQ(back->photo_hashes(), std::set<Hash32>{h});
}

TEST(KeptRules, AlbumIdsAndTheLimit) {
  Kept k;
  // Ids that do not fit are skipped without a sign: the flag speaks of the limit alone, so it
  // stays true with a count of zero.
  EXPECT_EQ(k.keep_albums(std::vector<std::string>{"", std::string(257, 'x')}),
            (std::pair<bool, std::uint64_t>{true, 0}));
  std::vector<std::string> ids;
  for (int i = 0; i < 100'000; ++i) ids.push_back("album-" + std::to_string(i));
  EXPECT_EQ(k.keep_albums(ids), (std::pair<bool, std::uint64_t>{true, 100'000}));
  // The id is added although the answer is false, which is why it is erased by hand below.
  EXPECT_EQ(k.keep_albums(std::vector<std::string>{"one more"}),
            (std::pair<bool, std::uint64_t>{false, 100'001}));
  // Full: a follow to an album not yet kept is refused.
  k.albums.erase("one more");
  EXPECT_FALSE(k.begin_follow("album-1", "new"));
  EXPECT_TRUE(k.begin_follow("album-1", "album-2"));
}

TEST(KeptRules, FollowEntries) {
  Kept k;
  k.keep_albums(std::vector<std::string>{"B"});
  // Refused in turn because A is not kept, because an album cannot follow itself, and because the
  // new id is empty. The list must come out unchanged.
  EXPECT_FALSE(k.begin_follow("A", "B"));
  EXPECT_FALSE(k.begin_follow("B", "B"));
  EXPECT_FALSE(k.begin_follow("B", ""));
  EXPECT_EQ(k, (Kept{{"B"}, {}, {}}));

  // The second follow moves the first entry on, so A and B both point straight at C. The cases
  // below start from copies of this list.
  const Kept chain = [] {
    Kept c;
    c.keep_albums(std::vector<std::string>{"A"});
    EXPECT_TRUE(c.begin_follow("A", "B"));
    EXPECT_TRUE(c.begin_follow("B", "C"));
    return c;
  }();
  EXPECT_EQ(chain, (Kept{{"A", "B", "C"}, {}, {{"A", "C"}, {"B", "C"}}}));

  Kept forget_b = chain;
  // C survives since A still follows to it.
  EXPECT_TRUE(forget_b.forget_album("B"));
  EXPECT_EQ(forget_b, (Kept{{"A", "C"}, {}, {{"A", "C"}}}));

  Kept forget_c = chain;
  // Both sources go with their target, leaving nothing.
  EXPECT_TRUE(forget_c.forget_album("C"));
  EXPECT_EQ(forget_c, Kept{});

  Kept single;
  single.keep_albums(std::vector<std::string>{"A"});
  ASSERT_TRUE(single.begin_follow("A", "B"));
  // No other entry leads to B, so it leaves together with A.
  EXPECT_TRUE(single.forget_album("A"));
  EXPECT_EQ(single, Kept{});

  // Following back to the old album drops the entry that would point to
  // itself.
  Kept back = chain;
  ASSERT_TRUE(back.begin_follow("C", "A"));
  EXPECT_EQ(back.follow, (std::map<std::string, std::string>{{"B", "A"}, {"C", "A"}}));

  Kept ended = chain;
  EXPECT_TRUE(ended.end_follow("A"));
  // The second call finds the album already gone and reports that.
  EXPECT_FALSE(ended.end_follow("A"));
  // B stays kept here; just its entry to C is removed.
  ended.stop_follow("B");
  EXPECT_EQ(ended, (Kept{{"B", "C"}, {}, {}}));
}

}  // namespace
