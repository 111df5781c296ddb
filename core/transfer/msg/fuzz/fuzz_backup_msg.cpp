// Bytes from a phone as one frame body through every backup message reader
// (and, whole, as a drop's sealed metadata). What a reader accepts must
// write back to a map that reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/net/frame/frame.hpp"
#include "qor/transfer/msg/backup.hpp"
#include "qor/transfer/msg/phone_stats.hpp"

using namespace qor_transfer::msg;

namespace {

template <class T>
void again(const Read<T>& got) {
  if (!got) return;
  auto back = T::from_map(got->to_map());
  if (!back || !(*back == *got)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sealed = ManifestItem::from_sealed_metadata(std::span(data, size));
  if (sealed) {
    auto back = ManifestItem::from_value(sealed->to_value());
    if (!back || !(*back == *sealed)) std::abort();
  }
  auto map = qor_net::frame::decode_body(std::span(data, size));
  if (!map) return 0;
  auto type = message_type(*map);
  if (!type) return 0;
  switch (*type) {
    case kind::session_start: again(SessionStart::from_map(*map)); break;
    case kind::phone_stats: again(PhoneStats::from_map(*map)); break;
    case kind::manifest_page: again(ManifestPage::from_map(*map)); break;
    case kind::hash_report: again(HashReport::from_map(*map)); break;
    case kind::file_header: again(FileHeader::from_map(*map)); break;
    case kind::file_done: again(FileDone::from_map(*map)); break;
    case kind::session_end: again(SessionEnd::from_map(*map)); break;
    default: break;
  }
  return 0;
}
