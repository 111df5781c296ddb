/*
 * Prepares record folders, either through the storage's own calls or by writing files byte by
 * byte, then opens them and checks both what was loaded and what the folder holds afterwards. The
 * tests share the fixture's folder, and open() can run several times on it, so a second open shows
 * whether the first one left the folder in order. Damaged input is made by building a correct file
 * with log_file or encode_file and then changing known bytes. The manual clock is not moved here,
 * which makes the names given to files under bad/ predictable.
 */
#include <gtest/gtest.h>

#include "dir_fixture.hpp"
#include "qor/record/family/store/files.hpp"
#include "qor/record/family/store/memory.hpp"

namespace qor_record::store {
namespace {

using testing::make_chain;
using testing::make_entry;

class DirOpenTest : public testing::DirFixture {};

TEST_F(DirOpenTest, MissingFolderIsCreatedAndReadsEmpty) {
  auto o = open();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(o.loaded.own_lost_from);
  EXPECT_TRUE(o.loaded.chains.empty());
  EXPECT_TRUE(o.loaded.problems.empty());
  EXPECT_TRUE(o.storage->stale().empty());
}

// Every kind of thing the storage keeps comes back from the folder, and the
// files hold exactly the bytes the memory storage keeps for the same calls.
TEST_F(DirOpenTest, EverythingWrittenIsReadBackAndMatchesMemoryForm) {
  const auto a = make_chain(alice, 4);
  const auto b = make_chain(bob, 2);
  // A second entry by bob on top of b[0], so it competes with b[1] for the same place in his
  // chain. The two go in as a set-aside single and a kept single, and must not be mixed up when
  // read back.
  const auto rival = make_entry(bob, &b[0], {testing::kWall + 70, 0});
  const record::LostBranch branch{{a[2], a[3]}, alice.id(), 3, a[1].hash()};
  const Tag tag = Tag::of(b[1]);
  const Tag aside_tag = Tag::of(a[0]);

  MemoryStorage mem;
  auto o = open();
  // The same calls go to both storages in the same order, so the memory snapshot can serve as the
  // expected file content below. Alice's chain goes in as two appends, which must give one
  // continuous log.
  for (LogStorage* s :
       {static_cast<LogStorage*>(o.storage.get()), static_cast<LogStorage*>(&mem)}) {
    ASSERT_TRUE(s->append(family, alice.id(), std::span(a).first(2)));
    ASSERT_TRUE(s->append(family, alice.id(), std::span(a).subspan(2)));
    ASSERT_TRUE(s->append(family, bob.id(), std::span(b).first(1)));
    ASSERT_TRUE(s->put_branch(family, branch));
    ASSERT_TRUE(s->put_single(family, b[1]));
    ASSERT_TRUE(s->set_aside_single(family, rival));
    ASSERT_TRUE(s->put_tag(family, bob.id(), tag));
    ASSERT_TRUE(s->put_tags_checked(family, bob.id()));
    ASSERT_TRUE(s->set_aside_tag(family, alice.id(), aside_tag));
  }

  const auto in = mem.snapshot();
  EXPECT_EQ(read(log_name(alice)), in.logs.at(alice.id()));
  EXPECT_EQ(read(log_name(bob)), in.logs.at(bob.id()));
  EXPECT_EQ(read("forks/" + branch_file_name(branch)), in.branches.at(branch_file_name(branch)));

  // Opened a second time while the first storage still exists, so the results come from the files
  // and not from anything the first one holds in memory.
  auto again = open();
  const auto& l = again.loaded;
  EXPECT_TRUE(l.problems.empty());
  EXPECT_FALSE(l.own_lost_from);
  ASSERT_EQ(l.chains.size(), 2u);
  EXPECT_EQ(hashes(l.chains.at(alice.id())), hashes(a));
  // Only b[0] was appended to bob's log. b[1] was stored as a single and must come back there,
  // without being joined to the chain.
  EXPECT_EQ(hashes(l.chains.at(bob.id())), hashes(std::span(b).first(1)));
  ASSERT_EQ(l.branches.size(), 1u);
  EXPECT_EQ(hashes(l.branches[0].entries), hashes(branch.entries));
  EXPECT_EQ(l.branches[0].first_seq, 3u);
  EXPECT_EQ(l.branches[0].prev, a[1].hash());
  ASSERT_EQ(l.singles.size(), 1u);
  EXPECT_EQ(l.singles[0].hash(), b[1].hash());
  ASSERT_EQ(l.set_aside_singles.size(), 1u);
  EXPECT_EQ(l.set_aside_singles[0].hash(), rival.hash());
  EXPECT_EQ(l.tags, (std::vector<std::pair<DeviceId, Tag>>{{bob.id(), tag}}));
  EXPECT_EQ(l.set_aside_tags, (std::vector<std::pair<DeviceId, Tag>>{{alice.id(), aside_tag}}));
  EXPECT_EQ(l.tags_checked, std::vector<DeviceId>{bob.id()});
}

TEST_F(DirOpenTest, TornTailIsCutAndReported) {
  const auto a = make_chain(alice, 3);
  auto file = log_file(alice, a);
  const auto good = file.size();
  // Half of a fourth frame.
  const auto extra = make_chain(alice, 4);
  logfile::append_frame(file, extra[3]);
  // Keeps 10 bytes of the fourth frame: its 4 length bytes and the first 6 of the entry. The
  // report below must give this same 10 as the amount cut.
  file.resize(good + 10);
  write(log_name(alice), file);

  auto o = open();
  ASSERT_EQ(o.loaded.problems.size(), 1u);
  EXPECT_EQ(o.loaded.problems[0],
            (LoadProblem{log_name(alice), LoadProblem::TailCut{10}, alice.id()}));
  EXPECT_EQ(hashes(o.loaded.chains.at(alice.id())), hashes(a));
  EXPECT_FALSE(o.loaded.own_lost_from);
  // The cut is made in the file itself and not just in the loaded result, which is why the next
  // open has nothing to report.
  EXPECT_EQ(std::filesystem::file_size(path(log_name(alice))), good);
  EXPECT_TRUE(open().loaded.problems.empty());
}

TEST_F(DirOpenTest, DamageInTheMiddleIsCopiedToBadAndTheLogRewritten) {
  const auto a = make_chain(alice, 5);
  auto file = log_file(alice, a);
  // Break the signature of entry 3 (its last byte).
  const std::size_t end3 = logfile::kHeaderSize + 3 * 4 + a[0].bytes().size() +
                           a[1].bytes().size() + a[2].bytes().size();
  // XOR with 0xff changes the byte whatever its value was. Entries 4 and 5 still follow whole, so
  // this is damage inside the log and not a torn tail.
  file[end3 - 1] ^= 0xff;
  write(log_name(alice), file);

  auto o = open();
  const std::string bad = "bad/" + log_name(alice) + "." + std::to_string(clock.wall_ms());
  ASSERT_EQ(o.loaded.problems.size(), 1u);
  EXPECT_EQ(o.loaded.problems[0],
            (LoadProblem{log_name(alice), LoadProblem::SetAside{3, bad}, alice.id()}));
  EXPECT_EQ(o.loaded.own_lost_from, 3u);
  // Entries 4 and 5 are intact but come after the broken one, so they leave the chain too. They
  // remain in the copy under bad/, which holds the whole damaged file.
  EXPECT_EQ(hashes(o.loaded.chains.at(alice.id())), hashes(std::span(a).first(2)));
  EXPECT_EQ(read(bad), file);
  EXPECT_EQ(read(log_name(alice)), log_file(alice, std::span(a).first(2)));

  // The same damage again within the same millisecond gets its own name.
  write(log_name(alice), file);
  auto again = open();
  ASSERT_EQ(again.loaded.problems.size(), 1u);
  EXPECT_EQ(std::get<LoadProblem::SetAside>(again.loaded.problems[0].kind).set_aside_as,
            bad + ".2");
  EXPECT_EQ(read(bad + ".2"), file);
  EXPECT_EQ(read(bad), file);
}

TEST_F(DirOpenTest, DamageInAnotherAuthorsLogDoesNotLoseTheOwnLog) {
  const auto b = make_chain(bob, 3);
  auto file = log_file(bob, b);
  // Start of frame 2: the header, then frame 1's 4-byte length and its entry.
  const std::size_t at = logfile::kHeaderSize + 4 + b[0].bytes().size();
  file[at] = 0;  // frame 2's length becomes far too large
  // The length is big-endian, so 00 ff at the front makes it at least 16,711,680 whatever the last
  // two bytes are. It must be reported as damage from entry 2 on; std::get below throws if the
  // problem is of another kind, such as a cut tail.
  file[at + 1] = 0xff;
  write(log_name(bob), file);
  auto o = open();
  ASSERT_EQ(o.loaded.problems.size(), 1u);
  EXPECT_EQ(std::get<LoadProblem::SetAside>(o.loaded.problems[0].kind).from_seq, 2u);
  // own_lost_from concerns the device that opens the folder, here alice. A loss in bob's log must
  // leave it unset.
  EXPECT_FALSE(o.loaded.own_lost_from);
  EXPECT_EQ(o.loaded.chains.at(bob.id()).size(), 1u);
}

TEST_F(DirOpenTest, UnusableHeaderMovesTheFileAway) {
  logfile::LogHeader h;
  h.family = testing::test_family(0x22);  // another family
  h.author = alice.id();
  // The file name and the author are right and the entries belong to the header's family, so the
  // family is the one thing that does not fit this folder.
  write(log_name(alice), logfile::encode_file(h, make_chain(alice, 2, h.family)));
  auto o = open();
  ASSERT_EQ(o.loaded.problems.size(), 1u);
  const auto& moved = std::get<LoadProblem::MovedAway>(o.loaded.problems[0].kind);
  EXPECT_EQ(moved.refusal.kind(), logfile::HeaderRefusal::Kind::wrong_family);
  EXPECT_EQ(moved.set_aside_as, "bad/" + log_name(alice) + "." + std::to_string(clock.wall_ms()));
  // Nothing of the own log could be used, so the loss starts at the very first entry.
  EXPECT_EQ(o.loaded.own_lost_from, 1u);
  EXPECT_FALSE(std::filesystem::exists(path(log_name(alice))));
  EXPECT_TRUE(std::filesystem::exists(path(moved.set_aside_as)));
  EXPECT_TRUE(o.loaded.chains.empty());
}

TEST_F(DirOpenTest, NewerVersionLogIsKeptUnreadAndNotWritten) {
  logfile::LogHeader h;
  h.version = 2;
  h.family = family;
  h.author = alice.id();
  const auto header = h.encode();
  // Just a header with no entries: the version alone must decide that the file is left where it
  // is.
  write(log_name(alice), header);

  auto o = open();
  ASSERT_EQ(o.loaded.problems.size(), 1u);
  const auto& kept = std::get<LoadProblem::KeptUnread>(o.loaded.problems[0].kind);
  EXPECT_EQ(kept.refusal.kind(), logfile::HeaderRefusal::Kind::unknown_version);
  EXPECT_EQ(kept.refusal.version(), 2);
  EXPECT_EQ(o.loaded.own_lost_from, 1u);
  EXPECT_TRUE(o.storage->stale().contains(alice.id()));

  const auto a = make_chain(alice, 1);
  const std::string refusal = "log storage failed: the log of " + alice.id().short_text() +
                              " must be read again before it is written";
  // Both append and replace must be refused, as either would change a log that could not be read.
  // The comparison at the end shows that neither touched the file.
  auto r = o.storage->append(family, alice.id(), a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), refusal);
  r = o.storage->replace(family, alice.id(), a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), refusal);
  EXPECT_EQ(read(log_name(alice)), std::vector<std::uint8_t>(header.begin(), header.end()));
}

TEST_F(DirOpenTest, NewerEntriesAreKeptUnreadWithTheirSeqs) {
  const auto a = make_chain(alice, 4);
  // Entries 3 and 4 as a newer format version would write them.
  auto newer = [&](const entry::Entry& e) {
    qor_cbor::Map m = e.map();
    m.insert(0, 2);
    return qor_cbor::Value(m).encode();
  };
  auto file = log_file(alice, std::span(a).first(2));
  for (int i : {2, 3}) {
    const auto bytes = newer(a[i]);
    const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
    // Writes the frame length by hand, high byte first, because append_frame takes an Entry and
    // these are raw bytes. A length of 300 becomes 0, 0, 1, 44.
    for (int s = 3; s >= 0; --s) file.push_back(static_cast<std::uint8_t>(n >> (8 * s)));
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  write(log_name(alice), file);

  auto o = open();
  ASSERT_EQ(o.loaded.problems.size(), 1u);
  EXPECT_EQ(o.loaded.problems[0],
            (LoadProblem{log_name(alice), LoadProblem::NewerEntries{3}, alice.id()}));
  EXPECT_EQ(o.loaded.own_lost_from, 3u);
  EXPECT_EQ(o.loaded.chains.at(alice.id()).size(), 2u);
  ASSERT_EQ(o.loaded.unread.size(), 2u);
  // An unread frame carries the entry's exact bytes without the length, along with the seq of its
  // place in the log: indexes 2 and 3 are seqs 3 and 4.
  EXPECT_EQ(o.loaded.unread[0], (UnreadFrame{alice.id(), 3, newer(a[2])}));
  EXPECT_EQ(o.loaded.unread[1], (UnreadFrame{alice.id(), 4, newer(a[3])}));
  EXPECT_TRUE(o.storage->stale().contains(alice.id()));
  EXPECT_EQ(read(log_name(alice)), file);  // untouched
}

TEST_F(DirOpenTest, TemporaryFilesAreRemovedAndStrangeNamesSkipped) {
  const std::uint8_t junk[] = {1, 2, 3};
  write("x.log.tmp", junk);
  write("forks/y.tmp", junk);
  write("membership/z.entry.tmp", junk);
  write("not-a-device.log", junk);
  write("dzzzz.log", junk);
  // These two bytes are not valid UTF-8, so the name cannot be handled as ordinary text, and the
  // open must still get through.
  write(std::string("\xff\xfe") + ".log", junk);
  std::filesystem::create_directories(path(log_name(bob)));  // a folder, not a file

  auto o = open();
  std::vector<std::string> removed;
  for (const auto& p : o.loaded.problems) {
    EXPECT_TRUE(std::holds_alternative<LoadProblem::TempRemoved>(p.kind));
    EXPECT_FALSE(p.device);
    removed.push_back(p.file);
  }
  // Exactly three problems: the strange names and the folder are passed over in silence. The names
  // are given without their subfolder, and the order is the log folder, then forks, then
  // membership.
  EXPECT_EQ(removed, (std::vector<std::string>{"x.log.tmp", "y.tmp", "z.entry.tmp"}));
  EXPECT_FALSE(std::filesystem::exists(path("x.log.tmp")));
  EXPECT_TRUE(std::filesystem::exists(path("not-a-device.log")));
  EXPECT_TRUE(o.loaded.chains.empty());
}

TEST_F(DirOpenTest, TornTagFilesAndBadMarksAreCleared) {
  const auto b = make_chain(bob, 2);
  const testing::TestSigner carol(3);
  const Tag tag = Tag::of(b[1]);
  auto torn = tag_file_bytes(bob.id(), tag);
  torn.pop_back();  // 104 bytes
  const std::string torn_name = place_name(bob.id(), tag.seq, tag.hash) + ".tag";
  write("membership/" + torn_name, torn);
  // Bob's mark has the same content as alice's, which is kept. His is cleared because his tag file
  // is torn, so his tags can no longer count as checked.
  write_text("membership/" + bob.id().text() + ".tagsdone", "1");
  // Carol has no torn tag; her mark goes because its content is not exactly "1".
  write_text("membership/" + carol.id().text() + ".tagsdone", "1\n");
  write_text("membership/" + alice.id().text() + ".tagsdone", "1");

  auto o = open();
  EXPECT_TRUE(o.loaded.tags.empty());
  EXPECT_EQ(o.loaded.tags_checked, std::vector<DeviceId>{alice.id()});
  // The torn tag is moved to bad/ without being listed as a problem, unlike a damaged log.
  EXPECT_TRUE(o.loaded.problems.empty());
  EXPECT_FALSE(std::filesystem::exists(path("membership/" + torn_name)));
  EXPECT_TRUE(
      std::filesystem::exists(path("bad/" + torn_name + "." + std::to_string(clock.wall_ms()))));
  EXPECT_FALSE(std::filesystem::exists(path("membership/" + bob.id().text() + ".tagsdone")));
  EXPECT_FALSE(std::filesystem::exists(path("membership/" + carol.id().text() + ".tagsdone")));
}

TEST_F(DirOpenTest, SinglesOfAnotherFamilyOrWithBadSignaturesAreSkipped) {
  const auto good = make_chain(bob, 1);
  const auto foreign = make_chain(bob, 2, testing::test_family(0x33));
  auto broken = std::vector<std::uint8_t>(good[0].bytes().begin(), good[0].bytes().end());
  broken.back() ^= 1;
  write("membership/a.entry", good[0].bytes());
  // Correctly signed but made for another family, so it is the family check that must skip it.
  write("membership/b.entry", foreign[1].bytes());
  write("membership/c.entry", broken);
  write("forks/a.entry", broken);  // set aside: the signature is not checked
  write("forks/b.entry", foreign[0].bytes());
  // An empty CBOR map: it decodes, but has none of an entry's fields.
  const std::uint8_t junk[] = {0xa0};
  write("forks/c.entry", junk);

  auto o = open();
  ASSERT_EQ(o.loaded.singles.size(), 1u);
  EXPECT_EQ(o.loaded.singles[0].hash(), good[0].hash());
  ASSERT_EQ(o.loaded.set_aside_singles.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(o.loaded.set_aside_singles[0].bytes(), broken));
}

TEST_F(DirOpenTest, BranchFilesAreReadAsTheyAreAndNeverRepaired) {
  const auto a = make_chain(alice, 4);
  record::LostBranch branch{{a[1], a[2], a[3]}, alice.id(), 2, a[0].hash()};
  logfile::LogHeader h;
  h.family = family;
  h.author = alice.id();
  // The branch starts at entry 2, so its header carries that seq and the hash of entry 1 to tie it
  // to the chain it left.
  h.first_seq = 2;
  h.prev = a[0].hash();
  auto file = logfile::encode_file(h, branch.entries);
  file.resize(file.size() - 5);  // torn in the last entry
  const std::string name = "forks/" + branch_file_name(branch);
  write(name, file);
  write_text("forks/" + bob.id().text() + "-1-00000000.log",
             "not a log file at all, longer than nothing");

  auto o = open();
  ASSERT_EQ(o.loaded.branches.size(), 1u);
  // Losing 5 bytes spoils just the last of the three entries; the two whole ones before it are
  // still given back.
  EXPECT_EQ(o.loaded.branches[0].entries.size(), 2u);
  EXPECT_EQ(o.loaded.branches[0].first_seq, 2u);
  EXPECT_EQ(o.loaded.branches[0].prev, a[0].hash());
  EXPECT_TRUE(o.loaded.problems.empty());
  // An author's log with such a tail would be cut and reported. A branch file keeps its torn
  // bytes, and the second file, which is no log at all, is skipped without a report.
  EXPECT_EQ(read(name), file);
}

}  // namespace
}  // namespace qor_record::store
