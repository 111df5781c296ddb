#pragma once
// Deterministic CBOR: the value model, the encoder and the strict decoder.

#include "qor/cbor/decode.hpp"
#include "qor/cbor/encode.hpp"
#include "qor/cbor/error.hpp"
#include "qor/cbor/value.hpp"
