// On-demand originals through the real fetch client: a Viewer's node and a
// Photo home's node serving fetch from its library, both on 127.0.0.1.
// The nodes dial in real time; the client's waits run on the ManualClock.

#include "qor/roles/viewer/photo_home_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "on_demand_fixture.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/testfamily/loopback.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/transfer/fetch/fetch.hpp"
#include "qor/transfer/fetch/library_source.hpp"
#include "qor/transfer/fetch_msg/fetch_msg.hpp"

namespace {

using namespace library_test;
using namespace qor_roles::viewer;
using namespace std::chrono_literals;
using qor_net::node::Node;
using qor_net::testfamily::TestFamily;
using viewer_test::OnDemandFetchTest;
namespace fetch_svc = qor_transfer::fetch;

// The Photo home has no albums to tell of.
class NoAlbums final : public fetch_svc::AlbumProvider {
 public:
  std::uint64_t version() const override { return 0; }
  fetch_svc::SourceResult<std::vector<fetch_svc::AlbumItem>> albums() const override {
    return std::vector<fetch_svc::AlbumItem>{};
  }
  std::optional<std::vector<std::pair<Hash32, bool>>> album_photos(
      const std::string&) const override {
    return std::nullopt;
  }
  std::vector<std::string> albums_of(const Hash32&) const override { return {}; }
  std::optional<fetch_svc::GlobeData> globe(
      const std::optional<qor_record::ids::PersonId>&) const override {
    return std::nullopt;
  }
};

// The Photo home's library as its fetch service reads it, counting the
// blobs it is asked for.
class CountingSource final : public fetch_svc::FetchSource {
 public:
  // Takes its own Library handle. The reads go to the fetch service's LibrarySource, so what the
  // Viewer gets is what a serving node would answer, with NoAlbums standing in for the album side.
  explicit CountingSource(Library home) : inner_(std::move(home), std::make_shared<NoAlbums>()) {}

  fetch_svc::SourceResult<std::uint64_t> version() const override { return inner_.version(); }
  fetch_svc::SourceResult<fetch_svc::PhotoPage> timeline(const fetch_svc::TimelineQuery& q,
                                                         std::uint64_t n) const override {
    return inner_.timeline(q, n);
  }
  fetch_svc::SourceResult<std::vector<fetch_svc::AlbumItem>> albums() const override {
    return inner_.albums();
  }
  fetch_svc::SourceResult<std::optional<fetch_svc::PhotoPage>> album_photos(
      const std::string& album, const std::optional<qor_cbor::Bytes>& cursor,
      std::uint64_t n) const override {
    return inner_.album_photos(album, cursor, n);
  }
  fetch_svc::SourceResult<std::optional<fetch_svc::PhotoInfo>> photo_info(
      const Hash32& hash) const override {
    return inner_.photo_info(hash);
  }
  fetch_svc::SourceResult<fetch_svc::BlobLookup> blob(const Hash32& hash,
                                                      std::uint64_t kind) const override {
    // Counted before the lookup, so a request that finds nothing or fails still counts. Scripted
    // answers never reach this source and leave the count alone.
    ++blobs_asked;
    return inner_.blob(hash, kind);
  }
  fetch_svc::SourceResult<std::optional<fetch_svc::GlobeData>> globe(
      const std::optional<qor_record::ids::PersonId>& person) const override {
    return inner_.globe(person);
  }

  // Mutable because blob() is const, and atomic because the service adds to it while running on
  // the runtime and the test reads it from its own thread.
  mutable std::atomic<int> blobs_asked{0};

 private:
  fetch_svc::LibrarySource inner_;
};

// The Photo home's fetch service, noting each session's connection so that
// a test can close it. With `scripted` set it answers each request for an
// original itself instead: the whole file announced, then that many bytes
// sent (the file's, then filler), then the stream finished or held open in
// silence.
class HomeHandler final : public qor_net::node::SessionHandler {
 public:
  HomeHandler(std::shared_ptr<fetch_svc::FetchHandler> real, std::string original)
      : real_(std::move(real)), original_(std::move(original)) {}

  // Notes the connection before choosing who answers, so close_all() reaches real and scripted
  // sessions alike. The lock's block ends before the first co_await: a std::mutex must not stay
  // held while a coroutine is suspended, since it could resume on another thread.
  asio::awaitable<void> handle(qor_net::session::Session s, Node n) override {
    {
      std::lock_guard l(mu_);
      conns_.push_back(s.connection());
    }
    // Decided once for each session: a session that began without a script stays with the real
    // service, so a test sets the script before its first fetch.
    if (scripted) {
      co_await answer_scripted(s.connection());
      co_return;
    }
    co_await real_->handle(std::move(s), std::move(n));
  }
  // Closes every connection noted so far. Entries are not taken out when their session ends, so
  // the list only grows during a test.
  void close_all() {
    std::lock_guard l(mu_);
    for (auto& c : conns_) c.close(0, "the Photo home goes");
  }

  // `bytes` counts what follows the header and may be below or above the announced size. With
  // `finish` false the stream stays open after them, so the reader sees neither more data nor an
  // end.
  struct Script {
    std::size_t bytes = 0;
    bool finish = false;
  };
  std::optional<Script> scripted;
  std::atomic<int> scripted_answers{0};

 private:
  asio::awaitable<void> answer_scripted(qor_quic::Connection conn) {
    // Keeps each answered stream alive until the session is over. The local `bi` would otherwise
    // be destroyed at the end of its pass, and a script that holds its stream open in silence
    // depends on the stream still being there.
    std::vector<qor_quic::BiStream> held;
    for (;;) {
      auto bi = co_await conn.accept_bi();
      // This is the usual way out: the loop serves one request after another until the connection
      // yields no further stream. A request that cannot be read or decoded, or an answer that
      // cannot be written, also ends the session.
      if (!bi) co_return;
      auto req = co_await qor_net::frame::read_frame(bi->recv, qor_net::frame::max_frame);
      if (!req || !*req) co_return;
      auto ask = qor_transfer::fetch_msg::GetBlob::from_map(**req);
      if (!ask) co_return;
      qor_transfer::fetch_msg::BlobHeader header;
      header.hash = ask->hash;
      header.media_type = "image/jpeg";
      // The header states the full size whatever the script will send. The mismatch with the bytes
      // that follow is what the client has to notice.
      header.total = original_.size();
      header.length = original_.size();
      if (!co_await qor_net::frame::write_frame(bi->send, header.to_map())) co_return;
      // substr stops at the end of the file and resize fills up the rest. With the 40-byte
      // original, 16 gives its first 16 bytes, 35 its first 35, and 45 all 40 followed by five
      // 'x'.
      std::string sent = original_.substr(0, scripted->bytes);
      sent.resize(scripted->bytes, 'x');
      if (!co_await bi->send.write_all(std::span<const std::uint8_t>(
              reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size()))) {
        co_return;
      }
      // Finishing marks a proper end of the stream, so a short answer shows as an early end and
      // not as a reader left waiting.
      if (scripted->finish) (void)bi->send.finish();
      held.push_back(std::move(*bi));
      // Reached only when the whole scripted answer was written. A request dropped on an earlier
      // return is not counted.
      ++scripted_answers;
    }
  }

  std::shared_ptr<fetch_svc::FetchHandler> real_;
  std::string original_;
  // Guards conns_ alone; handle() adds to the list while close_all() may be called from a
  // download's coroutine.
  std::mutex mu_;
  std::vector<qor_quic::Connection> conns_;
};

// An original whose Photo home goes once the first bytes have come.
class ClosingDownload final : public Download {
 public:
  ClosingDownload(std::unique_ptr<Download> inner, std::shared_ptr<HomeHandler> home)
      : inner_(std::move(inner)), home_(std::move(home)) {}
  std::uint64_t size() const override { return inner_->size(); }
  asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FetchError>> next()
      override {
    // The inner read comes first and its result is still handed over, so the reader gets the first
    // piece and meets the lost connection on a later call. Closing before this read could fail the
    // fetch with no byte received, which would not test a part already begun.
    auto chunk = co_await inner_->next();
    if (!closed_) {
      closed_ = true;
      home_->close_all();
    }
    co_return chunk;
  }

 private:
  std::unique_ptr<Download> inner_;
  std::shared_ptr<HomeHandler> home_;
  bool closed_ = false;
};

// The Photo homes of a fetch, each original handed over through `wrap`.
class WrappedSource final : public PhotoHomeSource {
 public:
  using Wrap = std::function<std::unique_ptr<Download>(std::unique_ptr<Download>)>;
  WrappedSource(std::shared_ptr<PhotoHomeSource> inner, Wrap wrap)
      : inner_(std::move(inner)), wrap_(std::move(wrap)) {}
  asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FetchError>> preview(
      const Hash32& hash, std::uint8_t kind) override {
    // Hands on the inner awaitable as it is: previews are not wrapped, so no coroutine of its own
    // is needed here.
    return inner_->preview(hash, kind);
  }
  asio::awaitable<std::expected<std::unique_ptr<Download>, FetchError>> original(
      const Hash32& hash) override {
    // A failure passes through unchanged and `wrap` sees only a download that really began. `hash`
    // is a reference held across this wait, so the caller must keep it alive until the result is
    // there.
    auto got = co_await inner_->original(hash);
    if (!got) co_return std::unexpected(got.error());
    co_return wrap_(std::move(*got));
  }

 private:
  std::shared_ptr<PhotoHomeSource> inner_;
  Wrap wrap_;
};

// The original a scripted Photo home announces.
const std::string kStalled = "forty bytes of an original that stops!!!";

// An original that tells the moment its reader asks past the first `mark`
// of its bytes, with how many waits the clock had then: the read that
// follows adds one.
class WatchedDownload final : public Download {
 public:
  WatchedDownload(std::unique_ptr<Download> inner, std::size_t mark,
                  std::shared_ptr<std::promise<std::size_t>> past_mark,
                  std::shared_ptr<qor_clock::ManualClock> clock)
      : inner_(std::move(inner)),
        mark_(mark),
        past_mark_(std::move(past_mark)),
        clock_(std::move(clock)) {}
  std::uint64_t size() const override { return inner_->size(); }
  asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FetchError>> next()
      override {
    // True on the first call made after `mark` bytes were handed over, however they were split.
    // With a mark of 16 and pieces of 10 and 6, the third call tells; a reader that never gets
    // that far never fulfils the promise.
    if (got_ >= mark_ && past_mark_) {
      // The exchange empties past_mark_ so that later calls skip this; setting a promise twice
      // throws. The count is taken before the inner read starts, so a count above it shows that
      // the read has begun to wait on the clock.
      std::exchange(past_mark_, nullptr)->set_value(clock_->listener_count());
    }
    auto chunk = co_await inner_->next();
    // Only pieces that hold data count. An error or the end of the file leaves the total as it
    // was.
    if (chunk && *chunk) got_ += (*chunk)->size();
    co_return chunk;
  }

 private:
  std::unique_ptr<Download> inner_;
  std::size_t mark_;
  std::shared_ptr<std::promise<std::size_t>> past_mark_;
  std::shared_ptr<qor_clock::ManualClock> clock_;
  std::size_t got_ = 0;
};

class PhotoHomeNodeTest : public OnDemandFetchTest {
 protected:
  void SetUp() override {
    OnDemandFetchTest::SetUp();
    // Needs the library that the base SetUp opens, so it comes after it.
    counting = std::make_shared<CountingSource>(*home);
    auto system = qor_clock::SystemClock::shared();
    home_handler = std::make_shared<HomeHandler>(
        std::make_shared<fetch_svc::FetchHandler>(counting, system), kStalled);
    qor_net::node::Handlers handlers{{qor_net::codes::Alpn::fetch, home_handler}};
    auto h = rt.block_on(Node::start_with(
        qor_net::testfamily::loopback_node("Photo home", "fetch.range"), std::move(handlers),
        f.home_keys, qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.home))}, system));
    // The Viewer's node gets no handlers: in these tests it only asks and serves nothing.
    auto v = rt.block_on(Node::start_with(
        qor_net::testfamily::loopback_node("Viewer", "fetch.range"), {}, f.viewer_keys,
        qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.viewer))}, system));
    // Each start gives two layers, the outcome of block_on and that of the start itself, and both
    // must hold before ** takes the node out. When this fails, the test body is skipped but
    // TearDown still runs, with both nodes unset.
    ASSERT_TRUE(h && *h && v && *v);
    home_node.emplace(std::move(**h));
    viewer_node.emplace(std::move(**v));
    // Teaches the Viewer's node where the Photo home listens, under the Photo home's id. Only this
    // direction is needed, since the Viewer is the one that dials.
    for (const auto& a : home_node->bound_addrs()) {
      viewer_node->ctx()->addresses.learn(TestFamily::id(f.home), qor_net::endpoint::to_book(a), 2,
                                          system->wall_ms());
    }
  }
  void TearDown() override {
    // Both nodes are shut down on the fixture's runtime, so this must come before the base
    // TearDown. The Viewer goes first, and a node that never started is skipped.
    for (auto* n : {&viewer_node, &home_node}) {
      if (*n) (void)rt.block_on((*n)->shutdown_within(10s));
    }
    viewer_node.reset();
    home_node.reset();
    OnDemandFetchTest::TearDown();
  }

  // The handles of a fetch by the Viewer's node through the real client.
  OnDemand real_handles(bool closing = false) {
    OnDemand h = handles();
    h.photo_home_source = [this, closing]() -> OnDemandResult<std::shared_ptr<PhotoHomeSource>> {
      auto source = photo_home_source(*viewer_node, clock);
      if (!source || !closing) return source;
      return std::make_shared<WrappedSource>(*source, [home = home_handler](auto d) {
        return std::make_unique<ClosingDownload>(std::move(d), home);
      });
    };
    return h;
  }

  // The Viewer's catalogue gives the photo another size.
  void catalogue_size(const Hash32& h, std::uint64_t size) {
    auto done = lib->with_index([&](ix::Index& i) -> Result<void> {
      auto row = i.photo(h);
      if (!row) return std::unexpected(row.error());
      (*row)->size = size;
      return i.upsert_photo(**row);
    });
    ASSERT_TRUE(done.has_value());
  }

  TestFamily f;
  std::shared_ptr<CountingSource> counting;
  std::shared_ptr<HomeHandler> home_handler;
  // Optional because a node exists only once SetUp has started it and until TearDown has shut it
  // down.
  std::optional<Node> home_node;
  std::optional<Node> viewer_node;
};

TEST_F(PhotoHomeNodeTest, TheClientAsksTheFamilysOtherPhotoHomesWithTheSevenSettings) {
  const auto l = on_demand_limits();
  EXPECT_EQ(l.calls, 32u);
  EXPECT_EQ(l.relayed_downloads, 2u);
  EXPECT_EQ(l.idle_close, 10s);
  EXPECT_EQ(l.answer_wait, 30s);
  EXPECT_EQ(l.read_wait, 60s);
  EXPECT_EQ(l.backoff, 30s);
  EXPECT_EQ(l.dial_wait, 5s);

  const std::string bytes = "an original the Photo home sends";
  const Hash32 h = home_photo(bytes);
  const auto path = run(viewer_open_original(real_handles(), h));
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(qor_testkit::read_file(*path), bytes);
  EXPECT_EQ(counting->blobs_asked.load(), 1);
  const auto preview = run(fetch_preview(real_handles(), h, 1600));
  ASSERT_TRUE(preview.has_value()) << preview.error().debug();
  EXPECT_EQ(qor_testkit::read_file(*preview), qor_testkit::read_file(*home->preview_file(h, 1600)));
  // The count runs on through the test: one blob for the original, one for the preview.
  EXPECT_EQ(counting->blobs_asked.load(), 2);

  // The Photo home's own node knows no Photo home but itself.
  OnDemand alone = handles();
  // The asking node is now the Photo home's own, which leaves nobody to ask. The count checked
  // below stays at 2, which shows that no blob was requested on the way to the 503.
  alone.photo_home_source = [this] { return photo_home_source(*home_node, clock); };
  const auto none = run(viewer_open_original(alone, home_photo("nobody else has it")));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().status(), 503);
  EXPECT_EQ(none.error().code(), "not_reachable");
  EXPECT_EQ(counting->blobs_asked.load(), 2);
}

TEST_F(PhotoHomeNodeTest, AnotherSizeOrOtherBytesLeaveNoPart) {
  const Hash32 sized = home_photo("twenty bytes exactly");
  // The file has 20 bytes and the catalogue now says 21, so the size announced by the Photo home
  // cannot match.
  catalogue_size(sized, 21);
  const auto other_size = run(viewer_open_original(real_handles(), sized));
  ASSERT_FALSE(other_size.has_value());
  EXPECT_EQ(other_size.error().status(), 500);
  EXPECT_EQ(other_size.error().message(),
            "the Photo home's file is not the size the catalogue has");
  EXPECT_TRUE(incoming_files().empty());

  const std::string bytes = "the bytes the catalogue knows";
  const Hash32 h = home_photo(bytes);
  // Overwrites the Photo home's file with as many bytes as before, 29, so the size check passes
  // and only the comparison with the photo's hash can refuse it. The path has to be the one
  // home_photo wrote to.
  qor_testkit::write_file(home_folder / ("Anna/" + h.text().substr(0, 8) + ".jpg"),
                          std::string(bytes.size(), 'x'));
  const auto wrong = run(viewer_open_original(real_handles(), h));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().status(), 500);
  EXPECT_EQ(wrong.error().message(), "the bytes are not the photo");
  EXPECT_TRUE(incoming_files().empty());
  std::error_code ec;
  EXPECT_FALSE(fs::exists(lib->cache_path(h, "IMG_0001.JPG"), ec));
  EXPECT_EQ(lib->disk_guard().reserved(), 0u);
  // One for each fetch: even the wrong size is learned only by asking the Photo home.
  EXPECT_EQ(counting->blobs_asked.load(), 2);
}

TEST_F(PhotoHomeNodeTest, APhotoHomeClosingPartWayLeavesNoPartAndGivesTheRoomBack) {
  // The Viewer's stream window (2 MiB, fixed) holds the Photo home back
  // until the Viewer reads on, so the close always comes long before the
  // end of 8 MiB: the bytes already here are read, then the lost
  // connection is a connection error, and the part goes.
  const Hash32 h = home_photo(std::string(8 << 20, 'q') + "end", false);
  const auto closed = run(fetch_original(real_handles(true), h));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), OnDemandError::not_reachable()) << closed.error().debug();
  EXPECT_TRUE(incoming_files().empty());
  EXPECT_EQ(lib->disk_guard().reserved(), 0u);
  // Still one: after the connection is lost part-way, the original is not asked for a second time.
  EXPECT_EQ(counting->blobs_asked.load(), 1);
}

TEST_F(PhotoHomeNodeTest, APhotoHomeStallingPartWayIsLeftAfterSixtySecondsOnTheClock) {
  // The catalogue knows the whole original; the Photo home sends 16 of its
  // bytes and then nothing.
  const Hash32 h = home_photo(kStalled, false);
  // Set before the fetch is spawned, because the handler looks for a script when the session
  // begins.
  home_handler->scripted = HomeHandler::Script{16, false};
  auto past_mark = std::make_shared<std::promise<std::size_t>>();
  auto asking = past_mark->get_future();
  OnDemand watched = real_handles();
  watched.photo_home_source = [this,
                               past_mark]() -> OnDemandResult<std::shared_ptr<PhotoHomeSource>> {
    auto source = photo_home_source(*viewer_node, clock);
    if (!source) return source;
    return std::make_shared<WrappedSource>(*source, [past_mark, clock = clock](auto d) {
      // The mark equals the 16 bytes the script sends. A higher one would never be reached, and
      // the wait on `asking` below would not return.
      return std::make_unique<WatchedDownload>(std::move(d), 16, past_mark, clock);
    });
  };
  // Spawned and not run to its end, because this thread has to move the clock while the fetch is
  // waiting.
  auto request = rt.spawn(fetch_original(watched, h));
  // The fetch has the 16 bytes in its part and waits for more on the
  // injected clock; nothing has timed out yet.
  const std::size_t before = asking.get();
  while (clock->listener_count() <= before) std::this_thread::yield();
  EXPECT_EQ(incoming_files().size(), 2u);
  // Room is given back as bytes reach the part: of the 40 reserved, 40 - 16 = 24 are still held.
  EXPECT_EQ(lib->disk_guard().reserved(), kStalled.size() - 16);
  // Matches the read_wait of 60 s. It must follow the loop above: a wait that began after the
  // clock had moved would count its 60 seconds from the later time, and nothing would move the
  // clock again.
  clock->advance(std::chrono::seconds(60));
  auto stalled = request.wait_blocking();
  ASSERT_TRUE(stalled.has_value());
  ASSERT_FALSE(stalled->has_value());
  EXPECT_EQ(stalled->error(), OnDemandError::not_reachable()) << stalled->error().debug();
  EXPECT_EQ(home_handler->scripted_answers.load(), 1);
  EXPECT_TRUE(incoming_files().empty());
  EXPECT_EQ(lib->disk_guard().reserved(), 0u);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(lib->cache_path(h, "IMG_0001.JPG"), ec));
}

TEST_F(PhotoHomeNodeTest, APhotoHomeSendingMoreOrFewerBytesLeavesNoPart) {
  const Hash32 h = home_photo(kStalled, false);
  // Around the 40 announced bytes: 45 must be refused as too many and 35 as an early end, each
  // with its own message.
  const struct {
    std::size_t bytes;
    std::string text;
  } cases[] = {
      {kStalled.size() + 5, "protocol: more bytes than announced"},
      {kStalled.size() - 5, "protocol: the stream ended early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Replaced between fetches. The handler reads the script again for each request, so the new
    // numbers hold even if the client reuses the first session.
    home_handler->scripted = HomeHandler::Script{c.bytes, true};
    const auto got = run(viewer_open_original(real_handles(), h));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status(), 500);
    EXPECT_EQ(got.error().message(), c.text);
    EXPECT_TRUE(incoming_files().empty());
    EXPECT_EQ(lib->disk_guard().reserved(), 0u);
  }
  // One answer for each case. The first failure left nothing in the cache, so the second fetch had
  // to ask the Photo home again.
  EXPECT_EQ(home_handler->scripted_answers.load(), 2);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(lib->cache_path(h, "IMG_0001.JPG"), ec));
}

}  // namespace
