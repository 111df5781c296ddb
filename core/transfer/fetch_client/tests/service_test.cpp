// The client against the real fetch service over QUIC on 127.0.0.1:
// previews and originals as the service sends them, each whole original
// checked against the photo's hash (b3sum's, as the independent answer),
// parts unhashed, relayed originals two at once, and the serving endpoint
// gone in the middle of an original.

#include "client_fixture.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"

namespace fetch_client_test {
namespace {

class ServiceTest : public ClientTest {
 protected:
  // The source is given this path and not the bytes, so the file has to stay in place while it is
  // served.
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = tmp.path() / name;
    qor_testkit::write_file(p, bytes);
    return p;
  }
  // The photo's hash as b3sum gives it.
  static Hash32 b3sum(const fs::path& p) {
    auto r = qor_testkit::run_command("b3sum --no-names '" + p.string() + "'");
    // A 32-byte hash prints as 64 hex digits; the cut drops the newline after them. The b3sum
    // command must be installed for these tests.
    return Hash32::from_str(r.out.substr(0, 64)).value();
  }
  // The hash is taken as given and not computed from the file, which lets a test register a file
  // under a hash that doesn't belong to it.
  void original(const Hash32& h, const fs::path& p, std::uint64_t size) {
    source->blobs[{h, fm::blob_kind::original}] = BlobFile{p, std::string("image/heic"), size};
  }
  // Range and held hash stay unset, which asks for the whole blob. Tests set first, end or have on
  // the result when they need them.
  static fm::GetBlob ask(const Hash32& h, std::uint64_t kind = fm::blob_kind::original) {
    fm::GetBlob g;
    g.hash = h;
    g.blob = kind;
    return g;
  }

  // Exactly one of error and ended is set once drain returns. The byte count covers what arrived
  // before either.
  struct Drained {
    std::uint64_t bytes = 0;
    std::size_t largest = 0;
    std::optional<FetchError> error;
    bool ended = false;
  };
  // Each next() has three outcomes: an error, an empty value for the end, or a chunk. The stream
  // is taken by reference, so its owner must keep it alive until the drain is done.
  static asio::awaitable<Drained> drain(fc::OriginalStream& s) {
    Drained d;
    for (;;) {
      auto c = co_await s.next();
      if (!c) {
        d.error = c.error();
        co_return d;
      }
      if (!*c) {
        d.ended = true;
        co_return d;
      }
      d.bytes += (*c)->size();
      d.largest = std::max(d.largest, (*c)->size());
    }
  }
};

TEST_F(ServiceTest, AWholeOriginalIsTheSourceInChunksOfAtMost64KiB) {
  // Several stream windows' worth; the gigabyte runs in the benchmark.
  constexpr std::uint64_t kSize = 24u << 20;
  const auto p = file("big.HEIC", bytes_of(kSize, 5));
  const Hash32 h = b3sum(p);
  original(h, p, kSize);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    auto live = live_of(conn);
    auto d = co_await fc::ask_original(client, live, ask(h));
    CO_ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->total, kSize);
    EXPECT_EQ(d->length, kSize);
    EXPECT_EQ(d->media_type, std::optional<std::string>("image/heic"));
    const auto got = co_await drain(*d->stream);
    // The error is dereferenced only when the check fails, which is when there is one.
    EXPECT_FALSE(got.error.has_value()) << *got.error;
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.bytes, kSize);
    EXPECT_LE(got.largest, 65'536u);
    EXPECT_GT(got.largest, 0u);
  });
}

TEST_F(ServiceTest, HashesWholeFilesOnly) {
  const auto p = file("IMG.HEIC", bytes_of(300'000, 2));
  const auto empty = file("empty.HEIC", "");
  const Hash32 real = b3sum(p);
  const Hash32 changed = hash_n(9);  // the file changed under its hash
  original(real, p, 300'000);
  original(changed, p, 300'000);
  original(b3sum(empty), empty, 0);
  original(hash_n(8), empty, 0);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    auto live = live_of(conn);
    struct Case {
      std::string name;
      fm::GetBlob request;
      std::uint64_t bytes;
      bool ends;  // else HashMismatch, after every byte
    };
    // The range leaves out its end: 200,000 - 1,000 = 199,000 bytes. It is asked under the hash
    // that doesn't match the file, so a clean end shows that no check was made.
    auto part = ask(changed);
    part.first = 1000;
    part.end = 200'000;
    const std::vector<Case> cases{
        {"whole", ask(real), 300'000, true},
        {"changed under its hash", ask(changed), 300'000, false},
        {"a part is not hashed", part, 199'000, true},
        {"empty, the empty input's hash", ask(b3sum(empty)), 0, true},
        {"empty, another hash", ask(hash_n(8)), 0, false},
    };
    // All cases share one connection, so a hash mismatch must leave it usable for the requests
    // after it.
    for (const auto& c : cases) {
      auto d = co_await fc::ask_original(client, live, c.request);
      EXPECT_TRUE(d.has_value()) << c.name;
      if (!d) continue;
      // The hash is known only after the last byte, so a reader has been handed all 300,000 bytes
      // before the mismatch is reported. Chunks can't be taken as good until the stream has ended.
      const auto got = co_await drain(*d->stream);
      EXPECT_EQ(got.bytes, c.bytes) << c.name;
      EXPECT_EQ(got.ended, c.ends) << c.name;
      if (!c.ends) {
        EXPECT_TRUE(got.error && got.error->kind() == FetchError::Kind::HashMismatch) << c.name;
      }
      EXPECT_LE(got.largest, 65'536u);
      // Finished or failed, a stream gives nothing more after its end.
      if (got.ended) {
        auto again = co_await d->stream->next();
        EXPECT_TRUE(again.has_value() && !again->has_value()) << c.name;
      }
    }
    // What the service does not have.
    auto none = co_await fc::ask_original(client, live, ask(hash_n(3)));
    CO_ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "no such photo or album");
  });
}

TEST_F(ServiceTest, PreviewsUpTo4MiB) {
  // Exactly 4 × 1,048,576 bytes, the largest size accepted, so the limit itself is included.
  const auto p = file("exact.jpg", bytes_of(4'194'304));
  source->blobs[{hash_n(1), fm::blob_kind::large_preview}] =
      BlobFile{p, std::string("image/jpeg"), std::nullopt};
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    auto live = live_of(conn);
    auto got = co_await fc::ask_preview(client, live, ask(hash_n(1), fm::blob_kind::large_preview));
    CO_ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->bytes.size(), 4'194'304u);
    // The preview comes back with the hash of its own bytes, which differs from the photo hash it
    // was asked by.
    EXPECT_EQ((*got)->hash, b3sum(p));
    EXPECT_EQ((*got)->media_type, std::optional<std::string>("image/jpeg"));
    // The same preview held already.
    auto same = ask(hash_n(1), fm::blob_kind::large_preview);
    // The held hash must be the preview's, not the photo's. A match gives a success with nothing
    // inside, as opposed to an error.
    same.have = (*got)->hash;
    auto current = co_await fc::ask_preview(client, live, same);
    CO_ASSERT_TRUE(current.has_value());
    EXPECT_FALSE(current->has_value());
    EXPECT_EQ(live->in_flight(), 0u);
  });
}

TEST_F(ServiceTest, AThirdRelayedOriginalWaitsForARelayPermit) {
  const auto p = file("IMG.HEIC", bytes_of(200'000, 4));
  const Hash32 h = b3sum(p);
  original(h, p, 200'000);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    auto relayed = live_of(conn, true, true);
    // Both streams are kept undrained on purpose, since each holds its relay permit and its place
    // in flight for as long as it lives.
    auto a = co_await fc::ask_original(client, relayed, ask(h));
    auto b = co_await fc::ask_original(client, relayed, ask(h));
    CO_ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(client.relayed().available(), 0u);
    EXPECT_EQ(relayed->in_flight(), 2u);
    auto ex = co_await asio::this_coro::executor;
    // Spawned, because awaiting it here would never return: the permit it needs is released
    // further down in this same coroutine.
    auto third = qa::spawn(ex, fc::ask_original(client, relayed, ask(h)));
    co_await settle(100ms);
    EXPECT_FALSE(third.is_finished());
    // It has not asked yet: only two requests are in flight.
    EXPECT_EQ(relayed->in_flight(), 2u);
    // Destroying the stream is enough; it needn't be read to its end first.
    a->stream.reset();  // gives its relay permit back
    auto c = co_await third.join();
    // The outer value says that the task finished, the inner one that the ask succeeded.
    CO_ASSERT_TRUE(c.has_value() && c->has_value());
    const auto got = co_await drain(*(*c)->stream);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.bytes, 200'000u);
  });
}

TEST_F(ServiceTest, TheServingEndpointGoneMidOriginal) {
  // 8 MiB, so that most of the file is still to come when the endpoint closes. A small one could
  // have arrived whole and ended normally.
  const auto p = file("IMG.HEIC", bytes_of(8u << 20, 6));
  const Hash32 h = b3sum(p);
  original(h, p, 8u << 20);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    auto live = live_of(conn);
    auto d = co_await fc::ask_original(client, live, ask(h));
    CO_ASSERT_TRUE(d.has_value());
    // Taking one chunk first proves the transfer had begun, so the failure must surface from
    // next() and not from the ask.
    auto first = co_await d->stream->next();
    CO_ASSERT_TRUE(first.has_value() && first->has_value());
    computer->close();
    // Chunks already received may still come out before the error, so the byte count isn't
    // checked.
    const auto got = co_await drain(*d->stream);
    EXPECT_FALSE(got.ended);
    CO_ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind(), FetchError::Kind::Net) << *got.error;
    // The failure leads elsewhere and closes the connection for later asks.
    const auto where = fc::elsewhere_of(*got.error, false);
    CO_ASSERT_TRUE(where.has_value());
    EXPECT_EQ(where->reason, fc::LeftOut::connection_lost);
    EXPECT_TRUE(where->close);
  });
}

}  // namespace
}  // namespace fetch_client_test
