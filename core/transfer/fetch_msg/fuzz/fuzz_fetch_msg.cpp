// Bytes from a peer as one frame body through every fetch request reader
// and the blob header reader. What a reader accepts must write back to a
// map that reads the same; a globe text given in key 1 of a globe answer
// must cut into whole-character pieces that join to it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "qor/net/frame/frame.hpp"
#include "qor/transfer/fetch_msg/fetch_msg.hpp"
#include "qor/transfer/photosource/photosource.hpp"

using namespace qor_transfer;
using namespace qor_transfer::fetch_msg;

namespace {

template <class T>
void again(const Read<T>& got) {
  if (!got) return;
  auto back = T::from_map(got->to_map());
  if (!back || !(*back == *got)) std::abort();
}

void globe(const qor_cbor::Map& m) {
  const qor_cbor::Value* v = m.get_u(1);
  if (v == nullptr) return;
  const GlobePieces g = globe_pieces(*v);
  if (g.pieces.empty()) std::abort();
  if (g.form == GlobeForm::text) {
    std::string all;
    for (const auto& p : g.pieces) {
      const std::string* t = p.as_text();
      if (t == nullptr || t->size() > kGlobePieceBytes) std::abort();
      if (!t->empty() && (static_cast<unsigned char>((*t)[0]) & 0xc0) == 0x80) std::abort();
      all += *t;
    }
    if (all != *v->as_text()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto map = qor_net::frame::decode_body(std::span(data, size));
  if (!map) return 0;
  auto type = msg::message_type(*map);
  if (!type) return 0;
  switch (*type) {
    case kind::timeline_query: again(photosource::TimelineQuery::from_map(*map)); break;
    case kind::get_album_photos: again(GetAlbumPhotos::from_map(*map)); break;
    case kind::get_blob: again(GetBlob::from_map(*map)); break;
    case kind::blob_header: again(BlobHeader::from_map(*map)); break;
    case kind::get_globe: again(GetGlobe::from_map(*map)); break;
    case kind::globe: globe(*map); break;
    case kind::get_photo_info: again(GetPhotoInfo::from_map(*map)); break;
    default: break;
  }
  return 0;
}
