// An independent implementation checks the transfer messages both ways:
// python3-cbor2 decodes what our writers make to the maps it expects and
// re-encodes them canonically to the same bytes, and the hostile maps it
// encodes are refused by our readers with the expected error.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "qor/cbor/decode.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/fetch_msg/fetch_msg.hpp"
#include "qor/transfer/msg/backup.hpp"
#include "qor/transfer/msg/phone_stats.hpp"
#include "qor/transfer/photosource/photosource.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_transfer::msg {
namespace {

using qor_cbor::Bytes;
using qor_cbor::Value;

// Both tests run this one script, with `check` to read files written here and with `make` to write
// files for the readers here.
const std::string kScript =
    std::string(qor_testing::source_dir() + "/core/transfer/msg/data") + "/cbor2_expect.py";

// A hash made of one repeated byte stands out in a failed comparison. The values are fixed because
// the script compares the messages with maps of its own.
Hash32 filled(std::uint8_t b) {
  Hash32 h;
  h.bytes.fill(b);
  return h;
}

// Sixteen bytes of 0x33, unlike the 0x11 and 0x22 hashes and the 0x44 device id, so an id written
// in the wrong place shows up.
qor_record::ids::PersonId person() {
  qor_record::ids::PersonId p;
  p.bytes.fill(0x33);
  return p;
}

// The map goes out as `name`.cbor. Binary mode matters: a text stream may translate a 0x0A byte
// and so change the encoding. The stream closes when the function returns, so each file is
// complete before the script is started.
void write(const qor_testkit::TempDir& dir, const std::string& name, const Map& m) {
  const Bytes b = Value(m).encode();
  std::ofstream out(dir.path() / (name + ".cbor"), std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Sets each field except duration_ms and album_mark, which the video below covers. The negative
// offset and latitude make item_into write negative integers. In units of 1e-7 degrees the
// coordinates are -33.8 and 151.2, and availability 7 is all three bits, 1 + 2 + 4.
photosource::PhotoItem photo() {
  photosource::PhotoItem p;
  p.hash = filled(0x11);
  p.size = 2048;
  p.person = person();
  p.capture_ms = 1700000000000;
  p.offset_min = -120;
  p.media = 1;
  p.coords = std::pair<std::int64_t, std::int64_t>(-338000000, 1512000000);
  p.width = 4032;
  p.height = 3024;
  p.availability = 7;
  return p;
}

// Each write leaves one file in the directory, and the script judges them together at the end. A
// message added here therefore needs its counterpart in the script.
TEST(Cbor2, DecodesEveryWriterToTheExpectedMap) {
  qor_testkit::TempDir dir("qor-transfer-cbor2");
  const Hash32 h1 = filled(0x11), h2 = filled(0x22);

  write(dir, "session_accept", SessionAccept{SessionAccept::backup, 1000, person(), 42}.to_map());
  ManifestItem item;
  item.item_id = "IMG-1";
  item.file_name = "IMG_0001.HEIC";
  item.taken_ms = 1700000000000;
  item.offset_min = -60;
  item.format = "heic";
  item.media = 1;
  item.source_modified_ms = -5;
  write(dir, "manifest_page", ManifestPage{1, {item}, true}.to_map());
  // The defaults let a call name just what its code needs: already_here passes the held hash,
  // resume passes the offset 512, and the others leave both at their empty values.
  auto answer = [](std::string id, AnswerCode code, std::uint64_t offset = 0, Hash32 held = {}) {
    AnswerItem a;
    a.item_id = std::move(id);
    a.code = code;
    a.offset = offset;
    a.held = held;
    return a;
  };
  // Built apart from the others because the helper has no parameter for the preview flag.
  AnswerItem wants = answer("a", AnswerCode::send);
  wants.preview = true;
  write(dir, "manifest_answer",
        ManifestAnswer{3,
                       {wants, answer("b", AnswerCode::already_here, 0, h2),
                        answer("c", AnswerCode::resume, 512), answer("d", AnswerCode::no_room),
                        answer("e", AnswerCode::too_large)}}
            .to_map());
  // This to_map takes the message type as an argument, so the caller chooses which kind of stored
  // message is written.
  write(dir, "stored", Stored{"IMG-1", 1, h1, true, 1700000000000}.to_map(kind::stored_backup));
  write(dir, "file_refused", FileRefused{"IMG-2", 2, 4, retry::never}.to_map());
  write(dir, "session_summary", SessionSummary{12, 99}.to_map());
  write(dir, "recheck", Recheck{{h1, h2}, {}, true}.to_map());
  write(dir, "file_header", FileHeader{"IMG-1", part_kind::preview_1600, 0, 300, h1}.to_map());

  // The counterpart of photo(): person, offset, coordinates and dimensions stay unset, so keys 4,
  // 6, 9, 11 and 12 must be missing, while keys 13 and 16 appear. The capture time stays 0 and is
  // still written under key 5.
  photosource::PhotoItem video;
  video.hash = h2;
  video.size = 1;
  video.media = 2;
  video.duration_ms = 4500;
  video.album_mark = true;
  video.availability = photosource::available::original;
  // Thirteen digits, a dash and 64 hex digits make 78 bytes, below the 256 a timeline query
  // accepts. The page carries the cursor as a byte string, not as text.
  std::string cursor = "1700000000000-";
  for (int i = 0; i < 32; ++i) cursor += "ab";
  write(dir, "photo_page",
        photosource::PhotoPage{{photo(), video}, Bytes(cursor.begin(), cursor.end()), 5}.to_map());
  // The values follow the order of AlbumItem's members. Several neighbours are strings, so
  // swapping two of them in the struct would still compile and put each under the other's key.
  photosource::AlbumItem album{"a1",         "Trip",       photosource::AlbumItem::trip,
                               "2024-01-01", "2024-01-05", 3,
                               {person()},   h1,           "Oslo"};
  write(dir, "album_list", photosource::AlbumList{{album}, 9, true}.to_map());
  photosource::PhotoItem marked = photo();
  marked.album_mark = true;  // never written in a photo's details
  // PhotoInfo clears the mark on its own copy, so key 16 has to be missing here although the item
  // sets it; the video in photo_page shows the same mark written.
  write(dir, "photo_info", photosource::PhotoInfo{marked, {"a1", "a2"}, "IMG_0001.JPG"}.to_map());
  write(
      dir, "blob_header",
      fetch_msg::BlobHeader{fetch_msg::BlobHeader::part, h1, "image/heic", 1000, 100, 50}.to_map());
  write(dir, "get_blob",
        fetch_msg::GetBlob{h1, fetch_msg::blob_kind::original, 0, 10, h2}.to_map());
  const auto pieces = fetch_msg::globe_pieces(Value(Map{}.with(1, 2)));
  // The small map has to fit in one piece. The assertion stops the test before pieces[0] is used
  // on an empty list.
  ASSERT_EQ(pieces.pieces.size(), 1u);
  write(dir, "globe_part", fetch_msg::GlobePart{pieces.pieces[0], 3, 0, 1, pieces.form}.to_map());

  namespace rm = replica_msg;
  write(dir, "replica_start",
        rm::ReplicaStart{rm::scope::kept_albums, {"Summer"}, {h1}, true}.to_map());
  // Kept in a variable because list_request further down asks for the same key.
  rm::Bucket bucket{{person().bytes, 2024, 7}, 2, 3000, h2};
  write(dir, "inventory", rm::Inventory{2, {bucket}, true, 55}.to_map());
  // Values that must not reach the bytes as they stand are set too, so a writer that began to pass
  // them through would no longer match the script's map.
  rm::ReplicaItem ri;
  ri.hash = h1;
  ri.size = 10;
  ri.rel_path = "Anna/2024/IMG.JPG";
  ri.capture_ms = -4;  // written as 0
  ri.capture_offset_min = -300;
  ri.media = 1;
  qor_record::ids::DeviceId dev;
  dev.bytes.fill(0x44);
  ri.source_device = dev;
  ri.coords = std::pair<std::int64_t, std::int64_t>(-1, -2);
  ri.previews = 7;
  ri.width = 4000;
  ri.height = 3000;
  ri.duration_ms = 9;
  ri.capture_local = "2024-07-01T10:00:00";  // never on the wire
  ri.mtime_ms = -1;
  write(dir, "list_page", rm::ListPage{{ri}, Bytes{0, 0, 0, 0, 0, 0, 7, 208}}.to_map());
  write(dir, "need", rm::Need{{{h1, 1, 0}, {h2, 3, 5}}}.to_map());
  write(dir, "file_failed", rm::FileFailed::of(h1, 1, 42).to_map());
  write(dir, "pass_end", rm::PassEnd{false, 77, 4, true}.to_map());

  // What phones and askers send, as our writers make it for the tests'
  // phone and the desktop's fetch client.
  write(dir, "session_start", SessionStart{1, 40, 123456}.to_map());
  write(dir, "hash_report", HashReport{{HashReportItem{"a", h1, 5}}}.to_map());
  write(dir, "file_done", FileDone{"IMG-1", 1, h2, 2000}.to_map());
  write(dir, "session_end", SessionEnd{std::nullopt, 1, 2, 3, 6}.to_map());
  PhoneStats stats;
  stats.on_phone = 10;
  stats.stored = 9;
  stats.to_copy = 1;
  // A list of pairs in the struct, but a map under key 5 in the message: {1: 4, 8: 2}.
  stats.left_out = {{1, 4}, {8, 2}};
  write(dir, "phone_stats", stats.to_map());
  // All six fields are set, so the query carries each of its keys from 1 to 6.
  photosource::TimelineQuery q;
  q.cursor = Bytes{'n', 'e', 'x', 't'};
  q.page_size = 50;
  q.persons = {person()};
  q.first_day = "2024-01-01";
  q.last_day = "2024-02-29";
  q.known_version = 3;
  write(dir, "timeline_query", q.to_map());
  write(dir, "get_album_photos", fetch_msg::GetAlbumPhotos{"album-1", Bytes(8, 0), 100}.to_map());
  write(dir, "get_globe", fetch_msg::GetGlobe{person(), 0, 4}.to_map());
  write(dir, "globe_data", fetch_msg::GlobeData{Value(R"({"places":["Oslo"]})"), 3}.to_map());
  write(dir, "get_photo_info", fetch_msg::GetPhotoInfo{h1}.to_map());
  write(dir, "replica_accept", rm::ReplicaAccept{}.to_map());
  write(dir, "inventory_request", rm::InventoryRequest{2, {{person().bytes, 2024}}}.to_map());
  write(dir, "list_request", rm::ListRequest{{bucket.key}, Bytes(8, 0)}.to_map());
  write(dir, "replica_file_header", rm::FileHeader{h1, 3, 10, 300, "Anna/2024/IMG.JPG"}.to_map());
  write(dir, "replica_file_done", rm::FileDone{h2, 1}.to_map());
  write(dir, "replica_stored", rm::Stored{{{h1, 1}, {h2, 3}}, rm::copy_kind::mirror}.to_map());
  write(dir, "confirm_query", rm::ConfirmQuery{{h1, h2}}.to_map());
  write(dir, "confirm_answer", rm::ConfirmAnswer{{h1}, {}}.to_map());

  // The script sees nothing but the files, so this has to come after the last write. Its output
  // and error text are printed to explain a nonzero status.
  const auto r =
      qor_testkit::run_command("/usr/bin/python3 '" + kScript + "' check '" + dir.str() + "'");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The named reader behind the message type check, as its receiver runs it.
std::string read_as(const std::string& reader, const Map& m) {
  // The type check comes first, so a map without a usable key 0 gives that error and the named
  // reader never runs. The type's number is not compared with the reader's name.
  auto type = message_type(m);
  if (!type) return type.error().message();
  // The readers return different types; reducing each result to "ok" or its message lets one table
  // hold them all.
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  static const std::map<std::string, std::function<std::string(const Map&)>> readers = {
      {"manifest_page", [&](const Map& x) { return text(ManifestPage::from_map(x)); }},
      {"file_header", [&](const Map& x) { return text(FileHeader::from_map(x)); }},
      {"timeline_query",
       [&](const Map& x) { return text(photosource::TimelineQuery::from_map(x)); }},
      {"get_blob", [&](const Map& x) { return text(fetch_msg::GetBlob::from_map(x)); }},
      {"list_page", [&](const Map& x) { return text(replica_msg::ListPage::from_map(x)); }},
      {"need", [&](const Map& x) { return text(replica_msg::Need::from_map(x)); }},
  };
  // at() throws for a name missing from the table, so a reader the script names but this test
  // lacks cannot be passed over.
  return readers.at(reader)(m);
}

TEST(Cbor2, HostileMapsItEncodesAreRefusedWithTheExpectedError) {
  // The reverse direction: the script fills the directory with encoded maps and a manifest that
  // says which reader gets each one and what it must answer.
  qor_testkit::TempDir dir("qor-transfer-cbor2");
  const auto r =
      qor_testkit::run_command("/usr/bin/python3 '" + kScript + "' make '" + dir.str() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream manifest(qor_testkit::read_file(dir.path() / "manifest"));
  std::string line;
  int cases = 0;
  while (std::getline(manifest, line)) {
    // A line is a case name, a reader and the expected message, split by tabs. For "x", "need" and
    // a message, the tabs are at 1 and 6, so the reader is the 4 characters from 2 and the message
    // runs from 7 to the end of the line.
    const auto tab1 = line.find('\t');
    const auto tab2 = line.find('\t', tab1 + 1);
    const std::string name = line.substr(0, tab1);
    const std::string reader = line.substr(tab1 + 1, tab2 - tab1 - 1);
    const std::string expected = line.substr(tab2 + 1);
    const std::string text = qor_testkit::read_file(dir.path() / (name + ".cbor"));
    auto v = qor_cbor::decode(Bytes(text.begin(), text.end()));
    // These maps must be well-formed CBOR that our decoder accepts; otherwise the refusal would
    // come from the decoder and the message reader would go untested.
    ASSERT_TRUE(v && v->as_map()) << name;
    EXPECT_EQ(read_as(reader, *v->as_map()), expected) << name;
    ++cases;
  }
  // A short or empty manifest would otherwise pass, since the loop would simply check less. Adding
  // a case to the script means raising this number.
  EXPECT_EQ(cases, 18);
}

}  // namespace
}  // namespace qor_transfer::msg
