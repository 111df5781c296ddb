/*
 * Checks how a plan for a drive is worked out from the library's items, an index of what the drive
 * holds, a file system word and a set of trash hashes. Table rows feed `plan`, and `seen` flattens
 * the result into plain strings and numbers that are compared with the row's expectation. A second
 * test covers the list of changed paths and the rule for which paths may go on a drive. Nothing
 * here touches a disk.
 */
#include "qor/roles/usb/plan.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qor_roles::usb;

// Fills the whole hash with one number, so equal numbers stand for equal content in items, index
// and trash hashes alike.
Hash32 h(std::uint8_t n) {
  Hash32 x;
  x.bytes.fill(n);
  return x;
}

// The default size of 10 makes `copy_bytes` easy to read: two planned copies give 20.
ReplicaItem item(std::string path, std::uint8_t hash, std::uint64_t size = 10) {
  ReplicaItem i;
  i.rel_path = std::move(path);
  i.hash = h(hash);
  i.size = size;
  return i;
}

DriveIndex index_of(std::initializer_list<std::pair<const char*, std::uint8_t>> files) {
  DriveIndex index;
  for (const auto& [p, n] : files) index.insert(p, {h(n), 10, 0});
  return index;
}

// The defaults let a row name only the fields it expects to be filled; whatever it leaves out must
// come back empty or 0.
struct Expect {
  std::vector<std::string> copies{};  // "path" or "path<-replaced"
  std::vector<std::string> moves{};   // "from->to" or "from->to(replaced)"
  std::vector<std::string> trash{};
  std::vector<SkipReason> skips{};
  std::uint64_t unchanged = 0;
  std::uint64_t copy_bytes = 0;
};

struct Case {
  const char* name;
  std::vector<ReplicaItem> items;
  DriveIndex index;
  const char* fs = "exfat";
  std::unordered_set<Hash32> trash_hashes;
  Expect expect;
};

// Keeps the plan's own order, so the comparisons check the order of copies, moves, trash and skips
// as well as their content.
Expect seen(const Plan& p) {
  Expect e;
  for (const auto& c : p.copies)
    e.copies.push_back(c.replace ? c.drive_path + "<-" + c.replace->path : c.drive_path);
  // The conditional needs its brackets because + binds tighter than ?:.
  for (const auto& m : p.moves)
    e.moves.push_back(m.from + "->" + m.to + (m.replaced ? "(" + m.replaced->path + ")" : ""));
  for (const auto& t : p.trash) e.trash.push_back(t.path);
  for (const auto& s : p.skips) e.skips.push_back(s.reason);
  e.unchanged = p.unchanged;
  e.copy_bytes = p.copy_bytes;
  return e;
}

TEST(DrivePlan, Cases) {
  // Above FAT32's limit of one byte less than 4 GiB (4,294,967,295), and too big for 32 bits.
  const std::uint64_t big = 5'000'000'000;
  // Content is matched by hash before anything is copied. With content 2 at Mum/a.jpg and content
  // 1 at Mum/c.jpg, both photos count as unchanged although neither has its wanted name. Where two
  // items want one name in different letter case, MUM/A.jpg comes first although it is given
  // second, so it takes the foreign file's place. In the trash row hash 1 is listed but still in
  // the library, and hash 6 is not listed, so both files stay.
  const Case cases[] = {
      {"empty", {}, {}, "exfat", {}, {}},
      {"same content twice: only the smaller path",
       {item("Mum/2024/b.jpg", 1), item("Mum/2024/a.jpg", 1)},
       {},
       "exfat",
       {},
       {.copies = {"Mum/2024/a.jpg"}, .copy_bytes = 10}},
      {"moved between folders",
       {item("Mum/2025/a.jpg", 1)},
       index_of({{"Mum/2024/a.jpg", 1}}),
       "exfat",
       {},
       {.moves = {"Mum/2024/a.jpg->Mum/2025/a.jpg"}}},
      {"top-level file",
       {item("a.jpg", 1)},
       {},
       "exfat",
       {},
       {.skips = {SkipReason::no_usable_path}}},
      {"too large on fat32 before no usable path",
       {item("Mum/v.mov", 1, big), item("v2.mov", 2, big)},
       {},
       "fat32",
       {},
       {.skips = {SkipReason::too_large, SkipReason::too_large}}},
      {"large on exfat",
       {item("Mum/v.mov", 1, big)},
       {},
       "exfat",
       {},
       {.copies = {"Mum/v.mov"}, .copy_bytes = big}},
      {"foreign file at the wanted path is replaced",
       {item("Mum/a.jpg", 1)},
       index_of({{"Mum/a.jpg", 9}}),
       "exfat",
       {},
       {.copies = {"Mum/a.jpg<-Mum/a.jpg"}, .copy_bytes = 10}},
      {"foreign file replaced by a move",
       {item("Mum/a.jpg", 1)},
       index_of({{"Mum/a.jpg", 9}, {"Old/a.jpg", 1}}),
       "exfat",
       {},
       {.moves = {"Old/a.jpg->Mum/a.jpg(Mum/a.jpg)"}}},
      {"wanted path held by another library photo, content nowhere",
       {item("Mum/a.jpg", 1), item("Mum/b.jpg", 2)},
       index_of({{"Mum/a.jpg", 2}}),
       "exfat",
       {},
       {.copies = {"Mum/a.jpg"}, .unchanged = 1, .copy_bytes = 10}},
      {"wanted path held by another library photo, content elsewhere",
       {item("Mum/a.jpg", 1), item("Mum/b.jpg", 2)},
       index_of({{"Mum/a.jpg", 2}, {"Mum/c.jpg", 1}}),
       "exfat",
       {},
       {.unchanged = 2}},
      {"letter case: drive holds the upper-case name",
       {item("Mum/a.jpg", 1)},
       index_of({{"MUM/A.JPG", 1}}),
       "exfat",
       {},
       {.unchanged = 1}},
      {"letter case: the source's name is wanted, so no move",
       {item("MUM/A.JPG", 1), item("Mum/b.jpg", 1)},
       index_of({{"mum/a.jpg", 1}}),
       "exfat",
       {},
       {.unchanged = 1}},
      {"a foreign file claimed once, the second wanter copies beside it",
       {item("Mum/a.jpg", 1), item("MUM/A.jpg", 2)},
       index_of({{"Mum/a.jpg", 9}}),
       "exfat",
       {},
       {.copies = {"MUM/A.jpg<-Mum/a.jpg", "Mum/a.jpg"}, .copy_bytes = 20}},
      {"a source serves one move only",
       {item("A/x.jpg", 1), item("B/x.jpg", 2)},
       index_of({{"Old/x.jpg", 1}}),
       "exfat",
       {},
       {.copies = {"B/x.jpg"}, .moves = {"Old/x.jpg->A/x.jpg"}, .copy_bytes = 10}},
      {"trash: listed hashes not in the library, not claimed",
       {item("Kept/y.jpg", 1)},
       index_of({{"Gone/x.jpg", 5}, {"Kept/y.jpg", 1}, {"Other/z.jpg", 6}, {"Mum/b.jpg", 7}}),
       "exfat",
       {h(5), h(1), h(7)},
       {.trash = {"Gone/x.jpg", "Mum/b.jpg"}, .unchanged = 1}},
  };
  for (const auto& c : cases) {
    const Plan p = plan(c.items, c.index, c.fs, c.trash_hashes);
    const Expect got = seen(p);
    // EXPECT rather than ASSERT, so one wrong row shows all its differences and the later rows
    // still run.
    EXPECT_EQ(got.copies, c.expect.copies) << c.name;
    EXPECT_EQ(got.moves, c.expect.moves) << c.name;
    EXPECT_EQ(got.trash, c.expect.trash) << c.name;
    EXPECT_EQ(got.skips, c.expect.skips) << c.name;
    EXPECT_EQ(got.unchanged, c.expect.unchanged) << c.name;
    EXPECT_EQ(got.copy_bytes, c.expect.copy_bytes) << c.name;
  }
}

TEST(DrivePlan, ChangePathsAndDrivePath) {
  // One replacing copy, one move, two files for the trash and one photo already in place, which
  // must not show up among the changes.
  const auto p = plan(std::vector{item("Mum/a.jpg", 1), item("Mum/b.jpg", 2), item("Dad/c.jpg", 3)},
                      index_of({{"Mum/a.jpg", 9},
                                {"Old/b.jpg", 2},
                                {"Old/t1.jpg", 5},
                                {"Old/t2.jpg", 5},
                                {"Dad/c.jpg", 3}}),
                      "ext4", {h(5)});
  // Asking for five gives the four there are. The move appears under its target Mum/b.jpg, not its
  // source Old/b.jpg.
  EXPECT_EQ(p.change_paths(5),
            (std::vector<std::string>{"Mum/a.jpg", "Mum/b.jpg", "Old/t1.jpg", "Old/t2.jpg"}));
  EXPECT_EQ(p.change_paths(2), (std::vector<std::string>{"Mum/a.jpg", "Mum/b.jpg"}));
  EXPECT_EQ(drive_path("Mum/2024/a.jpg"), "Mum/2024/a.jpg");
  // A path needs a folder above the file name, so a.jpg alone is refused, as are parent steps,
  // doubled or leading slashes and backslashes.
  for (const char* bad : {"a.jpg", "Mum/../a.jpg", "Mum//a.jpg", "/Mum/a.jpg", "Mum\\x/a.jpg", ""})
    EXPECT_EQ(drive_path(bad), std::nullopt) << bad;
}

}  // namespace
