// Album edit bodies as another device could have written them: the first
// byte picks the entry type, the rest is the body's CBOR. Whatever the
// reader takes must write back into a body it reads the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/album/ops/album_ops.hpp"
#include "qor/cbor/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint64_t type = (data[0] + 20u) % 32u;
  auto value = qor_cbor::decode(std::span(data + 1, size - 1));
  if (!value || !value->as_map()) return 0;
  auto edit = qor_album::ops::read_edit(type, *value->as_map());
  if (!edit) return 0;
  if (type < 20 || type > 27) std::abort();
  if (edit->undo_of) std::abort();
  (void)qor_album::ops::clash_keys(*edit);
  auto again = qor_album::ops::read_edit(type, edit->body());
  if (!again) std::abort();
  // The name is cleaned on writing; everything else comes back as read.
  again->name = edit->name;
  if (again->album != edit->album || again->photos != edit->photos || again->range != edit->range ||
      again->by != edit->by || again->at != edit->at || again->new_album != edit->new_album ||
      again->into != edit->into || again->deleted != edit->deleted ||
      again->replaces != edit->replaces)
    std::abort();
  return 0;
}
