#pragma once
// Writing CBOR heads. Values encode themselves (`Value::encode`); this is
// for code that writes a head of its own, such as a frame that streams an
// array's items without building the array first.

#include <cstdint>

#include "qor/cbor/value.hpp"

namespace qor_cbor {

// Appends the head of major type `major` (0 to 7) with `argument`, in its
// shortest form: one byte below 24, then 1, 2, 4 or 8 argument bytes
// big-endian after the byte major*32 + 24, 25, 26 or 27.
void write_head(Bytes& out, std::uint8_t major, std::uint64_t argument);

}  // namespace qor_cbor
