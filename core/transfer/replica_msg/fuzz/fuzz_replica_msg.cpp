// Bytes from another computer as one frame body through every replica
// message reader. What a reader accepts must write back to a map that
// reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/net/frame/frame.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

using namespace qor_transfer::replica_msg;

namespace {

// A refused input passes quietly; an accepted one must survive to_map and a second from_map
// unchanged. The two structs are compared, not the bytes, because writing tidies the map: a
// first_copy sent as false comes back with no key 4 at all.
template <class T>
void again(const Read<T>& got) {
  if (!got) return;
  auto back = T::from_map(got->to_map());
  // abort turns a mismatch into a crash that the fuzzer reports, and unlike assert it stays in a
  // build with NDEBUG.
  if (!back || !(*back == *got)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto map = qor_net::frame::decode_body(std::span(data, size));
  if (!map) return 0;
  auto type = qor_transfer::msg::message_type(*map);
  if (!type) return 0;
  (void)ends_session(*type, *map);
  // The readers never look at key 0, so the type alone picks the reader, and a new kind is
  // exercised only once it has a case here.
  switch (*type) {
    case kind::replica_start: again(ReplicaStart::from_map(*map)); break;
    case kind::replica_accept: again(ReplicaAccept::from_map(*map)); break;
    case kind::inventory_request: again(InventoryRequest::from_map(*map)); break;
    case kind::inventory: again(Inventory::from_map(*map)); break;
    case kind::list_request: again(ListRequest::from_map(*map)); break;
    case kind::list_page: again(ListPage::from_map(*map)); break;
    case kind::need: again(Need::from_map(*map)); break;
    case kind::file_header: again(FileHeader::from_map(*map)); break;
    case kind::file_done: again(FileDone::from_map(*map)); break;
    case kind::stored: again(Stored::from_map(*map)); break;
    case kind::confirm_query: again(ConfirmQuery::from_map(*map)); break;
    case kind::confirm_answer: again(ConfirmAnswer::from_map(*map)); break;
    case kind::file_failed: again(FileFailed::from_map(*map)); break;
    case kind::pass_end: again(PassEnd::from_map(*map)); break;
    default: break;
  }
  return 0;
}
