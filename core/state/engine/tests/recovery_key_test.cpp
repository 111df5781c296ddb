// The chain of root keys read from a record and from a folder's log files,
// the words' place in it, the replacement's time, and the wiping of files.
#include "qor/state/engine/recovery_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "qor/library/qordir/paths.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/logfile.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rk = qor_state::recovery_key;
using qor_net::testfamily::Key;
using qor_net::testfamily::Options;
using qor_net::testfamily::TestFamily;

rk::RootKey key_of(const Key& k) { return k.public_key(); }

// The item that names `next` as the coming root. It carries no signature; that comes from the key
// it is written with, which has to be the root still in force.
qor_record::body::Item replacement(const Key& next) {
  return qor_record::body::RecoveryKeyReplaced{next.public_key()}.item();
}

void write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every chain of the family as author log files in `folder`.
void write_logs(const TestFamily& family, const fs::path& folder) {
  fs::create_directories(folder);
  // One file per author, named after the author's id. The header repeats family and author, and
  // the readers under test hold both against what they were asked for, so a log under a wrong name
  // or for another family is told apart.
  for (const auto& [author, chain] : family.chains()) {
    qor_record::logfile::LogHeader header;
    header.family = family.identity(author).family;
    header.author = author;
    write_bytes(folder / (author.text() + ".log"), qor_record::logfile::encode_file(header, chain));
  }
}

// peek_roots takes the library folder and finds this one itself, while root_log_on is handed the
// folder with the logs directly.
fs::path log_folder(const fs::path& library) { return qor_library::qordir::QorPaths(library).log; }

TEST(RootsOf, TheFirstKeyThenEachReplacementAndTheCurrentOne) {
  TestFamily family;
  auto first = rk::roots_of(family.whole());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->roots, std::vector<rk::RootKey>{key_of(family.root)});
  EXPECT_EQ(first->current, key_of(family.root));

  const Key second = qor_net::testfamily::key(0x41);
  const Key third = qor_net::testfamily::key(0x42);
  // Each replacement is written by the key it retires: the first root names the second, the second
  // names the third. The list therefore runs from oldest to newest, and its last element equals
  // the current key.
  family.write(family.root, {replacement(second)});
  family.write(second, {replacement(third)});
  auto later = rk::roots_of(family.whole());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->roots,
            (std::vector<rk::RootKey>{key_of(family.root), key_of(second), key_of(third)}));
  EXPECT_EQ(later->current, key_of(third));

  // Current, earlier and foreign words.
  EXPECT_TRUE(rk::check_words_root(*later, key_of(third)));
  // The place in the list decides the refusal: a key found before the current one was once the
  // family's, a key not in it belongs elsewhere. Both give 403, so the reason and the message
  // carry the difference.
  const auto earlier = rk::check_words_root(*later, key_of(family.root));
  ASSERT_FALSE(earlier);
  EXPECT_EQ(earlier.error().status(), 403);
  EXPECT_EQ(earlier.error().code(), "words_do_not_match_family");
  EXPECT_EQ(earlier.error().message(),
            "these words were the family's recovery key before it was replaced");
  EXPECT_EQ(earlier.error().details(), (nlohmann::json{{"reason", "words_not_current"}}));
  const auto foreign = rk::check_words_root(*later, key_of(qor_net::testfamily::key(0x77)));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().status(), 403);
  EXPECT_EQ(foreign.error().message(), "these words belong to another family");
  EXPECT_EQ(foreign.error().details(), (nlohmann::json{{"reason", "words_do_not_match_family"}}));
}

TEST(ReplacedInfo, TheLatestReplacementToTheCurrentKeyAndTheOnlyPhotoHome) {
  TestFamily family;
  EXPECT_EQ(rk::replaced_info(family.whole()), std::nullopt);

  const Key next = qor_net::testfamily::key(0x41);
  const auto written = family.write(family.root, {replacement(next)});
  auto info = rk::replaced_info(family.whole());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at_ms, written.at(0).hlc().wall_ms);
  // The entry holds the new key and is signed by the old root, so it does not say which computer
  // wrote it; the answer rests on there being a single Photo home.
  EXPECT_EQ(info->computer, "device " + TestFamily::id(family.home).short_text());

  // A second Photo home: no one computer to name.
  const Key other = qor_net::testfamily::key(0x51);
  family.write(next, {family.device_added(next, other, qor_net::testfamily::kPhotoHome)});
  info = rk::replaced_info(family.whole());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->computer, std::nullopt);
}

TEST(PeekRoots, ReadsTheFolderLogsWithoutALibrary) {
  TestFamily family;
  const Key next = qor_net::testfamily::key(0x41);
  family.write(family.root, {replacement(next)});
  const qor_testkit::TempDir dir("qor-peek");
  const auto fam = family.identity(TestFamily::id(family.home)).family;
  const auto genesis = family.genesis->hash();

  // No log folder.
  EXPECT_EQ(rk::peek_roots(dir.path(), fam, genesis), std::nullopt);

  write_logs(family, log_folder(dir.path()));
  // Files that are no author logs are passed over.
  write_bytes(log_folder(dir.path()) / "notes.log", std::vector<std::uint8_t>{1, 2, 3});
  const auto peek = rk::peek_roots(dir.path(), fam, genesis);
  ASSERT_TRUE(peek);
  EXPECT_EQ(*peek, *rk::roots_of(family.whole()));
  EXPECT_EQ(peek->current, key_of(next));

  // A log cut short keeps what it holds; the replacement is the root's
  // last entry, so cutting the root log takes it away.
  const auto root_log = log_folder(dir.path()) / (TestFamily::id(family.root).text() + ".log");
  auto bytes = read_bytes(root_log);
  // Three bytes fewer leave the last entry incomplete while the entries before it stay whole. The
  // root log then ends ahead of the replacement, and the first key counts as current again.
  bytes.resize(bytes.size() - 3);
  write_bytes(root_log, bytes);
  const auto cut = rk::peek_roots(dir.path(), fam, genesis);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->current, key_of(family.root));
  EXPECT_EQ(cut->roots, std::vector<rk::RootKey>{key_of(family.root)});

  // Another family's identity, or a log under another author's name: none.
  TestFamily stranger(Options{.root_seed = 0x09});
  EXPECT_EQ(rk::peek_roots(dir.path(), stranger.identity(TestFamily::id(stranger.home)).family,
                           stranger.genesis->hash()),
            std::nullopt);
  // Puts the root's log under the viewer's name, so header and file name disagree. Unlike
  // notes.log, which is skipped, such a file makes the whole reading come to nothing.
  fs::copy_file(root_log, log_folder(dir.path()) / (TestFamily::id(family.viewer).text() + ".log"),
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(rk::peek_roots(dir.path(), fam, genesis), std::nullopt);
}

TEST(RootLogOn, TheAuthorsEntriesAsStoredOrNone) {
  TestFamily family;
  family.write(family.root, {replacement(qor_net::testfamily::key(0x41))});
  const qor_testkit::TempDir dir("qor-rootlog");
  write_logs(family, dir.path());
  const auto fam = family.identity(TestFamily::id(family.home)).family;
  const auto root = TestFamily::id(family.root);

  const auto got = rk::root_log_on(dir.path(), fam, root);
  ASSERT_TRUE(got);
  const auto chain = family.whole().log(root);
  ASSERT_EQ(got->size(), chain.size());
  // The entries come back as raw bytes and are held against the record's own bytes, so a
  // re-encoded entry that merely means the same would not pass.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_TRUE(std::ranges::equal((*got)[i], chain[i].bytes()));
  }

  struct Case {
    std::string name;
    // Damages the file at the path it is given. The loop writes the whole file back before each
    // call, so the cases do not build on one another and their order is free.
    std::function<void(const fs::path&)> spoil;
  };
  const fs::path file = dir.path() / (root.text() + ".log");
  const auto whole = read_bytes(file);
  const std::vector<Case> cases{
      {"missing", [](const fs::path& p) { fs::remove(p); }},
      {"header only",
       [&](const fs::path& p) {
         write_bytes(p, std::span(whole).first(qor_record::logfile::kHeaderSize));
       }},
      {"cut in the header", [&](const fs::path& p) { write_bytes(p, std::span(whole).first(40)); }},
      {"larger than a root log can be",
       [](const fs::path& p) { fs::resize_file(p, rk::kRootLogLimit + 1); }},
      {"another author's log under its name",
       [&](const fs::path& p) {
         fs::copy_file(dir.path() / (TestFamily::id(family.home).text() + ".log"), p,
                       fs::copy_options::overwrite_existing);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file, whole);
    c.spoil(file);
    EXPECT_EQ(rk::root_log_on(dir.path(), fam, root), std::nullopt);
  }
  // Another family's reading of the same file.
  write_bytes(file, whole);
  TestFamily stranger(Options{.root_seed = 0x09});
  EXPECT_EQ(rk::root_log_on(dir.path(), stranger.identity(root).family, root), std::nullopt);
}

TEST(WipeFiles, ZerosReachEveryLinkAndAGoneFileDoesNotStopTheNext) {
  const qor_testkit::TempDir dir("qor-wipe");
  const fs::path first = dir.path() / "recovery-pending.key.lost-1";
  const fs::path second = dir.path() / "recovery-pending.key.lost-2";
  const fs::path gone = dir.path() / "recovery-pending.key.lost-0";
  const fs::path link = dir.path() / "second-name";
  write_bytes(first, std::vector<std::uint8_t>(70'000, 0xAB));
  write_bytes(second, std::vector<std::uint8_t>{1, 2, 3});
  // Keeps the first file's data reachable after its own name is removed, so the test can read what
  // the wipe left on it.
  fs::create_hard_link(first, link);
  write_bytes(dir.path() / "recovery-pending.key", std::vector<std::uint8_t>{9});
  // Neither name may be listed: the one above is the live pending item, and this one lacks the
  // dash and number that the set-aside copies carry.
  write_bytes(dir.path() / "recovery-pending.key.lost", std::vector<std::uint8_t>{9});

  EXPECT_EQ(rk::set_aside_files(dir.path()), (std::vector<fs::path>{first, second}));
  EXPECT_TRUE(rk::set_aside_files(dir.path() / "none").empty());

  auto& log = qor_testkit::LogCapture::get();
  log.clear();
  // The missing file stands first, so the two real ones are wiped only if the run goes on after a
  // failure. The empty path is passed over silently, which is why one warning is expected and not
  // two.
  rk::wipe_files_now({gone, fs::path(), first, second});
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  // All 70,000 bytes are still there and zero: the content was overwritten in place. Cutting the
  // file to nothing or just unlinking it would show a different result here.
  EXPECT_EQ(read_bytes(link), std::vector<std::uint8_t>(70'000, 0));
  const auto warned =
      log.with_message("a set-aside copy of the old recovery words could not be wiped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, qor_applog::Level::Warn);
  EXPECT_EQ(warned[0].fields.at("file"), "recovery-pending.key.lost-0");
}

}  // namespace
