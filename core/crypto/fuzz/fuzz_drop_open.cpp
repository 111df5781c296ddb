// libFuzzer target: upload descriptors, header envelopes and the metadata
// and data of a drop are taken from any bytes without harm.
#include <algorithm>
#include <cstdint>
#include <span>

#include "qor/crypto/drop/header.hpp"
#include "qor/crypto/drop/upload.hpp"

using namespace qor_crypto;
using namespace qor_crypto::drop_seal;

namespace {

class NullSink : public DropSink {
 public:
  std::expected<void, std::error_code> write(std::span<const std::uint8_t>) override { return {}; }
  std::expected<void, std::error_code> flush() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  (void)DropUpload::open(in);
  (void)DropHeader::from_envelope(in);

  // A decryptor under a fixed key: the first byte picks the metadata length,
  // the rest is pushed in slices of the second byte's size.
  if (size < 2) return 0;
  std::array<std::uint8_t, kNoncePrefixLength> prefix{};
  DropDecryptor decryptor(Secret<32>(), prefix);
  const std::size_t meta = std::min<std::size_t>(size - 2, data[0]);
  const std::size_t slice = std::max<std::size_t>(1, data[1]);
  NullSink sink;
  (void)decryptor.open_metadata(in.subspan(2, meta));
  for (std::size_t at = 2 + meta; at < size; at += slice) {
    (void)decryptor.push(in.subspan(at, std::min(slice, size - at)), sink);
  }
  (void)decryptor.finish(sink);
  return 0;
}
