// Blob answers over real QUIC: previews with their BLAKE3, originals and
// their ranges checked against the recorded size, relayed originals at
// once, a file shrinking while sent, and the least rate on the test clock.

#include "fetch_fixture.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"

namespace fetch_test {
namespace {

// The same length and seed give the same bytes, so a test's file content is fixed from run to run.
// A shorter result is a prefix of a longer one with the same seed, which is why files that must
// differ pass another seed.
std::string bytes_of(std::size_t n, std::uint32_t seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    // Unsigned arithmetic wraps at 32 bits by definition, and the generator relies on it.
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly: with an odd
    // factor and an odd addend the lowest bit just alternates.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class BlobTest : public FetchTest {
 protected:
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = tmp.path() / name;
    qor_testkit::write_file(p, bytes);
    return p;
  }
  // A preview of kind 2 and an original of kind 3 for hash_n(n).
  void preview(std::uint8_t n, const fs::path& p) {
    // The key is the pair of photo hash and kind, so one photo can have a preview and an original
    // side by side. hash_n(n) is only a key here; the file's bytes need not hash to it. No
    // recorded size is given for a preview.
    source->blobs[{hash_n(n), 2}] = BlobFile{p, std::string("image/jpeg"), std::nullopt};
  }
  // The recorded size is passed apart from the file so that a test can make the two disagree.
  void original(std::uint8_t n, const fs::path& p, std::optional<std::uint64_t> recorded) {
    source->blobs[{hash_n(n), 3}] = BlobFile{p, std::string("image/heic"), recorded};
  }
  // The range and the held hash stay unset, so a plain ask means the whole blob; tests add those
  // fields on the returned value.
  fm::GetBlob ask(std::uint8_t n, std::uint64_t kind) const {
    fm::GetBlob g;
    g.hash = hash_n(n);
    g.blob = kind;
    return g;
  }
  // What the independent tool says of a file.
  static std::string b3sum(const fs::path& p) {
    auto r = qor_testkit::run_command("b3sum --no-names '" + p.string() + "'");
    // A 32-byte digest is 64 hex digits, so this drops the newline after it. If the tool printed
    // nothing, the result is empty and the comparison with the header fails.
    return r.out.substr(0, 64);
  }
};

// The limit is inclusive: 4 × 1024 × 1024 = 4,194,304 bytes are sent, one byte more is not.
TEST_F(BlobTest, PreviewUpTo4MiBIsSentWithItsB3sum) {
  const auto exact = file("exact.jpg", bytes_of(4'194'304));
  const auto over = file("over.jpg", bytes_of(4'194'305, 2));
  preview(1, exact);
  preview(2, over);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    auto a = co_await ph::ask_blob(conn, ask(1, 2));
    // The CO_ form is needed in these lambdas because the plain ASSERT macros leave with a bare
    // return, which a coroutine does not allow.
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->header.status, fm::BlobHeader::whole);
    CO_ASSERT_TRUE(a->header.hash.has_value());
    // For a preview the header's hash is that of the preview's own bytes, not the photo's key. An
    // outside tool computes the expected value, so the code under test is not checked against
    // itself.
    EXPECT_EQ(a->header.hash->text(), b3sum(exact));
    EXPECT_EQ(a->header.media_type, std::optional<std::string>("image/jpeg"));
    EXPECT_EQ(a->header.total, std::optional<std::uint64_t>(4'194'304));
    EXPECT_EQ(a->header.length, std::optional<std::uint64_t>(4'194'304));
    EXPECT_EQ(a->bytes.size(), 4'194'304u);
    EXPECT_TRUE(a->end.finished);

    auto o = co_await ph::ask_blob(conn, ask(2, 2));
    CO_ASSERT_TRUE(o.has_value());
    // Comparing the whole map proves that a refusal carries the status and nothing else: no hash,
    // size or media type.
    EXPECT_EQ(o->map, Map{}.with(0, ps::kind::blob_header).with(1, fm::BlobHeader::not_here));
    EXPECT_EQ(log.with_message("a preview over the size limit: not sent").size(), 1u);

    // The asker holds this preview: unchanged, no bytes.
    auto same = ask(1, 2);
    // The hash comes from the first answer, so this ask has to follow it.
    same.have = *a->header.hash;
    auto u = co_await ph::ask_blob(conn, same);
    CO_ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->map, Map{}
                          .with(0, ps::kind::blob_header)
                          .with(1, fm::BlobHeader::unchanged)
                          .with(2, a->header.hash->bytes));
    EXPECT_TRUE(u->bytes.empty());
  });
}

// Three originals: one that matches its record, one empty, and one that is a byte longer than
// recorded. A range includes its start and excludes its end.
TEST_F(BlobTest, OriginalsAndTheirRanges) {
  const std::string body = bytes_of(100, 3);
  const auto p = file("IMG.HEIC", body);
  const auto empty = file("empty.HEIC", "");
  original(1, p, 100);
  original(2, empty, 0);
  original(3, file("grown.HEIC", bytes_of(101)), 100);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    auto part = ask(1, 3);
    // 10 to 20 means bytes 10 through 19, hence offset 10 and length 10 below, while the total
    // stays 100.
    part.first = 10;
    part.end = 20;
    auto a = co_await ph::ask_blob(conn, part);
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->header.status, fm::BlobHeader::part);
    // For an original the header repeats the photo's hash, unlike a preview's.
    EXPECT_EQ(a->header.hash, std::optional<Hash32>(hash_n(1)));
    EXPECT_EQ(a->header.media_type, std::optional<std::string>("image/heic"));
    EXPECT_EQ(a->header.total, std::optional<std::uint64_t>(100));
    EXPECT_EQ(a->header.offset, 10u);
    EXPECT_EQ(a->header.length, std::optional<std::uint64_t>(10));
    // dd cuts the same ten bytes out of the file, and od prints each as a space and two hex
    // digits, the form built from the answer below.
    const auto dd = qor_testkit::run_command("dd if='" + p.string() +
                                             "' bs=1 skip=10 count=10 2>/dev/null | od -An -tx1");
    std::string got_hex;
    for (std::uint8_t b : a->bytes) got_hex += fmt::format(" {:02x}", b);
    std::string want = dd.out;
    std::erase(want, '\n');
    EXPECT_EQ(got_hex, want);
    EXPECT_TRUE(a->end.finished);

    struct Case {
      std::uint8_t photo;
      std::optional<std::uint64_t> first, end;
      std::uint64_t status;
    };
    // A range that covers everything counts as whole, with or without an end. A start equal to the
    // size, or an end past it, is refused and not clamped: 100 and 101 both fail for 100 bytes.
    // The empty original is whole without a range, but start 0 is refused because no byte 0
    // exists. Photo 9 was never registered, which is told apart from photo 3, whose file no longer
    // fits its record.
    for (const Case& c :
         {Case{1, 0, 100, fm::BlobHeader::whole}, Case{1, 0, std::nullopt, fm::BlobHeader::whole},
          Case{1, 100, std::nullopt, fm::BlobHeader::bad_range},
          Case{1, std::nullopt, 101, fm::BlobHeader::bad_range},
          Case{2, std::nullopt, std::nullopt, fm::BlobHeader::whole},
          Case{2, 0, std::nullopt, fm::BlobHeader::bad_range},
          Case{3, std::nullopt, std::nullopt, fm::BlobHeader::not_here},
          Case{9, std::nullopt, std::nullopt, fm::BlobHeader::no_photo}}) {
      auto g = ask(c.photo, 3);
      g.first = c.first;
      g.end = c.end;
      auto r = co_await ph::ask_blob(conn, g);
      CO_ASSERT_TRUE(r.has_value());
      // The photo number is cast so that it prints as a number and not as a character; 999 in the
      // message marks a missing start.
      EXPECT_EQ(r->header.status, c.status) << int(c.photo) << " " << c.first.value_or(999);
      if (c.status == fm::BlobHeader::whole) {
        EXPECT_EQ(r->map.get_u(5), nullptr);
        EXPECT_EQ(r->bytes.size(), c.photo == 2 ? 0u : 100u);
        EXPECT_EQ(r->header.length, std::optional<std::uint64_t>(r->bytes.size()));
        EXPECT_TRUE(r->end.finished);
      }
    }
    EXPECT_EQ(log.with_message("an original changed on disk: not sent").size(), 1u);
    const auto sent = log.with_message("an original was sent");
    CO_ASSERT_FALSE(sent.empty());
    // The last original sent in the loop is the empty one, since the cases after it are all
    // refused. It is still logged, with a count of 0.
    EXPECT_EQ(sent.back().fields.at("bytes"), "0");
  });
}

TEST_F(BlobTest, KindsAndRangeChecksBeforeTheLookUp) {
  original(1, file("a.HEIC", bytes_of(50)), 50);
  run([&]() -> asio::awaitable<void> {
    auto peer = phone_peer();
    // The features have to be cleared before the connection opens with this peer; without them a
    // ranged ask for an original gets feature_missing.
    peer.features.clear();
    auto conn = co_await open(peer);
    auto r = co_await ph::ask_blob(conn, ask(1, 4));
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.status, fm::BlobHeader::not_here);
    for (const auto& [kind, first, code] :
         {std::tuple{std::uint64_t{5}, std::optional<std::uint64_t>{}, ErrorCode::malformed},
          std::tuple{std::uint64_t{2}, std::optional<std::uint64_t>(1), ErrorCode::malformed},
          std::tuple{std::uint64_t{3}, std::optional<std::uint64_t>(1),
                     ErrorCode::feature_missing}}) {
      auto g = ask(1, kind);
      g.first = first;
      // These asks end in an error message and not in a blob header, so the general ask is used.
      auto a = co_await ph::ask(conn, g.to_map());
      CO_ASSERT_TRUE(a.has_value());
      EXPECT_EQ(error_of(a->map).code, code);
      EXPECT_EQ(error_of(a->map).number, std::optional<std::uint64_t>(21));
    }
  });
}

TEST_F(BlobTest, RelayedOriginalsTwoAtOncePreviewsStillServed) {
  // The connection really runs over loopback; the selector makes the handler treat it as relayed,
  // so that the relay limit applies.
  handler->set_path_selector([](const qor_quic::Connection&) { return PathClass::relayed; });
  // Originals big enough to stay in flight while the phone reads nothing.
  const auto big = file("big.HEIC", bytes_of(8 << 20));
  original(1, big, 8u << 20);
  original(2, big, 8u << 20);
  original(3, big, 8u << 20);
  preview(1, file("p.jpg", bytes_of(1000)));
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    std::vector<qor_quic::BiStream> streams;
    for (std::uint8_t n : {1, 2}) {
      auto frame = qor_net::frame::encode_frame(ask(n, 3).to_map());
      auto s = co_await ph::raw_request(conn, *frame, true);
      // The header arrives: that original holds its permit now.
      auto head = co_await qor_net::frame::read_frame(s->recv, qor_net::frame::max_frame);
      CO_ASSERT_TRUE(head && *head);
      // Both streams are kept, unread, until the third ask has its answer. Were they read to the
      // end, the permits would come free and the third might be served.
      streams.push_back(std::move(*s));
    }
    auto third = co_await ph::ask(conn, ask(3, 3).to_map());
    CO_ASSERT_TRUE(third.has_value());
    // The third original is refused with a time to wait, not queued behind the other two.
    EXPECT_EQ(error_of(third->map).code, ErrorCode::busy);
    EXPECT_EQ(error_of(third->map).after_ms, std::optional<std::uint64_t>(1000));
    // The preview is asked for while both originals are still held, which shows that it needs no
    // permit of theirs.
    auto p = co_await ph::ask_blob(conn, ask(1, 2));
    CO_ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->header.status, fm::BlobHeader::whole);
    EXPECT_EQ(p->bytes.size(), 1000u);
    for (auto& s : streams) (void)s.recv.stop(0);
  });
}

TEST_F(BlobTest, ShrinkingOriginalIsResetWith36AfterTheBytesThatExisted) {
  // Large enough that the phone, reading nothing yet, holds the sender back
  // (flow control) well before the cut.
  const std::size_t size = 64 << 20;
  // 24 of the 64 MiB vanish, so the sender must run out of file before it reaches the length it
  // announced.
  const std::size_t cut = 40 << 20;
  const auto p = file("shrink.HEIC", bytes_of(size));
  original(1, p, size);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    auto frame = qor_net::frame::encode_frame(ask(1, 3).to_map());
    auto s = co_await ph::raw_request(conn, *frame, true);
    // Once the header is here, the size has been compared with the record while the file was still
    // complete. Cutting it earlier would test that comparison instead.
    auto head = co_await qor_net::frame::read_frame(s->recv, qor_net::frame::max_frame);
    CO_ASSERT_TRUE(head && *head);
    // The reader is at most 4 chunks and a flow-control window ahead.
    EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(cut)), 0);
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(65536);
    std::optional<std::uint64_t> reset;
    for (;;) {
      // There are three outcomes: an error, which may carry the reset code; an empty value at a
      // regular end; or the number of bytes read. A regular end leaves the reset unset and so
      // fails the check below.
      auto n = co_await s->recv.read_some(buf);
      if (!n) {
        reset = n.error().app_code();
        break;
      }
      if (!*n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(**n));
    }
    EXPECT_EQ(reset, std::optional<std::uint64_t>(36));
    // Bytes that arrive before a reset may be dropped by the receiver's QUIC
    // layer; none beyond the cut can have been sent.
    EXPECT_LE(got.size(), cut);
  });
}

// The rate is judged at the first write that ends a window: 50,000 bytes
// in 60.5 s are too few (60.5 × 1024 = 61,952), 62,000 are enough.
TEST_F(BlobTest, LeastRateOnTheTestClock) {
  run([&]() -> asio::awaitable<void> {
    auto phone = co_await connect();
    // Built by hand so that write_bytes can be called directly, with the test clock deciding how
    // much time has passed.
    Shared shared(TestFamily::id(f.phone), 4, true, Limits{}, record, source, *server_conn, {},
                  clock);
    // Two answers, one too slow for the least rate (reset), one in time; the
    // phone takes them in their order, so that the second bounds the wait
    // for the first.
    struct Answer {
      qor_quic::BiStream stream;
      bool ok;
    };
    std::vector<Answer> answers;
    for (const auto& [before, ok] :
         {std::pair{std::uint64_t{49'000}, false}, std::pair{std::uint64_t{61'000}, true}}) {
      auto s = co_await server_conn->open_bi();
      CO_ASSERT_TRUE(s.has_value());
      // The window must begin before the clock moves on. The 1,000 bytes written below are added
      // to the count given here: 49,000 becomes 50,000 and 61,000 becomes 62,000.
      Progress progress{before, clock->monotonic()};
      clock->advance(60'500ms);
      const std::vector<std::uint8_t> bytes(1000, 7);
      const bool wrote = co_await write_bytes(shared, s->send, progress, bytes);
      EXPECT_EQ(wrote, ok);
      // A new window either way.
      EXPECT_EQ(progress.bytes, 0u);
      EXPECT_EQ(progress.began, clock->monotonic());
      // The slow stream has already been reset, so only the one in time gets a regular end.
      if (ok) (void)s->send.finish();
      answers.push_back(Answer{std::move(*s), ok});
    }
    for (const auto& answer : answers) {
      auto in = co_await phone.accept_bi();
      CO_ASSERT_TRUE(in.has_value());
      // Streams are accepted in the order they were opened; equal ids make sure each result is
      // judged against its own expectation.
      CO_ASSERT_TRUE(in->recv.id() == answer.stream.send.id());
      std::vector<std::uint8_t> buf(4096);
      std::uint64_t got = 0;
      std::optional<std::uint64_t> reset;
      for (;;) {
        auto n = co_await in->recv.read_some(buf);
        if (!n) {
          reset = n.error().app_code();
          break;
        }
        if (!*n) break;
        got += **n;
      }
      if (answer.ok) {
        EXPECT_EQ(got, 1000u);
        EXPECT_FALSE(reset.has_value());
      } else {
        EXPECT_EQ(reset, std::optional<std::uint64_t>(8));
      }
    }
  });
}

// A missing start counts as 0 and a missing end as the size; the flag is true when the result
// covers the whole file, even if both bounds were given. An empty range such as 20 to 20 is
// refused, and so is start 0 of an empty file, though the same file without bounds gives a whole
// range of no bytes.
TEST(Range, OfAskedStartAndEnd) {
  struct Case {
    std::optional<std::uint64_t> s, e;
    std::uint64_t size;
    std::optional<ByteRange> want;
  };
  for (const Case& c :
       {Case{{}, {}, 0, ByteRange{0, 0, true}}, Case{{}, {}, 100, ByteRange{0, 100, true}},
        Case{10, 20, 100, ByteRange{10, 20, false}}, Case{0, 100, 100, ByteRange{0, 100, true}},
        Case{0, {}, 100, ByteRange{0, 100, true}}, Case{{}, 50, 100, ByteRange{0, 50, false}},
        Case{90, {}, 100, ByteRange{90, 100, false}}, Case{100, {}, 100, std::nullopt},
        Case{{}, 101, 100, std::nullopt}, Case{20, 20, 100, std::nullopt},
        Case{0, {}, 0, std::nullopt}}) {
    EXPECT_EQ(range_of(c.s, c.e, c.size), c.want);
  }
}

}  // namespace
}  // namespace fetch_test
