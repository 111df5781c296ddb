// The library's source over a real library in a temporary folder: the
// local-day filter and its cursors, album pages by position, details and
// blob look-ups; and, through the service over real QUIC, an index that
// lost its photos table.

#include "qor/transfer/fetch/library_source.hpp"
#include "fetch_fixture.hpp"
#include "qor/testkit/command.hpp"
#include "reads_fixture.hpp"

namespace fetch_test {
namespace {

namespace ix = qor_library::index;

// The album service's stand-in: fixed albums with marks, a globe and a
// version.
class FixedAlbums final : public AlbumProvider {
 public:
  std::uint64_t version() const override { return 11; }
  SourceResult<std::vector<AlbumItem>> albums() const override {
    AlbumItem a;
    a.id = "trip";
    a.name = "Trip";
    a.album_kind = AlbumItem::trip;
    return std::vector<AlbumItem>{a};
  }
  // An empty optional means that the album is unknown, which differs from a known album with no
  // photos.
  std::optional<std::vector<std::pair<Hash32, bool>>> album_photos(
      const std::string& album) const override {
    if (album != "trip") return std::nullopt;
    return list;
  }
  // Searches the same list that album_photos returns, so the two always agree on what the album
  // holds; the mark plays no part.
  std::vector<std::string> albums_of(const Hash32& hash) const override {
    for (const auto& [h, mark] : list) {
      if (h == hash) return {"trip"};
    }
    return {};
  }
  std::optional<GlobeData> globe(const std::optional<PersonId>&) const override {
    return GlobeData{qor_cbor::Value("{}"), 11};
  }
  // Public so that a test can set order and marks directly. The index in this list is the position
  // that album cursors count.
  std::vector<std::pair<Hash32, bool>> list;
};

// 2024-05-01T00:00:00Z.
constexpr std::int64_t kMay1 = 1'714'521'600'000;
constexpr std::int64_t kHour = 3'600'000;

// Takes the instant in UTC milliseconds, the local text and the offset in minutes separately, so a
// row can lack the last two.
ix::PhotoRow dated(std::uint8_t n, std::int64_t capture, std::optional<std::string> local,
                   std::optional<std::int32_t> offset) {
  auto row = library_test::photo_row(hash_n(n), capture);
  row.capture_local = std::move(local);
  row.capture_offset_min = offset;
  return row;
}

class LibrarySourceTest : public FetchOver<library_test::ReadsTest> {
 protected:
  void SetUp() override {
    // The base class goes first, because the source below is built on the library it sets up.
    FetchOver<library_test::ReadsTest>::SetUp();
    // The test and the source share this object, so a list filled in later is what the source
    // sees.
    albums = std::make_shared<FixedAlbums>();
    lsource = std::make_shared<LibrarySource>(*lib, albums);
  }
  std::vector<Hash32> hashes(const PhotoPage& p) {
    std::vector<Hash32> out;
    for (const auto& it : p.items) out.push_back(it.hash);
    return out;
  }

  std::shared_ptr<FixedAlbums> albums;
  std::shared_ptr<LibrarySource> lsource;
};

// The filter goes by the day on the photographer's clock, not by a span of instants. Photo 2 was
// taken between photos 1 and 3 in UTC, yet it is left out while both of them are in.
TEST_F(LibrarySourceTest, OneLocalDayIncludesLateEveningAtUtcMinus10) {
  add_photos({
      // 23:30 on 1 May at UTC-10 is 09:30 UTC on 2 May.
      dated(1, kMay1 + 24 * kHour + 9 * kHour + kHour / 2, "2024-05-01T23:30:00.000", -600),
      // 11:00 on 2 May at UTC+10: 01:00 UTC on 2 May, another local day.
      dated(2, kMay1 + 25 * kHour, "2024-05-02T11:00:00.000", 600),
      // Without its local text: the UTC date of time and offset.
      dated(3, kMay1 + 12 * kHour, std::nullopt, std::nullopt),
      // 06:00 on 1 May at UTC+10: 20:00 UTC on 30 April.
      dated(4, kMay1 - 4 * kHour, "2024-05-01T06:00:00.000", 600),
      dated(5, kMay1 + 31 * 24 * kHour, "2024-06-01T00:00:00.000", 0),
  });
  ps::TimelineQuery q;
  // Both days are inclusive, so equal values ask for exactly one day.
  q.first_day = "2024-05-01";
  q.last_day = "2024-05-01";
  auto page = lsource->timeline(q, 200);
  ASSERT_TRUE(page.has_value());
  // Newest instant first: 09:30 UTC on 2 May, 12:00 UTC on 1 May, then 20:00 UTC on 30 April.
  EXPECT_EQ(hashes(*page), (std::vector<Hash32>{hash_n(1), hash_n(3), hash_n(4)}));
  EXPECT_FALSE(page->cursor.has_value());

  // Two at a time: the cursor continues after the second.
  auto first = lsource->timeline(q, 2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(hashes(*first), (std::vector<Hash32>{hash_n(1), hash_n(3)}));
  ASSERT_TRUE(first->cursor.has_value());
  const std::string cursor(first->cursor->begin(), first->cursor->end());
  // The cursor is text made of the last item's capture time, a hyphen and its hash. Here the time
  // is 1,714,521,600,000 + 43,200,000 = 1,714,564,800,000. The hash tells photos of the same
  // millisecond apart.
  EXPECT_EQ(cursor, std::to_string(kMay1 + 12 * kHour) + "-" + hash_n(3).text());
  q.cursor = first->cursor;
  auto second = lsource->timeline(q, 2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(hashes(*second), (std::vector<Hash32>{hash_n(4)}));
  // A page that reaches the end gives no cursor, and that is how a caller knows to stop.
  EXPECT_FALSE(second->cursor.has_value());

  // A cursor reaches only the library's parser.
  for (const qor_cbor::Bytes& bad :
       {qor_cbor::Bytes{'x', ';', ' ', 'D', 'R', 'O', 'P'}, qor_cbor::Bytes{0xff, 0xfe}}) {
    // The first value is text but not a time and a hash, the second is not even valid UTF-8. Both
    // must come back as a bad request and not as an empty page or a failure inside the library.
    q.cursor = bad;
    auto r = lsource->timeline(q, 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SourceError::Kind::bad_request);
  }
}

// Positions count the album's own list, including photos that cannot be shown, so a page may hold
// fewer items than asked for and still have a successor.
TEST_F(LibrarySourceTest, AlbumPagesByPosition) {
  add_photos({library_test::photo_row(hash_n(1), kMay1),
              library_test::photo_row(hash_n(2), kMay1, ix::photo_status::kDeletedHere),
              library_test::photo_row(hash_n(3), kMay1)});
  albums->list = {{hash_n(1), true}, {hash_n(2), false}, {hash_n(3), false}};
  // A page of 2 from the start covers positions 0 and 1. Position 1 is the deleted photo, which
  // leaves one item. A caller must therefore go by the cursor, not by the item count.
  auto page = lsource->album_photos("trip", std::nullopt, 2);
  ASSERT_TRUE(page.has_value() && page->has_value());
  // The deleted-here photo is left out; the cursor is the position 2.
  ASSERT_EQ((*page)->items.size(), 1u);
  EXPECT_TRUE((*page)->items[0].album_mark);
  EXPECT_EQ((*page)->cursor, std::optional<qor_cbor::Bytes>(album_cursor(2)));
  // The position is written as eight bytes, highest first.
  EXPECT_EQ(album_cursor(2), (qor_cbor::Bytes{0, 0, 0, 0, 0, 0, 0, 2}));
  auto next = lsource->album_photos("trip", album_cursor(2), 2);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(hashes(**next), std::vector<Hash32>{hash_n(3)});
  EXPECT_FALSE((*next)->items[0].album_mark);
  EXPECT_FALSE((*next)->cursor.has_value());

  // Position 3 is just past the last of three photos and gives an empty last page, while 4 lies
  // beyond the list and is refused below.
  auto at_end = lsource->album_photos("trip", album_cursor(3), 2);
  ASSERT_TRUE(at_end.has_value() && at_end->has_value());
  EXPECT_TRUE((*at_end)->items.empty());
  EXPECT_FALSE((*at_end)->cursor.has_value());
  // Seven bytes are the wrong length for a position, whatever they hold.
  for (const qor_cbor::Bytes& bad : {qor_cbor::Bytes(7, 0), album_cursor(4)}) {
    auto r = lsource->album_photos("trip", bad, 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SourceError::Kind::bad_request);
  }
  auto none = lsource->album_photos("nope", std::nullopt, 2);
  // An unknown album is a successful look-up with nothing in it, not an error; hence the two
  // levels of has_value.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(LibrarySourceTest, DetailsAndBlobLookUps) {
  auto row = library_test::photo_row(hash_n(1), kMay1, ix::photo_status::kHere, 5);
  row.mime = "image/heic";
  add_photos({row, library_test::photo_row(hash_n(2), kMay1, ix::photo_status::kDeletedHere)});
  add_file(hash_n(1), "Anna/IMG_0001.HEIC");
  put_file(library / "Anna/IMG_0001.HEIC");
  // Only the small preview exists, so kind 1 is found below while kind 2 is not.
  add_preview(hash_n(1), 320);
  albums->list = {{hash_n(1), false}};

  auto info = lsource->photo_info(hash_n(1));
  ASSERT_TRUE(info.has_value() && info->has_value());
  EXPECT_EQ((*info)->albums, std::vector<std::string>{"trip"});
  // Only the last part of the path is given out; the folder "Anna" stays behind.
  EXPECT_EQ((*info)->file_name, std::optional<std::string>("IMG_0001.HEIC"));
  // Compared for equality, so a bit for the missing large preview would fail the test.
  EXPECT_EQ((*info)->item.availability, ps::available::small_preview | ps::available::original);
  auto gone = lsource->photo_info(hash_n(2));
  ASSERT_TRUE(gone.has_value());
  // A photo deleted here looks the same as one that was never known.
  EXPECT_FALSE(gone->has_value());

  auto small = lsource->blob(hash_n(1), 1);
  ASSERT_TRUE(small.has_value());
  ASSERT_TRUE(std::holds_alternative<BlobFile>(*small));
  EXPECT_EQ(std::get<BlobFile>(*small).media_type, std::optional<std::string>("image/jpeg"));
  // NotHere means that the photo is known but this blob is missing; NoPhoto, below, means that the
  // photo itself is unknown or deleted here.
  EXPECT_EQ(lsource->blob(hash_n(1), 2), (SourceResult<BlobLookup>(NotHere{})));
  auto orig = lsource->blob(hash_n(1), 3);
  ASSERT_TRUE(orig.has_value());
  ASSERT_TRUE(std::holds_alternative<BlobFile>(*orig));
  // The size comes from the photo's row, and it is what the service later compares with the file
  // on disk.
  EXPECT_EQ(std::get<BlobFile>(*orig).recorded_size, std::optional<std::uint64_t>(5));
  EXPECT_EQ(std::get<BlobFile>(*orig).media_type, std::optional<std::string>("image/heic"));
  EXPECT_EQ(lsource->blob(hash_n(2), 3), (SourceResult<BlobLookup>(NoPhoto{})));
  EXPECT_EQ(lsource->blob(hash_n(9), 1), (SourceResult<BlobLookup>(NoPhoto{})));
}

TEST_F(LibrarySourceTest, RenamedPhotosTableIsInternalAndTheSessionGoesOn) {
  add_photos({library_test::photo_row(hash_n(1), kMay1)});
  // Puts the real library behind the service in place of the fixture's source; this has to happen
  // before the connection opens.
  handler = std::make_shared<FetchHandler>(lsource, clock);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await open();
    auto ok = co_await ph::ask(conn, ps::TimelineQuery{}.to_map());
    CO_ASSERT_TRUE(ok.has_value());
    // One photo in the first answer proves that the query worked, so the later error can only stem
    // from the rename.
    EXPECT_EQ(ok->map.get_u(1)->as_array()->size(), 1u);
    // The library's own readers may hold the file a moment: wait as they
    // would.
    const auto r =
        qor_testkit::run_command("sqlite3 -cmd '.timeout 10000' '" + lib->index_path().string() +
                                 "' 'ALTER TABLE photos RENAME TO photos_away'");
    EXPECT_EQ(r.err, "");
    CO_ASSERT_EQ(r.status, 0);
    auto a = co_await ph::ask(conn, ps::TimelineQuery{}.to_map());
    CO_ASSERT_TRUE(a.has_value());
    const auto e = error_of(a->map);
    EXPECT_EQ(e.code, ErrorCode::internal);
    EXPECT_EQ(e.number, std::optional<std::uint64_t>(ps::kind::timeline_query));
    // The phone learns the code and which request failed, but gets no message text, so no detail
    // of the index reaches it.
    EXPECT_FALSE(e.message.has_value());
    EXPECT_EQ(a->map.get_u(3), nullptr);
    // The session goes on: the album list does not need the table.
    auto more = co_await ph::ask(conn, Map{}.with(0, ps::kind::get_albums));
    CO_ASSERT_TRUE(more.has_value());
    EXPECT_EQ(more->map.get_u(0)->as_uint(), ps::kind::album_list);
    // A failed query must cost the phone one answer and not its connection.
    EXPECT_FALSE(conn.close_reason().has_value());
  });
}

}  // namespace
}  // namespace fetch_test

namespace fetch_test {
namespace {

class ViewerSourceTest : public FetchOver<library_test::ViewerReadsTest> {};

TEST_F(ViewerSourceTest, LargePreviewThatCannotBeMadeIsNotHereAndLogged) {
  // A catalogue photo whose original this Viewer does not hold.
  add_photos({library_test::photo_row(hash_n(1), kMay1, ix::photo_status::kElsewhere)});
  LibrarySource viewer(*lib, std::make_shared<FixedAlbums>());
  // Clears what the set-up logged, so that the count below covers the next look-up alone.
  log.clear();
  // Asking for the large preview makes the Viewer try to produce it. Without the original that
  // fails, which is answered as NotHere and logged once.
  EXPECT_EQ(viewer.blob(hash_n(1), 2), (SourceResult<BlobLookup>(NotHere{})));
  EXPECT_EQ(log.with_message("the Viewer could not make a 1600 px preview").size(), 1u);
  // The catalogue knows this photo, so a missing original is NotHere and not NoPhoto.
  EXPECT_EQ(viewer.blob(hash_n(1), 3), (SourceResult<BlobLookup>(NotHere{})));
}

}  // namespace
}  // namespace fetch_test
