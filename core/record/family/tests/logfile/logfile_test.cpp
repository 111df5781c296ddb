// Author and branch log files: the header, the frames and where a scan stops.

#include <limits>

#include <gtest/gtest.h>

#include "../support/signed_entries.hpp"
#include "qor/record/formats/logfile.hpp"

namespace qor_record::logfile {
namespace {

using entry::Check;
using entry::Entry;
using testing::TestSigner;

using Bytes = std::vector<std::uint8_t>;

// Each test gets a fresh signer, family and three-entry chain. The usual round trip is file() to
// build bytes and scan_author() to read them back against the same family and author, so a test
// that expects a refusal changes just one of these or the bytes between.
class LogFileTest : public ::testing::Test {
 protected:
  // Must stay declared before chain: members are initialised in declaration order, and chain is
  // signed with author.
  TestSigner author{0x21};
  ids::FamilyId family = testing::test_family();
  std::vector<Entry> chain = testing::make_chain(author, 3);

  // The defaults describe an author log, which starts at seq 1 with prev left as LogHeader sets
  // it. Passing other values gives a branch header, or an author header the scan must refuse.
  LogHeader header(std::uint64_t first_seq = 1,
                   std::optional<ids::Hash32> prev = std::nullopt) const {
    LogHeader h;
    h.family = family;
    h.author = author.id();
    h.first_seq = first_seq;
    if (prev) h.prev = *prev;
    return h;
  }
  // The header is the default one whatever the entries are, and encoding does not check that the
  // two fit. That lets tests write chains that only the scan rejects.
  Bytes file(std::span<const Entry> entries) const { return encode_file(header(), entries); }
  // The last argument of scan() says whether the log is a branch log; false applies the stricter
  // author log rules on first seq and prev.
  std::expected<ScannedLog, HeaderRefusal> scan_author(const Bytes& b) const {
    return scan(b, family, author.id(), false);
  }
  // Takes its input by value, so one valid prefix can be reused for many damaged tails.
  static Bytes plus(Bytes b, std::initializer_list<std::uint8_t> more) {
    b.insert(b.end(), more);
    return b;
  }
};

TEST_F(LogFileTest, HeaderLayout) {
  // The zero hash only makes the optional non-empty; the fill on the next line sets the bytes, so
  // both ends of prev can be recognised at offsets 68 and 99.
  LogHeader h = header(7, ids::Hash32{});
  h.prev.bytes.fill(0xEE);
  const auto bytes = h.encode();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12),
            (Bytes{0x89, 'Q', 'O', 'R', 'L', 'G', 0x0D, 0x0A, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_TRUE(std::equal(family.bytes.begin(), family.bytes.end(), bytes.begin() + 12));
  EXPECT_TRUE(std::equal(h.author.bytes.begin(), h.author.bytes.end(), bytes.begin() + 28));
  // first_seq is eight bytes, most significant first: 7 is stored as seven zeros and then 7.
  EXPECT_EQ(Bytes(bytes.begin() + 60, bytes.begin() + 68), (Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(bytes[68], 0xEE);
  EXPECT_EQ(bytes[99], 0xEE);
}

TEST_F(LogFileTest, ScanOfEncodeGivesTheChainBack) {
  const Bytes b = file(chain);
  // The header takes 100 bytes, and each entry is preceded by a 4-byte length, hence 3 * 4 for
  // three entries.
  EXPECT_EQ(b.size(), 100 + 3 * 4 + chain[0].bytes().size() + chain[1].bytes().size() +
                          chain[2].bytes().size());
  auto log = scan_author(b);
  ASSERT_TRUE(log.has_value()) << log.error().message();
  EXPECT_EQ(log->end, ScanEnd::clean);
  ASSERT_EQ(log->entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(log->entries[i].hash(), chain[i].hash());
  // good_len counts from the start of the file, header included, to the end of the last accepted
  // frame. With no entries it is therefore 100, not 0.
  EXPECT_EQ(log->good_len, b.size());
  EXPECT_EQ(log->next_seq, 4u);
  EXPECT_EQ(log->header, header());
}

TEST_F(LogFileTest, HeaderOnly) {
  auto log = scan_author(file({}));
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->end, ScanEnd::clean);
  EXPECT_TRUE(log->entries.empty());
  EXPECT_EQ(log->good_len, 100u);
  EXPECT_EQ(log->next_seq, 1u);
}

TEST_F(LogFileTest, WhereTheFramesStop) {
  const Bytes two = file(std::span(chain).first(2));
  const std::uint64_t two_len = two.size();
  // Fifteen bytes follow the two good frames: a zero length, ten more zeros, then a 1. The final
  // non-zero byte is what separates this bad frame from a zero-filled tail.
  Bytes zero_len = plus(two, {0, 0, 0, 0});
  zero_len.insert(zero_len.end(), 10, 0);
  zero_len.push_back(1);
  struct Case {
    const char* name;
    Bytes bytes;
    ScanEnd end;
    std::size_t entries;
    std::uint64_t tail;
  };
  // A tail counts as torn when it is cut short or is zero up to the end of the file, and tail_len
  // then covers the length bytes too: a length of 5 with three bytes present gives 4 + 3 = 7.
  // Length 65537 is a bad frame although only one byte follows it, so the size limit is judged
  // before the check for running past the end.
  const std::vector<Case> cases = {
      {"37 zero bytes",
       [&] {
         Bytes b = two;
         b.insert(b.end(), 37, 0);
         return b;
       }(),
       ScanEnd::torn_tail, 2, 37},
      {"a frame running past the end", plus(two, {0, 0, 0, 5, 1, 2, 3}), ScanEnd::torn_tail, 2, 7},
      {"three bytes of a length", plus(two, {0, 0, 1}), ScanEnd::torn_tail, 2, 3},
      {"a length, then its frame all zeros", plus(two, {0, 0, 0, 4, 0, 0, 0, 0}),
       ScanEnd::torn_tail, 2, 8},
      {"a zeroed frame, then zeros", plus(two, {0, 0, 0, 2, 0, 0, 0, 0, 0}), ScanEnd::torn_tail, 2,
       9},
      {"a zeroed frame with bytes after it", plus(two, {0, 0, 0, 2, 0, 0, 0xA0}),
       ScanEnd::bad_entry, 2, 0},
      {"length 0, then a non-zero byte", zero_len, ScanEnd::bad_frame, 2, 0},
      {"length 65537", plus(two, {0, 1, 0, 1, 0xA0}), ScanEnd::bad_frame, 2, 0},
      {"a frame that is no entry", plus(two, {0, 0, 0, 1, 0xA0}), ScanEnd::bad_entry, 2, 0},
      {"a newer entry", plus(two, {0, 0, 0, 3, 0xA9, 0x00, 0x02}), ScanEnd::newer_entry, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = scan_author(c.bytes);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->end, c.end);
    EXPECT_EQ(log->entries.size(), c.entries);
    // Whatever follows, good_len stays at the end of the second frame, and next_seq stays at 3.
    EXPECT_EQ(log->good_len, two_len);
    EXPECT_EQ(log->tail_len, c.tail);
    EXPECT_EQ(log->next_seq, 3u);
  }
  EXPECT_EQ(scan_author(plus(two, {0, 0, 0, 1, 0xA0}))->failed, Check::S2);
}

TEST_F(LogFileTest, NamesTheFailedCheck) {
  TestSigner stranger(0x22);
  const Entry& first = chain[0];
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    Check check;
    std::size_t good;
  };
  std::vector<Case> cases;
  cases.push_back({"another family",
                   {testing::make_entry(author, nullptr, {testing::kWall, 0}, {}, 12,
                                        testing::test_family(0x99))},
                   Check::S4,
                   0});
  cases.push_back({"another author", {testing::make_chain(stranger, 1)[0]}, Check::S5, 0});
  // chain[1] also has a prev that does not fit the start of the log, yet S6 is expected: seq is
  // judged before prev. The repeated entry below likewise has seq 1 where 2 is due.
  cases.push_back({"seq 2 first", {chain[1]}, Check::S6, 0});
  cases.push_back({"a repeated entry", {first, first}, Check::S6, 1});
  {
    // seq 2 naming another entry than the one before it.
    Entry rival =
        testing::make_entry(author, nullptr, {testing::kWall, 9}, qor_cbor::Map{}.with(0, "rival"));
    // The second entry has the right seq and a later clock than first, so only its link to rival
    // is wrong and the failure is S7 rather than S6 or S8.
    cases.push_back({"prev of another entry",
                     {first, testing::make_entry(author, &rival, {testing::kWall + 5, 0})},
                     Check::S7,
                     1});
  }
  cases.push_back(
      {"equal clocks", {first, testing::make_entry(author, &first, first.hlc())}, Check::S8, 1});
  // The wall part is compared first, so a higher second part (9 against 0) does not make up for a
  // wall time one lower.
  cases.push_back({"an earlier clock",
                   {first, testing::make_entry(author, &first, {testing::kWall - 1, 9})},
                   Check::S8,
                   1});
  cases.push_back({"before 2026",
                   {testing::make_entry(author, nullptr, {hlc::kClockFloorMs - 1, 0})},
                   Check::S8,
                   0});
  {
    // A valid entry under a signature of another purpose.
    entry::UnsignedEntry u;
    // This entry is built by hand because the signature must be made for member_cert over the
    // otherwise correct envelope. Decoding still succeeds, since it does not verify the signature,
    // and the scan is left to report S10.
    u.family = family;
    u.author = author.id();
    u.seq = 1;
    u.hlc = {testing::kWall, 0};
    u.type = 12;
    qor_cbor::Map m = u.envelope();
    auto sig = author.sign(crypto::Purpose::member_cert, qor_cbor::Value(m).encode());
    cases.push_back({"bad signature",
                     {*Entry::decode(qor_cbor::Value(m.with(8, *sig)).encode())},
                     Check::S10,
                     0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = scan_author(file(c.entries));
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->end, ScanEnd::bad_entry);
    EXPECT_EQ(log->failed, c.check);
    EXPECT_EQ(log->entries.size(), c.good);
  }
  // The clock floor itself is allowed.
  auto at_floor =
      scan_author(file(std::vector{testing::make_entry(author, nullptr, {hlc::kClockFloorMs, 0})}));
  EXPECT_EQ(at_floor->end, ScanEnd::clean);
}

// Signatures of a long log are checked on several threads; the scan must
// still stop at the first frame that fails, for the reason a reading in
// file order gives, wherever later frames fail too.
TEST_F(LogFileTest, LongLogsStopAtTheFirstFailure) {
  const std::vector<Entry> long_chain = testing::make_chain(author, 600);
  std::vector<Bytes> frames;
  for (const Entry& e : long_chain) frames.emplace_back(e.bytes().begin(), e.bytes().end());
  // Flips one bit in the last byte of a frame, which leaves its length and structure readable, so
  // the scan gets as far as the signature check.
  const auto bad_signature = [&](std::size_t i) { frames[i].back() ^= 0x01; };
  // Writes the file by hand, with a big-endian length before each frame, because malformed and
  // newer frames cannot be held as Entry objects for encode_file.
  const auto build = [&](const std::vector<Bytes>& fs, const Bytes& tail) {
    const auto head = header().encode();
    Bytes b(head.begin(), head.end());
    for (const Bytes& f : fs) {
      const auto n = static_cast<std::uint32_t>(f.size());
      b.insert(b.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
      b.insert(b.end(), f.begin(), f.end());
    }
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Built before the cases damage frames, so the last check of the test scans an intact log.
  const Bytes good_frames = build(frames, {});
  const auto good_len_before = [&](std::size_t i) {
    return build(std::vector(frames.begin(), frames.begin() + i), {}).size();
  };

  struct Case {
    const char* name;
    std::vector<std::size_t> bad_signatures;
    std::optional<std::size_t> malformed_at;
    std::optional<std::size_t> newer_at;
    Bytes tail;
    ScanEnd end;
    std::optional<Check> failed;
    std::size_t good;
  };
  // The earliest damaged frame decides both the reason and the count. With bad signatures at 500
  // and 130, entries 0 to 129 are kept, giving 130. With a malformed frame at 300 and a bad
  // signature at 500, the result is S2 after 300 entries, even if the later signature is checked
  // as well.
  const std::vector<Case> cases = {
      {"all good, then a torn tail", {}, {}, {}, {0, 0, 1}, ScanEnd::torn_tail, {}, 600},
      {"one bad signature", {450}, {}, {}, {}, ScanEnd::bad_entry, Check::S10, 450},
      {"the last signature bad", {599}, {}, {}, {}, ScanEnd::bad_entry, Check::S10, 599},
      {"two bad signatures", {500, 130}, {}, {}, {}, ScanEnd::bad_entry, Check::S10, 130},
      {"a bad signature before a malformed frame",
       {100},
       520,
       {},
       {0, 0, 1},
       ScanEnd::bad_entry,
       Check::S10,
       100},
      {"a malformed frame before a bad signature",
       {500},
       300,
       {},
       {},
       ScanEnd::bad_entry,
       Check::S2,
       300},
      {"a bad signature before a newer entry",
       {100},
       {},
       200,
       {},
       ScanEnd::bad_entry,
       Check::S10,
       100},
      {"a newer entry before a bad signature", {400}, {}, 200, {}, ScanEnd::newer_entry, {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambdas work on the shared frames, so each case must put them back. Otherwise the bad
    // signature at 450 would remain, and the next case would stop there instead of at 599.
    const std::vector<Bytes> kept = frames;
    for (std::size_t i : c.bad_signatures) bad_signature(i);
    if (c.malformed_at) frames[*c.malformed_at] = {0xA0};
    if (c.newer_at) frames[*c.newer_at] = {0xA9, 0x00, 0x02};
    const Bytes b = build(frames, c.tail);
    // Can be measured on the damaged frames because those before c.good are untouched in every
    // case.
    const std::size_t good_len = good_len_before(c.good);
    frames = kept;

    auto log = scan_author(b);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->end, c.end);
    EXPECT_EQ(log->failed, c.failed);
    ASSERT_EQ(log->entries.size(), c.good);
    for (std::size_t i = 0; i < c.good; ++i)
      ASSERT_EQ(log->entries[i].hash(), long_chain[i].hash()) << i;
    EXPECT_EQ(log->good_len, good_len);
    EXPECT_EQ(log->next_seq, c.good + 1);
    // The tail is counted only if the scan reaches it: the case with a bad signature at 100 also
    // ends in three stray bytes, but expects 0.
    EXPECT_EQ(log->tail_len, c.end == ScanEnd::torn_tail ? c.tail.size() : 0);
  }
  EXPECT_EQ(scan_author(good_frames)->end, ScanEnd::clean);
}

TEST_F(LogFileTest, RefusesHeaders) {
  const Bytes good = file({});
  const auto with_byte = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    bool branch;
    int number;
  };
  // Each number names the header rule that failed, with 0 for fewer than 100 bytes. The changed
  // offsets fall in the magic (3), version (9), family (12), author (28) and prev (99). The family
  // case needs a test family whose first byte is not 0, while the XOR in the author case changes
  // the byte whatever it is.
  const std::vector<Case> cases = {
      {"99 bytes", Bytes(good.begin(), good.end() - 1), false, 0},
      {"empty", {}, false, 0},
      {"wrong magic", with_byte(3, 'X'), false, 1},
      {"another family", with_byte(12, 0x00), false, 2},
      {"another author", with_byte(28, author.id().bytes[0] ^ 1), false, 3},
      {"version 2", with_byte(9, 2), false, 4},
      {"first seq 2 in an author log", encode_file(header(2), {}), false, 5},
      {"prev set in an author log", with_byte(99, 1), false, 5},
      {"first seq 0 in a branch log", encode_file(header(0), {}), true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = scan(c.bytes, family, author.id(), c.branch);
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().number(), c.number);
  }
  auto v2 = scan(with_byte(9, 2), family, author.id(), false);
  EXPECT_EQ(v2.error().version(), 2);
  EXPECT_EQ(v2.error().message(), "the log file has format version 2");
  EXPECT_EQ(v2.error().code(), "unknown_version");
  // The reserved field is read and ignored.
  auto reserved = scan_author(with_byte(11, 7));
  ASSERT_TRUE(reserved.has_value());
  EXPECT_EQ(reserved->header.reserved, 7);
  // A branch log starting at seq 1 is not asked for a zero prev.
  EXPECT_TRUE(scan(with_byte(99, 1), family, author.id(), true).has_value());
}

TEST_F(LogFileTest, BranchLogsStartLater) {
  const Bytes b = encode_file(header(2, chain[0].hash()), std::span(chain).subspan(1));
  // The same bytes are refused as an author log and accepted as a branch log, so the caller's flag
  // decides, not the file.
  EXPECT_EQ(scan_author(b).error().number(), 5);
  auto branch = scan(b, family, author.id(), true);
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(branch->end, ScanEnd::clean);
  EXPECT_EQ(branch->entries.size(), 2u);
  EXPECT_EQ(branch->next_seq, 4u);

  // The first entry must carry the header's prev.
  const Bytes wrong_prev = encode_file(header(2, chain[1].hash()), std::span(chain).subspan(1));
  // The header alone looks valid, so the scan succeeds and reports the mismatch on the first
  // entry. Nothing was accepted, so next_seq is still the header's first_seq, 2.
  auto refused = scan(wrong_prev, family, author.id(), true);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->failed, Check::S7);
  EXPECT_TRUE(refused->entries.empty());
  EXPECT_EQ(refused->next_seq, 2u);
}

// No seq follows the largest one: a second entry after it cannot be the
// next, even though the expected seq saturates there.
TEST_F(LogFileTest, NothingFollowsTheLargestSeq) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  const ids::Hash32 before{std::array<std::uint8_t, 32>{7}};
  // Sets seq and prev directly, since a chain cannot be built up to the largest seq one entry at a
  // time.
  auto signed_at = [&](std::uint64_t seq, const ids::Hash32& prev, std::uint64_t wall) {
    entry::UnsignedEntry u;
    u.family = family;
    u.author = author.id();
    u.seq = seq;
    u.prev = prev;
    u.hlc = {wall, 0};
    u.type = 12;
    return *u.sign(author);
  };
  const Entry last = signed_at(kLast, before, testing::kWall);
  // Its prev and clock are both right for an entry after last, so only the seq rule can stop it.
  // Comparing with the saturated next_seq alone would find kLast equal to kLast and accept it.
  const Entry again = signed_at(kLast, last.hash(), testing::kWall + 1);
  const std::vector<Entry> entries = {last, again};
  auto log = scan(encode_file(header(kLast, before), entries), family, author.id(), true);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->end, ScanEnd::bad_entry);
  EXPECT_EQ(log->failed, Check::S6);
  ASSERT_EQ(log->entries.size(), 1u);
  // next_seq stays at the maximum rather than wrapping round to 0.
  EXPECT_EQ(log->next_seq, kLast);
}

}  // namespace
}  // namespace qor_record::logfile
