// Request streams over real QUIC: their size and time limits, page sizes,
// unchanged answers, refused and unknown types, the busy refusal, globe
// pieces and the source's errors.

#include "fetch_fixture.hpp"

namespace fetch_test {
namespace {

// The limit is tried on both sides of its edge over one connection: 4097 bytes get a reset with
// application code 7 and no answer, 4096 bytes get the album list. The second half also shows that
// the refusal cost a stream and not the session.
TEST_F(FetchTest, RequestOf4097BytesIsStoppedAndResetWith7And4096IsRead) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    auto big = ph::padded_request(ps::kind::get_albums, 4097);
    auto s = co_await ph::raw_request(conn, big, true);
    CO_ASSERT_TRUE(s.has_value());
    auto a = co_await ph::read_answer(s->recv);
    CO_ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().app_code(), std::optional<std::uint64_t>(7)) << a.error().message();

    auto fits = ph::padded_request(ps::kind::get_albums, 4096);
    s = co_await ph::raw_request(conn, fits, true);
    auto ok = co_await ph::read_answer(s->recv);
    CO_ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->map.get_u(0)->as_uint(), ps::kind::album_list);
  });
}

TEST_F(FetchTest, SilentStreamIsResetWith8After30s) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    const std::uint8_t half[2] = {0, 0};
    auto s = co_await ph::raw_request(conn, half, false);
    CO_ASSERT_TRUE(s.has_value());
    // The limit runs on the manual clock from when the service takes up the stream. If the clock
    // were advanced before that, the 30 s would count from a later moment than the test assumes
    // and the reset would not come at the second advance.
    co_await sync(conn);  // the silent stream's task started before this one
    auto ex = co_await asio::this_coro::executor;
    // The read runs as its own task because it ends only with the reset, and this body has to go
    // on and move the clock.
    auto answer = qa::spawn(ex, ph::read_answer(s->recv));
    clock->advance(29s);
    // Real time for a reset sent too early to arrive; without it the next check could pass simply
    // because nothing had been delivered yet.
    co_await settle();
    EXPECT_FALSE(answer.is_finished());
    clock->advance(1s);
    auto a = co_await answer.join();
    // Two layers: the outer value says the task was joined, the inner one must be the read's error
    // that carries the reset code.
    CO_ASSERT_TRUE(a && !a->has_value());
    EXPECT_EQ(a->error().app_code(), std::optional<std::uint64_t>(8));
    EXPECT_FALSE(conn.close_reason().has_value());
  });
}

TEST_F(FetchTest, PageSizesAskedOfTheSource) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    for (std::optional<std::uint64_t> asked :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>(0),
          std::optional<std::uint64_t>(10'000)}) {
      ps::TimelineQuery q;
      q.page_size = asked;
      auto a = co_await ph::ask(conn, q.to_map());
      CO_ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->map.get_u(0)->as_uint(), ps::kind::photo_page);
      // Key 3 is the version. It equals TableSource::current, which timeline() does not put in its
      // page, so the service has to fill it in.
      EXPECT_EQ(a->map.get_u(3)->as_uint(), std::optional<std::uint64_t>(7));
      // Key 4 is the mark of an unchanged answer, seen as 1 in the next test; a page with data
      // leaves it out altogether.
      EXPECT_EQ(a->map.get_u(4), nullptr);
      fm::GetAlbumPhotos g;
      g.album_id = "a1";
      g.page_size = asked;
      a = co_await ph::ask(conn, g.to_map());
      CO_ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->map.get_u(0)->as_uint(), ps::kind::photo_page);
    }
    // Each asked size goes through timeline() and then album_photos(), hence the pairs: no size
    // becomes 200, 0 is raised to 1 and 10'000 is cut to 500.
    EXPECT_EQ(source->sizes, (std::vector<std::uint64_t>{200, 200, 1, 1, 500, 500}));
  });
}

TEST_F(FetchTest, CurrentVersionIsAnsweredUnchangedWithoutAskingForData) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    ps::TimelineQuery q;
    // Equal to TableSource::current, so the asker already holds what the source would give.
    q.known_version = 7;
    auto a = co_await ph::ask(conn, q.to_map());
    CO_ASSERT_TRUE(a.has_value());
    const Map page = Map{}
                         .with(0, ps::kind::photo_page)
                         .with(1, qor_cbor::Value(qor_cbor::Array{}))
                         .with(3, 7u)
                         .with(4, 1u);
    // Comparing whole maps also proves that no further key is sent. The layouts differ: a photo
    // page has its version under 3 and the unchanged mark under 4, an album list has them under 2
    // and 3.
    EXPECT_EQ(a->map, page);
    a = co_await ph::ask(conn, Map{}.with(0, ps::kind::get_albums).with(1, 7u));
    CO_ASSERT_TRUE(a.has_value());
    const Map list = Map{}
                         .with(0, ps::kind::album_list)
                         .with(1, qor_cbor::Value(qor_cbor::Array{}))
                         .with(2, 7u)
                         .with(3, 1u);
    EXPECT_EQ(a->map, list);
    // data_asks counts timeline(), albums() and album_photos() but not version(), so zero shows
    // that both answers were made without asking these three.
    EXPECT_EQ(source->data_asks, 0);
    // Another version gets the data.
    a = co_await ph::ask(conn, Map{}.with(0, ps::kind::get_albums).with(1, 6u));
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->map.get_u(1)->as_array()->size(), 1u);
    EXPECT_EQ(source->data_asks, 1);
  });
}

TEST_F(FetchTest, RefusedAndUnknownTypesAndMalformedFields) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    // One request that must be refused, with the error code and request type its answer has to
    // carry and whether the refusal is logged as malformed.
    struct Case {
      Map request;
      ErrorCode code;
      std::optional<std::uint64_t> number;
      bool logged;
    };
    fm::GetBlob short_hash;
    auto blob31 = short_hash.to_map();
    // The type stays valid and only the hash is wrong, one byte short of a Hash32, so the refusal
    // must come from reading the fields.
    blob31.insert(1, qor_cbor::Bytes(31, 1));
    // Type 27 is recognised but refused as a missing feature, while 99 is not recognised at all.
    // The not_found and not_available cases are well formed: TableSource knows only hash_n(1) and
    // album "a1", and the_globe is unset here.
    for (const Case& c : {
             Case{Map{}.with(0, 27u), ErrorCode::feature_missing, 27, false},
             Case{Map{}.with(0, 99u), ErrorCode::unknown_message, 99, false},
             Case{blob31, ErrorCode::malformed, 21, true},
             Case{Map{}.with(0, ps::kind::get_albums).with(1, "x"), ErrorCode::malformed, 18, true},
             Case{Map{}.with(0, ps::kind::get_photo_info).with(1, hash_n(9).bytes),
                  ErrorCode::not_found, 25, false},
             Case{fm::GetAlbumPhotos{"nope", {}, {}}.to_map(), ErrorCode::not_found, 20, false},
             Case{fm::GetGlobe{}.to_map(), ErrorCode::not_available, 23, false},
         }) {
      // Log lines are counted per case, so those of the case before must go first.
      log.clear();
      auto a = co_await ph::ask(conn, c.request);
      CO_ASSERT_TRUE(a.has_value());
      const auto e = error_of(a->map);
      EXPECT_EQ(e.code, c.code) << c.number.value_or(0);
      EXPECT_FALSE(e.fatal);
      EXPECT_EQ(e.number, c.number);
      EXPECT_FALSE(e.message.has_value());
      if (c.code == ErrorCode::unknown_message) {
        EXPECT_EQ(e.details, std::optional<Map>(Map{}.with(5, *c.number)));
      }
      // The error is a complete answer on a stream that ends normally, unlike the resets for size
      // and time.
      EXPECT_TRUE(a->end.finished);
      const auto lines = log.with_message("fetch request malformed");
      EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
      if (c.logged && *c.number == 21) {
        EXPECT_EQ(lines[0].fields.at("what"), "get_blob");
      }
      if (c.code == ErrorCode::unknown_message) {
        // An unknown type must leave no line at all under the fetch service's own log target, not
        // just no malformed line.
        EXPECT_EQ(fetch_lines(log), 0u);
      }
    }
  });
}

TEST_F(FetchTest, BusyBeyondTheRequestLimit) {
  Limits lowered;
  // With one slot, the single held request below is enough to make each later one busy.
  lowered.requests = 1;
  handler->set_limits(lowered);
  // Makes timeline() wait on its condition variable until release(), so the request keeps its slot
  // for as long as the test needs.
  source->hold = true;
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    auto ex = co_await asio::this_coro::executor;
    auto held = qa::spawn(ex, ph::ask(conn, ps::TimelineQuery{}.to_map()));
    // timeline() raises this count just before it waits, so from here on the slot is surely taken.
    // Without the wait, a later stream could win the slot and be served.
    EXPECT_TRUE(co_await eventually([&] { return source->entered_now() >= 1; }));
    // A silent busy stream, then one whose type is read.
    const std::uint8_t half[2] = {0, 0};
    auto silent = co_await ph::raw_request(conn, half, false);
    auto a =
        co_await ph::ask(conn, Map{}.with(0, ps::kind::get_photo_info).with(1, hash_n(1).bytes));
    CO_ASSERT_TRUE(a.has_value());
    const Map busy = Map{}
                         .with(0, 3u)
                         .with(1, ErrorCode::busy.code())
                         .with(2, false)
                         .with(4, kBusyWaitMs)
                         .with(5, ps::kind::get_photo_info);
    // The type could be read, so the refusal comes at once, with no move of the clock, and names
    // that type under key 5.
    EXPECT_EQ(a->map, busy);
    // This stream never sends its type. The refusal waits for it until 5 s have passed on the
    // manual clock, tried here as 4 s and then 1 s, and then goes out without a number.
    auto quiet = qa::spawn(ex, ph::read_answer(silent->recv));
    clock->advance(4s);
    co_await settle();
    EXPECT_FALSE(quiet.is_finished());
    clock->advance(1s);
    auto q = co_await quiet.join();
    CO_ASSERT_TRUE(q && q->has_value());
    const auto e = error_of((*q)->map);
    EXPECT_EQ(e.code, ErrorCode::busy);
    EXPECT_EQ(e.after_ms, std::optional<std::uint64_t>(kBusyWaitMs));
    EXPECT_FALSE(e.number.has_value());
    // The held request was served all along.
    source->release();
    // This join can end only after release(), since until then timeline() is still waiting for
    // hold to clear.
    auto h = co_await held.join();
    CO_ASSERT_TRUE(h && h->has_value());
    EXPECT_EQ((*h)->map.get_u(0)->as_uint(), ps::kind::photo_page);
  });
}

TEST_F(FetchTest, GlobeWholeOrInPieces) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    source->the_globe = GlobeData{qor_cbor::Value("{\"trips\":[]}"), 3};
    fm::GetGlobe g;
    // Piece 3 does not exist in so small a globe, yet the answer is the whole globe: the piece
    // number has no effect when no splitting is needed.
    g.piece = 3;
    auto a = co_await ph::ask(conn, g.to_map());
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->map, source->the_globe->to_map());

    // 5 pieces: 4 of 900,000 bytes and one more.
    source->the_globe = GlobeData{qor_cbor::Value(std::string(4 * 900'000 + 10, 'g')), 9};
    // Pieces count from 0, so 3,600,010 bytes give pieces 0 to 4 and 5 is the first number out of
    // range.
    g.piece = 5;
    a = co_await ph::ask(conn, g.to_map());
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(error_of(a->map).code, ErrorCode::malformed);
    EXPECT_EQ(error_of(a->map).number, std::optional<std::uint64_t>(23));
    g.piece = 2;
    g.version = 8;  // stale: the asker starts again at piece 0
    a = co_await ph::ask(conn, g.to_map());
    CO_ASSERT_TRUE(a.has_value());
    // Piece 2 was asked, but the stale version turns the answer into piece 0. Key 3 is the piece,
    // key 4 the number of pieces, key 2 the current version and key 1 the text.
    EXPECT_EQ(a->map.get_u(3)->as_uint(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(a->map.get_u(4)->as_uint(), std::optional<std::uint64_t>(5));
    EXPECT_EQ(a->map.get_u(2)->as_uint(), std::optional<std::uint64_t>(9));
    EXPECT_EQ(a->map.get_u(1)->as_text()->size(), 900'000u);
    g.version = 9;
    g.piece = 4;
    a = co_await ph::ask(conn, g.to_map());
    CO_ASSERT_TRUE(a.has_value());
    // The first four pieces take 3,600,000 of the 3,600,010 bytes, which leaves 10 for the last.
    EXPECT_EQ(a->map.get_u(1)->as_text()->size(), 10u);
    // More than 64 pieces: limit_exceeded.
    source->the_globe = GlobeData{qor_cbor::Value(std::string(65 * 900'000 + 1, 'g')), 10};
    // Version 9 would be stale against 10, so it is dropped. The piece is still 4, well within the
    // 66 that 58,500,001 bytes would need, so the refusal is for the total and not for the piece
    // asked.
    g.version.reset();
    a = co_await ph::ask(conn, g.to_map());
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(error_of(a->map).code, ErrorCode::limit_exceeded);
  });
}

TEST_F(FetchTest, SourceErrorsAreAnsweredWithoutTheirText) {
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    for (const auto& [fail, code, wait] :
         {std::tuple{SourceError::bad_request("cursor"), ErrorCode::malformed,
                     std::optional<std::uint64_t>{}},
          std::tuple{SourceError::storage("no such table: photos"), ErrorCode::internal,
                     std::optional<std::uint64_t>{}},
          std::tuple{SourceError::busy(5000), ErrorCode::busy,
                     std::optional<std::uint64_t>(5000)}}) {
      // timeline() returns this error in place of a page, so one and the same request meets each
      // kind of failure in turn.
      source->fail = fail;
      auto a = co_await ph::ask(conn, ps::TimelineQuery{}.to_map());
      CO_ASSERT_TRUE(a.has_value());
      const auto e = error_of(a->map);
      EXPECT_EQ(e.code, code);
      // The source's own wait of 5000 ms is passed on to the asker; the other two errors carry
      // none.
      EXPECT_EQ(e.after_ms, wait);
      EXPECT_EQ(e.number, std::optional<std::uint64_t>(ps::kind::timeline_query));
      // The texts given to the errors above, such as the one naming a table, must stay on the
      // computer.
      EXPECT_FALSE(e.message.has_value());
    }
    source->fail.reset();
    co_await sync(conn);
    // None of the three failures may end the session, not even the internal one.
    EXPECT_FALSE(conn.close_reason().has_value());
  });
}

}  // namespace
}  // namespace fetch_test
