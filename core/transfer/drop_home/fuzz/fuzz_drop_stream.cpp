// The drop stream up to its sealed data (items 1 to 8) as the receiver
// reads and checks it, from bytes in memory. The record says every signer
// is a phone, so a stream gets past the signer check to the upload's fit,
// the sealed file's header and the metadata.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qor/clock/manual_clock.hpp"
#include "qor/crypto/device.hpp"
#include "qor/transfer/drop_home/receiver.hpp"

using namespace qor_transfer::drop_home;

namespace {

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  asio::awaitable<std::expected<std::optional<std::size_t>, qor_quic::Error>> read_some(
      std::span<std::uint8_t> buf) override {
    if (bytes_.empty()) co_return std::optional<std::size_t>{};
    // Odd pieces, as a network hands them over.
    const std::size_t n = std::min({buf.size(), bytes_.size(), std::size_t{1} + bytes_[0] % 97});
    std::copy_n(bytes_.begin(), n, buf.begin());
    bytes_ = bytes_.subspan(n);
    co_return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

const HeadContext& context() {
  static const HeadContext ctx = [] {
    std::array<std::uint8_t, 32> root{};
    root.fill(0x02);
    auto keys = qor_crypto::device::DeviceRootSecret::from_bytes(root).device_keys();
    qor_record::ids::FamilyId family;
    family.bytes.fill(0x42);
    PersonId person;
    person.bytes.fill(0x05);
    return HeadContext{qor_clock::ManualClock::shared(), keys->device_id(), family, keys,
                       [person](const DeviceId&) { return std::optional<PersonId>(person); }};
  }();
  return ctx;
}

asio::awaitable<void> read_head(MemorySource& source, DropNote& note, bool& done) {
  auto r = co_await take_head(source, context(), note);
  if (auto* head = std::get_if<DropHead>(&r)) {
    // Every length agreed: the data to come is what the size needs.
    if (head->data_length != sealed_data_length(head->size)) std::abort();
    if (!note.phone_known) std::abort();
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context ioc;
  MemorySource source(std::span(data, size));
  DropNote note;
  bool done = false;
  boost::asio::co_spawn(ioc, read_head(source, note, done), boost::asio::detached);
  ioc.run();
  if (!done) std::abort();
  return 0;
}
