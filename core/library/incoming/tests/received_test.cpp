/*
 * Drives the list of received files through a real JSON-lines file in a temporary folder, then
 * checks both the bytes on disk and the records read back. A list opens with a header naming the
 * family; a sender line gives a phone and person pair a number w, and later record lines carry
 * that number in place of the pair. So a writer has to know which numbers the file declares, even
 * after another handle, a failed write or a removal has changed it. Other tests cover damaged
 * lines, lookups, lists set aside or left alone, and reading from the end.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "helpers.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/incoming/received_log.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_library::incoming;
using qor_incoming_test::device;
using qor_incoming_test::person;
using qor_testkit::read_file;
using qor_testkit::write_file;

const std::string kFamily = "fourfamilyfourfamilyfourfa";

// Splits at line feeds without keeping them. A final line feed adds no empty entry, so "a\nb\n"
// gives two lines, while an empty line in the middle is kept. The line counts in the tests rest on
// this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    // With no line feed left, nl is npos and the length is far too large; substr cuts it to the
    // end of the text.
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// The members depend on their order: path is built from dir, and log from path. Each test gets its
// own fixture, so it starts with no list on disk.
class ReceivedTest : public ::testing::Test {
 protected:
  qor_testkit::TempDir dir{"qor-received"};
  fs::path path = dir.path() / "received.jsonl";
  ReceivedLog log{path, kFamily, qor_files::OwnChanges::make(qor_clock::SystemClock::shared())};

  // Hash and size both come from content, and the stored time is fixed. That is why a record with
  // the one-letter content "a" appears in the file as "s":1 and "t":1700000000000.
  static Record rec(std::string p, std::string content, std::optional<DeviceId> phone = {},
                    std::optional<PersonId> who = {}, std::uint8_t k = kFromPhone) {
    return Record{std::move(p),
                  qor_record::crypto::blake3_256(content),
                  content.size(),
                  1700000000000,
                  phone,
                  who,
                  k};
  }
  std::vector<Record> loaded() {
    auto s = log.snapshot();
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A failed snapshot
    // marks the test as failed and goes on with an empty vector.
    EXPECT_TRUE(s);
    return s ? s->records() : std::vector<Record>{};
  }
};

TEST_F(ReceivedTest, FirstAppendWritesHeaderSenderAndRecordThenOnlyWhatIsNew) {
  const auto phone = device(1);
  const Record a = rec("Anna/Phone/2024/01/a.jpg", "a", phone, person(2));
  ASSERT_TRUE(log.append(std::span(&a, 1)));
  // Reading the flag also clears it, so the second call gives false until a new list is started.
  EXPECT_TRUE(log.take_started_new());
  EXPECT_FALSE(log.take_started_new());
  const std::string h = a.hash.text();
  EXPECT_EQ(lines_of(read_file(path)),
            (std::vector<std::string>{R"({"v":1,"list":"received","family":")" + kFamily + R"("})",
                                      R"({"w":0,"phone":")" + phone.text() + R"(","person":")" +
                                          person(2).text() + R"("})",
                                      R"({"w":0,"p":"Anna/Phone/2024/01/a.jpg","h":")" + h +
                                          R"(","s":1,"t":1700000000000,"k":1})"}));

  const Record b = rec("b.jpg", "b", phone, person(2));  // same pair
  const Record c = rec("c.jpg", "c", phone, person(3));  // another person, same phone
  const Record d = rec("d.jpg", "d", {}, {}, kTakenIn);  // neither
  // Four lines join the three already there: b reuses sender 0, c needs a declaration of sender 1
  // before it, and d has neither phone nor person and so carries no w.
  ASSERT_TRUE(log.append(std::vector{b, c, d}));
  EXPECT_FALSE(log.take_started_new());
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[3].starts_with(R"({"w":0,"p":"b.jpg")"));
  EXPECT_EQ(lines[4],
            R"({"w":1,"phone":")" + phone.text() + R"(","person":")" + person(3).text() + R"("})");
  EXPECT_TRUE(lines[5].starts_with(R"({"w":1,"p":"c.jpg")"));
  EXPECT_TRUE(lines[6].starts_with(R"({"p":"d.jpg")"));
  EXPECT_EQ(loaded(), (std::vector{a, b, c, d}));

  // Every line is JSON to an independent reader.
  EXPECT_EQ(qor_incoming_test::shell("jq -c . < '" + path.string() + "' | wc -l"), "7");
  // jq keeps the order of the keys and drops needless spaces, so equal output also shows that the
  // log writes compact JSON. The last line feed is cut off for the comparison.
  const std::string text = read_file(path);
  EXPECT_EQ(qor_incoming_test::shell("jq -c . < '" + path.string() + "'"),
            text.substr(0, text.size() - 1));
}

TEST_F(ReceivedTest, AnotherHandleLearnsSendersFromTheFile) {
  const Record a = rec("a.jpg", "a", device(1), person(2));
  ASSERT_TRUE(log.append(std::span(&a, 1)));
  // This handle has written nothing itself, so it can know sender 0 only from the file. If it did
  // not look there, it would declare the pair again and the file would have more than six lines.
  ReceivedLog again(path, kFamily, qor_files::OwnChanges::make(qor_clock::SystemClock::shared()));
  const Record b = rec("b.jpg", "b", device(1), person(2));
  const Record c = rec("c.jpg", "c", device(1));
  ASSERT_TRUE(again.append(std::vector{b, c}));
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[3].starts_with(R"({"w":0,"p":"b.jpg")"));
  // A phone without a person is a pair of its own: it gets a new number, and its line leaves the
  // person key out.
  EXPECT_EQ(lines[4], R"({"w":1,"phone":")" + device(1).text() + R"("})");
  // Read through the first handle, which has to see the lines the second one wrote.
  EXPECT_EQ(loaded(), (std::vector{a, b, c}));
}

// A damaged list may use up the sender numbers: the last one is declared
// again for each pair so that no record names the wrong pair.
TEST_F(ReceivedTest, SenderNumbersUsedUpNeverMisattributeARecord) {
  // 4294967295 is the largest 32-bit number, so there is no higher one left to hand out.
  write_file(path, R"({"v":1,"list":"received","family":")" + kFamily + "\"}\n" +
                       R"({"w":4294967295,"phone":")" + device(1).text() + "\"}\n");
  // The phones go 2, 1, 2, so the same number changes its meaning between records. A record
  // belongs to the nearest declaration above it; a reader that kept just the last meaning would
  // give b to device 2.
  const Record a = rec("a.jpg", "a", device(2));
  const Record b = rec("b.jpg", "b", device(1));
  const Record c = rec("c.jpg", "c", device(2));
  ASSERT_TRUE(log.append(std::vector{a, b, c}));
  EXPECT_EQ(loaded(), (std::vector{a, b, c}));
}

TEST_F(ReceivedTest, AMissingFinalLineFeedIsAddedFirst) {
  const Record a = rec("a.jpg", "a");
  ASSERT_TRUE(log.append(std::span(&a, 1)));
  std::string text = read_file(path);
  text.pop_back();
  write_file(path, text);
  // A fresh handle meets the cut-off file with no memory of the earlier write. Without the added
  // line feed, b would run on from a's line and neither record could be read.
  ReceivedLog fresh(path, kFamily, qor_files::OwnChanges::make(qor_clock::SystemClock::shared()));
  const Record b = rec("b.jpg", "b");
  ASSERT_TRUE(fresh.append(std::span(&b, 1)));
  EXPECT_EQ(read_file(path), text + "\n" + R"({"p":"b.jpg","h":")" + b.hash.text() +
                                 R"(","s":1,"t":1700000000000,"k":1})"
                                 "\n");
}

TEST_F(ReceivedTest, ParseCountsDamagedLinesAndReadsTheRest) {
  // 64 hex digits, the full length of a hash; the short.jpg line drops one of them to be damaged.
  const std::string h = std::string(64, 'a');
  const std::string text =
      R"({"v":1,"list":"received","family":")" + kFamily + "\"}\r\n" +
      "\n \t\r\n" +                                          // blank: not counted
      R"({"p":"no-k.jpg","h":")" + h + "\"}\n" +             // k 1, s 0, t 0
      R"({"p":"short.jpg","h":")" + h.substr(1) + "\"}\n" +  // 63 digits: bad
      R"({"p":"dup.jpg","p":"x.jpg","h":")" + h + "\"}\n" +  // a key twice: bad
      R"({"p":"big.jpg","h":")" + h + R"(","s":18446744073709551616})" +
      "\n" +                                                    // past 64 bits: bad
      R"({"p":"neg.jpg","h":")" + h + R"(","k":256})" + "\n" +  // k past 8 bits: bad
      R"({"w":4294967296,"phone":"x"})" + "\n" +                // w past 32 bits: bad
      "not json\n" + R"({"other":1})" + "\n" +                  // no kind of line: bad
      R"({"w":0,"phone":"not a device"})" + "\n" +              // good; the phone reads as none
      R"({"w":0,"p":"sender.jpg","h":")" + h + R"(","t":-5})" + "\n" +
      R"({"w":9,"p":"unknown-w.jpg","h":")" + h + "\"}\n" +
      R"([null,null,null,null,null,null,"arr.jpg",")" + h +
      R"(",3,4,2])";  // the array form; no final \n
  // The six good lines are the header, one sender and four records. The seven bad ones are short,
  // dup, big, neg, the w past 32 bits, "not json" and "other". The blank line is in neither count.
  const Parsed p = parse(text, true);
  EXPECT_EQ(p.version, 1u);
  EXPECT_TRUE(p.header_first);
  EXPECT_EQ(p.bad, 7u);
  EXPECT_EQ(p.good, 6u);
  EXPECT_TRUE(p.lacks_final_newline);
  ASSERT_EQ(p.records.size(), 4u);
  EXPECT_EQ(p.records[0].path, "no-k.jpg");
  EXPECT_EQ(p.records[0].k, 1);
  EXPECT_EQ(p.records[0].size, 0u);
  EXPECT_EQ(p.records[1].stored_ms, -5);
  // sender.jpg names w 0, whose phone could not be read, and the next record names w 9, which no
  // line declares. Both records are kept, without a phone, and are not counted as damaged.
  EXPECT_FALSE(p.records[1].phone);
  EXPECT_FALSE(p.records[2].phone);
  EXPECT_EQ(p.records[3].path, "arr.jpg");
  // The array form gives its values by position: six nulls, the path, the hash, then three
  // numbers, the last of which reads back as k.
  EXPECT_EQ(p.records[3].k, 2);

  // A quick parse takes record lines without a sender unread, damaged or not.
  const Parsed quick = parse(text, false);
  // Five object lines with a path and no w are passed over: no-k, short, dup, big and neg. That
  // takes one from the four records and four from the seven bad lines. The array line has no
  // sender either, yet it is read.
  EXPECT_EQ(quick.records.size(), 3u);
  EXPECT_EQ(quick.bad, 3u);
  EXPECT_EQ(quick.senders.size(), 1u);
}

TEST_F(ReceivedTest, ADecomposedPathReadsBackComposed) {
  // Each \xCC\x81 is a combining acute accent after a plain e; read back, the two become the
  // single letter \xC3\xA9. When editing, note that a hex escape swallows hex digits that follow
  // it, so the next letter must not be a to f.
  const Record a = rec("Ame\xCC\x81lie/e\xCC\x81te\xCC\x81.jpg", "a");
  ASSERT_TRUE(log.append(std::span(&a, 1)));
  auto back = loaded();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].path, "Am\xC3\xA9lie/\xC3\xA9t\xC3\xA9.jpg");
}

TEST_F(ReceivedTest, LookupsByPathAndHash) {
  const Record first = rec("x/IMG.jpg", "one", device(1), {}, kFromPhone);
  const Record later = rec("x/img.JPG", "two", device(1), {}, kFromPhone);  // same name key
  const Record unknown =
      rec("x/IMG.jpg", "three", {}, {}, kUnknownOrigin);  // never hides a known one
  // Has the same content as first, and so the same hash. The empty answer for that hash below
  // therefore needs both paths to have moved on: x/img.jpg to later and y.jpg to y2.
  const Record y5 = rec("y.jpg", "one", {}, {}, kUnknownOrigin);
  const Record y2 = rec("y.jpg", "four", {}, {}, kFromComputer);  // does hide an unknown one
  ASSERT_TRUE(log.append(std::vector{first, later, unknown, y5, y2}));
  auto s = log.snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state(), State::Found);
  // Asked for in capitals that neither record uses: the lookup ignores case, and the later of the
  // two known records wins.
  ASSERT_NE(s->on_path("X/IMG.JPG"), nullptr);
  EXPECT_EQ(*s->on_path("X/IMG.JPG"), later);
  EXPECT_TRUE(s->with_hash(first.hash).empty());  // the path no longer holds it
  ASSERT_EQ(s->with_hash(later.hash).size(), 1u);
  // A record that did not take over its path is not found by its hash either.
  EXPECT_TRUE(s->with_hash(unknown.hash).empty());
  EXPECT_EQ(*s->on_path("y.jpg"), y2);
  EXPECT_EQ(s->on_path("nothing.jpg"), nullptr);

  // A line of unknown origin never hides one of known origin, in either
  // order of kinds 1 and 5; kind 2 does hide kind 1.
  const Record k1 = rec("z.jpg", "k1", {}, {}, kFromPhone);
  const Record k5 = rec("z.jpg", "k5", {}, {}, kUnknownOrigin);
  const Record k2 = rec("z.jpg", "k2", {}, {}, kFromComputer);
  // Built straight from records, without a file. The map is keyed by the name key, which for
  // "z.jpg" is the same text; at() throws if the key is missing.
  EXPECT_EQ(Maps::of({k1, k5}).by_path.at("z.jpg"), k1);
  EXPECT_EQ(Maps::of({k1, k5, k2}).by_path.at("z.jpg"), k2);
}

TEST_F(ReceivedTest, AppendMissingSkipsPairsAlreadyThere) {
  const Record a = rec("a.jpg", "a", device(1));
  ASSERT_TRUE(log.append(std::span(&a, 1)));
  const std::string before = read_file(path);
  EXPECT_EQ(log.append_missing(std::span(&a, 1)), 0u);
  EXPECT_EQ(read_file(path), before);
  // The same path with other content is not the same pair, so it counts as missing and is
  // appended, while a is skipped. The result is the number of records that were missing.
  Record changed = rec("a.jpg", "new content", device(1));
  EXPECT_EQ(log.append_missing(std::vector{a, changed}), 1u);
  EXPECT_EQ(loaded(), (std::vector{a, changed}));
}

TEST_F(ReceivedTest, ANewerListIsReadButNeverWritten) {
  // The final line feed is left out on purpose: even an append that did no more than complete the
  // last line would change the text and be noticed.
  const std::string text =
      R"({"v":2,"list":"received","family":")" + kFamily + "\"}";  // no final \n
  write_file(path, text);
  auto opened = log.open_and_load(5);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->state(), State::Newer);
  const Record a = rec("a.jpg", "a");
  // Success here does not mean that something was written. append reports no error and
  // append_missing counts one record, yet the file keeps its bytes.
  ASSERT_TRUE(log.append(std::span(&a, 1)));
  EXPECT_EQ(log.append_missing(std::span(&a, 1)), 1u);
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(log.snapshot()->state(), State::Newer);
}

TEST_F(ReceivedTest, UntrustedListsAreSetAsideNeverReplacingOne) {
  auto& caught = qor_incoming_test::CaughtLog::get();
  struct Case {
    const char* name;
    std::string text;
    bool trusted;
    // Whether the list belongs to another family, which the warning has to report as "true" or
    // "false".
    bool foreign;
  };
  const std::string header = R"({"v":1,"list":"received","family":")" + kFamily + "\"}\n";
  const std::string record = R"({"p":"a.jpg","h":")" + std::string(64, 'b') + "\"}\n";
  const Case cases[] = {
      {"empty", "", true, false},
      {"ours", header + record, true, false},
      {"blank line first", "\n" + header + record, true, false},
      {"no family",
       R"({"v":1})"
       "\n" +
           record,
       true, false},
      {"another family",
       R"({"v":1,"family":"fother"})"
       "\n" +
           record,
       false, true},
      {"no header first", record + header, false, false},
      {"no good line", "garbage\n\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder between cases; otherwise received.jsonl.old-43 from the case before would
    // still hold the name that this case needs.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    write_file(path, c.text);
    // Takes the name that a list set aside at time 42 would get, so that the first try has to
    // fail.
    write_file(dir.path() / "received.jsonl.old-42", "an earlier one");
    caught.take();
    auto s = log.open_and_load(42);
    if (c.trusted) {
      ASSERT_TRUE(s);
      EXPECT_EQ(read_file(path), c.text);
      continue;
    }
    // The name for the time is taken: nothing is replaced.
    ASSERT_FALSE(s);
    EXPECT_EQ(read_file(dir.path() / "received.jsonl.old-42"), "an earlier one");
    // At time 43 the name is free: the list is moved there with its content unchanged, and opening
    // succeeds with nothing at the path.
    s = log.open_and_load(43);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state(), State::Missing);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(dir.path() / "received.jsonl.old-43"), c.text);
    bool warned = false;
    for (const auto& e : caught.take()) {
      if (e.message.find("set aside") == std::string::npos) continue;
      warned = true;
      // Reads the first field by position, so a field logged ahead of it would break this check.
      EXPECT_EQ(e.fields.at(0).second, c.foreign ? "true" : "false");
    }
    EXPECT_TRUE(warned);
    // Clears the flag first, so that the true below can come only from this append.
    log.take_started_new();
    const Record a = rec("a.jpg", "a");
    ASSERT_TRUE(log.append(std::span(&a, 1)));
    EXPECT_TRUE(log.take_started_new());
    EXPECT_TRUE(read_file(path).starts_with(header));
  }
}

TEST_F(ReceivedTest, TrustByHeader) {
  const std::string header = R"({"v":1,"list":"received","family":")" + kFamily + "\"}\n";
  struct Case {
    const char* name;
    std::string text;
    bool trusted;
  };
  // Stricter than open_and_load, which accepts an empty list or a leading blank line and reads
  // version 2 as newer. What follows the header does not count: "anything" is no valid line, yet
  // that list is trusted.
  const Case cases[] = {
      {"ours", header + "anything\n", true},
      {"blank line first", "\n" + header, false},
      {"no line feed in 4 KiB", header.substr(0, header.size() - 1) + std::string(5000, ' ') + "\n",
       false},
      {"another family",
       R"({"v":1,"family":"fother"})"
       "\n",
       false},
      {"version 2", R"({"v":2,"family":")" + kFamily + "\"}\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    // Two answers in one: whether the header could be checked at all, and whether it is trusted. A
    // list that is not there gives false without an error; a folder in its place gives an error.
    auto t = log.trust_by_header();
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(*t, c.trusted) << c.name;
  }
  fs::remove(path);
  EXPECT_EQ(log.trust_by_header(), false);
  fs::create_directories(path);  // a folder in the list's place
  EXPECT_EQ(log.trust_by_header().error().code(), "io_error");
  EXPECT_FALSE(log.open_and_load(1));
  const Record a = rec("a.jpg", "a");
  auto appended = log.append(std::span(&a, 1));
  ASSERT_FALSE(appended);
  // Three calls on the folder have failed by now, yet the count is 1: a failure is counted when
  // its error is handed to note_failure.
  log.note_failure(appended.error());
  EXPECT_EQ(log.failures(), 1u);
}

TEST_F(ReceivedTest, AListRemovedBehindTheWritersBackStartsAnew) {
  const Record a = rec("a.jpg", "a", device(1));
  ASSERT_TRUE(log.append(std::span(&a, 1)));
  log.take_started_new();
  fs::remove(path);
  // Same phone as before, so a writer relying on memory would write "w":0 into a file with no
  // header and no declaration of that number.
  const Record b = rec("b.jpg", "b", device(1));
  ASSERT_TRUE(log.append(std::span(&b, 1)));
  EXPECT_TRUE(log.take_started_new());
  EXPECT_EQ(loaded(), std::vector{b});
  EXPECT_EQ(lines_of(read_file(path)).size(), 3u);  // header and sender again
}

// The file size limit makes the write stop part-way, as a full disk would.
TEST_F(ReceivedTest, AFailedWriteLeavesTheOldSizeAndTheNextAppendRelearns) {
  const Record a = rec("a.jpg", "a", device(1));
  ASSERT_TRUE(log.append(std::span(&a, 1)));
  const std::string before = read_file(path);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with an error instead.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Leaves room for ten more bytes, fewer than the next lines need. Only the soft limit is
  // lowered, since a process without privileges cannot raise its hard limit again.
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Record b = rec("b.jpg", "b", device(2));
  // The result is checked after the limit and the handler are restored. Both apply to the whole
  // process, and a failed ASSERT would return with them still in force.
  auto failed = log.append(std::span(&b, 1));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "io_error");
  EXPECT_NE(failed.error().debug().find("append to"), std::string::npos);
  // The bytes that did fit are gone again, so no half line is left for the next append to run
  // into.
  EXPECT_EQ(read_file(path), before);

  // Someone else adds a sender meanwhile: the next append must learn it.
  ReceivedLog other(path, kFamily, qor_files::OwnChanges::make(qor_clock::SystemClock::shared()));
  ASSERT_TRUE(other.append(std::span(&b, 1)));
  const Record c = rec("c.jpg", "c", device(2));
  ASSERT_TRUE(log.append(std::span(&c, 1)));
  auto lines = lines_of(read_file(path));
  // Header, sender 0, a, sender 1, b and c. A writer that knew just its own sender 0 would declare
  // device 2 once more and make seven.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[5].starts_with(R"({"w":1,"p":"c.jpg")"));
  EXPECT_EQ(loaded(), (std::vector{a, b, c}));
}

}  // namespace

namespace {

// The last records come from the list's end alone: a long list (whose end is
// read from the middle of a line) and a short one, read whole, give the same.
TEST_F(ReceivedTest, TheLastRecordsAreReadFromTheEndOfTheList) {
  // A list that does not exist yet gives no records and no error.
  EXPECT_EQ(log.last_records(5).value(), std::vector<Record>{});
  std::vector<Record> all;
  for (int i = 0; i < 3000; ++i) {
    all.push_back(rec("Ada/Pixel/IMG_" + std::to_string(100000 + i) + "_with_a_long_name.jpg",
                      "photo " + std::to_string(i), device(1), person(1)));
  }
  ASSERT_TRUE(log.append(std::span(all).first(3)).has_value());
  EXPECT_EQ(log.last_records(5).value(), std::vector<Record>(all.begin(), all.begin() + 3));
  ASSERT_TRUE(log.append(std::span(all).subspan(3)).has_value());
  // Makes sure the list is long enough for the case. A line takes about 157 bytes, so 3000 of them
  // come to roughly 470,000, above the 262,144 asked for.
  ASSERT_GT(fs::file_size(path), 256u * 1024u);

  const auto last = log.last_records(4).value();
  ASSERT_EQ(last.size(), 4u);
  // The newest records come back oldest first. Phone and person are not compared here; the one
  // line that declares them stands near the top of the list.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(last[i].path, all[all.size() - 4 + i].path);
    EXPECT_EQ(last[i].hash, all[all.size() - 4 + i].hash);
    EXPECT_EQ(last[i].size, all[all.size() - 4 + i].size);
  }
  // More than the end holds gives what the end holds, each record whole.
  const auto many = log.last_records(100000).value();
  EXPECT_GT(many.size(), 100u);
  EXPECT_LT(many.size(), all.size());
  EXPECT_EQ(many.back().path, all.back().path);
  // A line cut by the start of the read must be dropped and not returned with part of its path.
  for (const auto& r : many) EXPECT_TRUE(r.path.starts_with("Ada/Pixel/IMG_")) << r.path;
}

}  // namespace
