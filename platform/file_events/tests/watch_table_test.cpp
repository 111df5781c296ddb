// The descriptor-to-path table: whole components, never string prefixes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "watch_table.hpp"

namespace {

using namespace qor_file_events::detail;

TEST(PathParts, JoinParentAndComponentPrefix) {
  EXPECT_EQ(join("/", "a"), "/a");
  EXPECT_EQ(join("/lib", "a b"), "/lib/a b");
  EXPECT_EQ(parent_of("/lib/a"), "/lib");
  EXPECT_EQ(parent_of("/lib"), "/");
  EXPECT_EQ(parent_of("/"), "");
  struct {
    const char* path;
    const char* root;
    bool under;
  } cases[] = {{"/lib/a", "/lib/a", true},   {"/lib/a/b", "/lib/a", true},
               {"/lib/ab", "/lib/a", false}, {"/lib/a-b/c", "/lib/a", false},
               {"/lib", "/lib/a", false},    {"/x", "/", true}};
  // Whole components decide the answer. "/lib/ab" starts with the text "/lib/a" but is a sibling,
  // so it must come out false, while "/" as root has to hold "/x" although it already ends in a
  // slash.
  for (const auto& c : cases)
    EXPECT_EQ(at_or_under(c.path, c.root), c.under) << c.path << " under " << c.root;
}

class WatchTableTest : public ::testing::Test {
 protected:
  WatchTableTest() {
    // Names sorting between "a" and "a/" must stay out of a's subtree.
    const char* paths[] = {"/lib",     "/lib/a",   "/lib/a/b", "/lib/a/b/c",
                           "/lib/a-b", "/lib/a.b", "/lib/ab",  "/lib/a!"};
    // Descriptors follow the order of the array, and the tests below rely on it: 2 is "/lib/a", 3
    // is "/lib/a/b", 4 is "/lib/a/b/c", 5 is "/lib/a-b" and 7 is "/lib/ab".
    int wd = 1;
    for (const char* p : paths) t.put(wd++, p, true);
    t.add_root("/lib", true);
    t.add_root("/lib/a/b", true);
  }
  WatchTable t;
};

TEST_F(WatchTableTest, SubtreeRemovalTakesOnlyWholeComponents) {
  EXPECT_THAT(t.erase_subtree("/lib/a"), ::testing::UnorderedElementsAre(2, 3, 4));
  EXPECT_EQ(t.size(), 5u);
  for (const char* p : {"/lib", "/lib/a-b", "/lib/a.b", "/lib/ab", "/lib/a!"})
    EXPECT_TRUE(t.watches(p)) << p;
  // The root "/lib/a/b" lay inside the erased subtree and goes with it.
  ASSERT_EQ(t.roots().size(), 1u);
  EXPECT_EQ(t.roots()[0].path, "/lib");
}

TEST_F(WatchTableTest, RenameRewritesTheFolderAndEverythingBelow) {
  t.rename_subtree("/lib/a", "/lib/z");
  EXPECT_EQ(t.find(2)->path, "/lib/z");
  EXPECT_EQ(t.find(4)->path, "/lib/z/b/c");
  EXPECT_EQ(t.wd_of("/lib/z/b"), 3);
  EXPECT_FALSE(t.watches("/lib/a"));
  EXPECT_EQ(t.find(5)->path, "/lib/a-b");
  // Roots are rewritten along with the watches, so the second root follows its folder.
  EXPECT_EQ(t.roots()[1].path, "/lib/z/b");
}

TEST_F(WatchTableTest, RenameOverAnotherFolderKeepsBothUntilTheOldOneGoes) {
  // The folder at the new path is replaced; its watch ends shortly after.
  t.rename_subtree("/lib/a/b", "/lib/ab");
  // Descriptors 3 and 7 now share this path, and the lookup by path must give the one that moved
  // in.
  EXPECT_EQ(t.wd_of("/lib/ab"), 3);
  t.erase(7);  // the replaced folder's watch ends
  // Erasing 7 must not take away the path entry that now belongs to 3.
  EXPECT_EQ(t.wd_of("/lib/ab"), 3);
  EXPECT_EQ(t.find(4)->path, "/lib/ab/c");
}

TEST_F(WatchTableTest, DescriptorMetAgainMovesAndStaysRecursive) {
  t.put(20, "/lib/new", false);
  EXPECT_FALSE(t.find(20)->recursive);
  // Descriptor 2 is already known as "/lib/a": the put moves it, drops the old path, and the false
  // passed here does not clear its recursive flag.
  t.put(2, "/lib/again", false);
  EXPECT_EQ(t.find(2)->path, "/lib/again");
  EXPECT_TRUE(t.find(2)->recursive);
  EXPECT_FALSE(t.watches("/lib/a"));
}

}  // namespace
