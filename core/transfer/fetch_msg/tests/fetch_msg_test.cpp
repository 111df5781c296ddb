// The fetch protocol's readers and writers: limits, dates, cursors, blob
// headers and the globe cut into pieces.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "qor/cbor/decode.hpp"
#include "qor/transfer/fetch_msg/fetch_msg.hpp"
#include "qor/transfer/photosource/photosource.hpp"

namespace qor_transfer::fetch_msg {
namespace {

using photosource::TimelineQuery;
using qor_cbor::Array;

// The smallest query the reader accepts, with the type alone; each case adds the keys it is about.
Map timeline() { return Map{}.with(0, kind::timeline_query); }

TEST(TimelineQuery, PersonsCursorAndDatesInReadingOrder) {
  const Value p16(Bytes(16, 1));
  struct Case {
    const char* what;
    Map map;
    // No value means that the map must be accepted.
    std::optional<MsgError> error;
  };
  // The 65 persons are integers, so above_limit shows that the count is checked before any
  // element. Dates are checked for shape, month 1 to 12 and day 1 to 31, not against the calendar,
  // which is why 31 February passes. A date that is too long gives above_limit only from 17 bytes
  // on; at 16 bytes it is still wrong_type.
  const Case cases[] = {
      {"empty", timeline(), std::nullopt},
      {"64 persons", timeline().with(3, Array(64, p16)), std::nullopt},
      {"65 persons", timeline().with(3, Array(65, Value(1))), MsgError::above_limit(3)},
      {"15-byte person", timeline().with(3, Array{p16, Value(Bytes(15, 1))}),
       MsgError::wrong_type(3)},
      {"persons not a list", timeline().with(3, p16), MsgError::wrong_type(3)},
      {"256-byte cursor", timeline().with(1, Bytes(256, 0)), std::nullopt},
      {"257-byte cursor", timeline().with(1, Bytes(257, 0)), MsgError::above_limit(1)},
      {"text cursor", timeline().with(1, "abc"), MsgError::wrong_type(1)},
      {"page size text", timeline().with(2, "5"), MsgError::wrong_type(2)},
      {"2024-02-31", timeline().with(4, "2024-02-31"), std::nullopt},
      {"2024-13-01", timeline().with(4, "2024-13-01"), MsgError::wrong_type(4)},
      {"2024-00-10", timeline().with(4, "2024-00-10"), MsgError::wrong_type(4)},
      {"2024-01-32", timeline().with(4, "2024-01-32"), MsgError::wrong_type(4)},
      {"2024-01-00", timeline().with(4, "2024-01-00"), MsgError::wrong_type(4)},
      {"2024-1-01", timeline().with(4, "2024-1-01"), MsgError::wrong_type(4)},
      {"24-01-01", timeline().with(4, "24-01-01"), MsgError::wrong_type(4)},
      {"2024/01/01", timeline().with(4, "2024/01/01"), MsgError::wrong_type(4)},
      {"empty date", timeline().with(4, ""), MsgError::wrong_type(4)},
      {"16-byte date", timeline().with(4, "2024-01-01xxxxxx"), MsgError::wrong_type(4)},
      {"17-byte date", timeline().with(4, "2024-01-01xxxxxxx"), MsgError::above_limit(4)},
      {"date as integer", timeline().with(5, 20240101), MsgError::wrong_type(5)},
      {"version text", timeline().with(6, "1"), MsgError::wrong_type(6)},
      // Key 3 is read before key 1.
      {"bad cursor and persons", timeline().with(1, Bytes(300, 0)).with(3, Array(65, p16)),
       MsgError::above_limit(3)},
  };
  for (const Case& c : cases) {
    auto got = TimelineQuery::from_map(c.map);
    if (c.error) {
      // Must stop the test here, since error() may not be called on a result that holds a value.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    } else {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(got) << c.what << ": " << got.error();
    }
  }
  auto q = TimelineQuery::from_map(timeline().with(3, Array{p16}).with(4, "2024-02-31").with(6, 3));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->persons.size(), 1u);
  EXPECT_EQ(q->first_day, "2024-02-31");
  // An accepted query must survive being written and read again, with its impossible date
  // untouched.
  EXPECT_EQ(*TimelineQuery::from_map(q->to_map()), *q);
}

// An absent size gives 200, and a given one is clamped to 1 to 500. The largest 64-bit number
// shows that the clamp does not wrap.
TEST(TimelineQuery, PageSizesAreBounded) {
  EXPECT_EQ(photosource::page_size_of(std::nullopt), 200u);
  EXPECT_EQ(photosource::page_size_of(0), 1u);
  EXPECT_EQ(photosource::page_size_of(500), 500u);
  EXPECT_EQ(photosource::page_size_of(501), 500u);
  EXPECT_EQ(photosource::page_size_of(~std::uint64_t{0}), 500u);
}

TEST(FetchRequests, AlbumBlobGlobeAndPhotoInfo) {
  // Each case below copies this base with Map(album), so a key added for one case does not reach
  // the next.
  const Map album = Map{}.with(0, kind::get_album_photos);
  EXPECT_TRUE(GetAlbumPhotos::from_map(Map(album).with(1, std::string(1024, 'a'))));
  EXPECT_EQ(GetAlbumPhotos::from_map(Map(album).with(1, std::string(1025, 'a'))).error(),
            MsgError::above_limit(1));
  EXPECT_EQ(GetAlbumPhotos::from_map(album).error(), MsgError::missing(1));
  EXPECT_TRUE(GetAlbumPhotos::from_map(Map(album).with(1, "a").with(2, Bytes(256, 0))));
  EXPECT_EQ(GetAlbumPhotos::from_map(Map(album).with(1, "a").with(2, Bytes(257, 0))).error(),
            MsgError::above_limit(2));

  // A valid request for an original. The cases below replace one key or add one, so the key named
  // in the error is the one that was changed.
  const Map blob = Map{}.with(0, kind::get_blob).with(1, Bytes(32, 7)).with(2, 3);
  auto b = GetBlob::from_map(blob);
  ASSERT_TRUE(b);
  EXPECT_EQ(*GetBlob::from_map(b->to_map()), *b);
  // An optional key that is present but malformed is refused, not treated as absent.
  EXPECT_EQ(GetBlob::from_map(Map(blob).with(5, Bytes(31, 0))).error(), MsgError::wrong_type(5));
  EXPECT_TRUE(GetBlob::from_map(Map(blob).with(5, Bytes(32, 0)))->have);
  EXPECT_TRUE(GetBlob::from_map(Map(blob).with(2, 4)));
  EXPECT_EQ(GetBlob::from_map(Map(blob).with(2, 5)).error(), MsgError::wrong_type(2));
  EXPECT_EQ(GetBlob::from_map(Map(blob).with(2, 0)).error(), MsgError::wrong_type(2));
  EXPECT_EQ(GetBlob::from_map(Map(blob).with(1, Bytes(33, 0))).error(), MsgError::wrong_type(1));

  // GetGlobe's reader starts at key 1, so the number in key 0 has no effect on the result.
  EXPECT_EQ(GetGlobe::from_map(Map{}.with(0, 23).with(1, Bytes(15, 0))).error(),
            MsgError::wrong_type(1));
  auto g = GetGlobe::from_map(Map{}.with(0, 23).with(1, Bytes(16, 0)).with(2, 0));
  ASSERT_TRUE(g);
  // Piece 0 must stay distinct from no piece at all, because the key's presence is what asks for
  // the piecewise answer.
  EXPECT_EQ(g->piece, 0u);
  EXPECT_EQ(*GetGlobe::from_map(g->to_map()), *g);

  EXPECT_EQ(GetPhotoInfo::from_map(Map{}.with(0, 25)).error(), MsgError::missing(1));
  EXPECT_EQ(GetPhotoInfo::from_map(Map{}.with(0, 25).with(1, Bytes(16, 0))).error(),
            MsgError::wrong_type(1));
}

TEST(BlobHeader, OnlyAPartCarriesItsOffset) {
  // The offset of 40 is set although the status is whole, to show that to_map leaves it out.
  BlobHeader whole{BlobHeader::whole, Hash32{}, "image/jpeg", 100, 40, 100};
  const Map w = whole.to_map();
  EXPECT_EQ(w.get_u(5), nullptr);
  // Here the numbers fit together: 60 bytes from offset 40 reach the total of 100.
  BlobHeader part{BlobHeader::part, Hash32{}, "image/heic", 100, 40, 60};
  const Map p = part.to_map();
  EXPECT_EQ(p.get_uint(5), 40u);
  EXPECT_EQ(*BlobHeader::from_map(p), part);
  // A reader keeps key 5 only for a part.
  auto read_whole = BlobHeader::from_map(Map(w).with(5, 9));
  ASSERT_TRUE(read_whole);
  EXPECT_EQ(read_whole->offset, 0u);
  BlobHeader none;
  none.status = BlobHeader::no_photo;
  // Only the type and the status remain; fields without a value and the offset are not written.
  EXPECT_EQ(none.to_map().size(), 2u);
  EXPECT_EQ(BlobHeader::from_map(Map(p).with(3, std::string(257, 'x'))).error(),
            MsgError::above_limit(3));
  EXPECT_EQ(BlobHeader::from_map(Map(p).with(5, "x")).error(), MsgError::wrong_type(5));
  EXPECT_EQ(BlobHeader::from_map(Map{}.with(0, 22)).error(), MsgError::missing(1));
}

// For pieces of form text only: the pointer from as_text is used without a check.
std::string joined(const GlobePieces& g) {
  std::string all;
  for (const Value& v : g.pieces) all += *v.as_text();
  return all;
}

// Leaves the check to the CBOR decoder, so it depends on decode refusing a text string that is not
// UTF-8.
bool valid_utf8(const std::string& s) {
  auto v = qor_cbor::decode(Value(s).encode());
  return v.has_value();
}

TEST(GlobePieces, CutsTextOnCharacterBoundaries) {
  auto ascii = globe_pieces(Value(std::string(900001, 'a')));
  EXPECT_EQ(ascii.form, GlobeForm::text);
  ASSERT_EQ(ascii.pieces.size(), 2u);
  EXPECT_EQ(ascii.pieces[0].as_text()->size(), 900000u);
  EXPECT_EQ(ascii.pieces[1].as_text()->size(), 1u);

  // The limit itself does not cut, and no empty second piece follows.
  EXPECT_EQ(globe_pieces(Value(std::string(900000, 'a'))).pieces.size(), 1u);

  // A two-byte character at bytes 899,999 and 900,000.
  std::string split(899999, 'a');
  split += "\xc3\xa9";
  // Appended on its own because b and c are hex digits: written straight after \xa9 they would be
  // read as part of that escape.
  split += "bc";
  // The text has 900,003 bytes. The first cut, at 900,000, falls on the continuation byte 0xa9 and
  // moves back to 899,999, so the second piece holds the whole character and "bc", 4 bytes.
  auto moved = globe_pieces(Value(split));
  ASSERT_EQ(moved.pieces.size(), 2u);
  EXPECT_EQ(moved.pieces[0].as_text()->size(), 899999u);
  EXPECT_EQ(moved.pieces[1].as_text()->substr(0, 2), "\xc3\xa9");

  // The cutting loop does not run for an empty text; the piece comes from the final append, which
  // keeps the list from being empty.
  auto empty = globe_pieces(Value(std::string()));
  ASSERT_EQ(empty.pieces.size(), 1u);
  EXPECT_TRUE(empty.pieces[0].as_text()->empty());

  // Random texts of characters of 1 to 4 bytes.
  const char* chars[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8c\x8d"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    std::string text;
    // From 1,800,000 to 2,699,999 bytes, and the last character may add up to 3 more, so each text
    // is cut at least once.
    const std::size_t target = 1800000 + rng() % 900000;
    while (text.size() < target) text += chars[rng() % 4];
    auto g = globe_pieces(Value(text));
    // Shows that no byte is lost or doubled at a cut; the loop below checks the size and the
    // characters of each piece.
    EXPECT_EQ(joined(g), text);
    for (const Value& p : g.pieces) {
      EXPECT_LE(p.as_text()->size(), kGlobePieceBytes);
      EXPECT_TRUE(valid_utf8(*p.as_text()));
    }
  }
}

TEST(GlobePieces, OtherValuesAreCutFromTheirEncoding) {
  // The encoding is slightly longer than the 2,000,000 bytes it carries, so it is cut into two
  // full pieces and a shorter third.
  const Value big(Map{}.with(1, Bytes(2000000, 5)));
  auto g = globe_pieces(big);
  EXPECT_EQ(g.form, GlobeForm::encoded);
  ASSERT_EQ(g.pieces.size(), 3u);
  // The joined pieces must equal the encoding of the whole value; a single piece need not be valid
  // CBOR.
  Bytes all;
  for (const Value& p : g.pieces) all.insert(all.end(), p.as_bytes()->begin(), p.as_bytes()->end());
  EXPECT_EQ(all, big.encode());
  EXPECT_EQ(g.pieces[0].as_bytes()->size(), kGlobePieceBytes);
  // The last of three pieces: index 2 counts from 0, and count is 3. Key 5 carries the number of
  // the form, 2 for encoded.
  const Map part = GlobePart{g.pieces[2], 4, 2, 3, g.form}.to_map();
  EXPECT_EQ(part.get_uint(5), 2u);
  EXPECT_EQ(part.get_uint(3), 2u);
}

TEST(PhotoItems, ItemsAndDetailsWriteOnlyWhatIsKnown) {
  photosource::PhotoItem it;
  it.hash.bytes.fill(1);
  it.size = 5;
  it.media = 1;
  it.album_mark = true;
  Map m;
  photosource::item_into(m, it);
  std::vector<std::uint64_t> keys;
  for (const auto& [k, v] : m) keys.push_back(*k.as_uint());
  // Compares the whole list, so an unset field that was written anyway would fail here, as would a
  // change in key order.
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{1, 2, 5, 7, 16, 17}));

  const Map info = photosource::PhotoInfo{it, {}, std::nullopt}.to_map();
  EXPECT_EQ(info.get_uint(0), 26u);
  // The same item gave a key 16 above, but the details message leaves it out.
  EXPECT_EQ(info.get_u(16), nullptr);
  // An empty list is still written, as an empty array, while an optional without a value has no
  // key at all.
  EXPECT_TRUE(info.get_array(18)->empty());
  EXPECT_EQ(info.get_u(19), nullptr);

  const Map page = photosource::PhotoPage{{}, std::nullopt, 4, true}.to_map();
  // The flag set to true is written as the number 1.
  EXPECT_EQ(page.get_uint(4), 1u);
  EXPECT_EQ(page.get_u(2), nullptr);
  EXPECT_TRUE(page.get_array(1)->empty());
}

}  // namespace
}  // namespace qor_transfer::fetch_msg
