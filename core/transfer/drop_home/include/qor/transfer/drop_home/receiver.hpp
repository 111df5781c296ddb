#pragma once
// The Photo home's receiver of drops: one sealed photo a phone of the
// family hands over on a connection of "qor/drop/1", without a session.
// The phone opens one bidirectional stream, writes the signed upload and
// the sealed file, ends its side and reads one answer byte.
//
//   auto r = DropReceiver::make(library, clock, keys).with_observer(obs);
//   node.set_drop_handler(std::make_shared<DropReceiver>(r));
//
// Log lines go to the target "qor_transfer::drop_home".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "qor/async/async.hpp"
#include "qor/clock/clock.hpp"
#include "qor/crypto/device.hpp"
#include "qor/crypto/drop/decryptor.hpp"
#include "qor/crypto/drop/upload.hpp"
#include "qor/net/node/handlers.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/quic/quic.hpp"
#include "qor/transfer/drop_home/store.hpp"

namespace qor_transfer::drop_home {

using qor_record::ids::FamilyId;

// The most sealed bytes one drop may carry, and the limits of the stream.
inline constexpr std::uint64_t kMaxSealedLength = 1'090'519'040;
inline constexpr std::uint16_t kMaxUploadLength = 1024;
inline constexpr std::uint64_t kMaxAgeMs = 604'800'000;
inline constexpr std::uint64_t kMaxAheadMs = 600'000;
inline constexpr std::size_t kReadPiece = 64 * 1024;
inline constexpr std::size_t kBatch = 1'048'576;
inline constexpr std::chrono::seconds kStreamWait{30};
inline constexpr std::chrono::seconds kHeadWait{30};
inline constexpr std::chrono::seconds kBodyWait{60};
inline constexpr std::chrono::seconds kEndWait{10};
inline constexpr std::chrono::seconds kTakeLimit{1500};
inline constexpr std::chrono::seconds kStopWait{2};

// What became of a drop, the one byte the phone reads.
enum class DropAnswer : std::uint8_t { stored = 0, already_held = 1, refused = 2, try_later = 3 };

// Given to the observer for each drop that was stored or found held.
struct DropEvent {
  struct Stored {
    DeviceId phone;
    std::uint64_t size = 0;
    Hash32 hash;
    bool operator==(const Stored&) const = default;
  };
  // Nothing added: the library holds the photo or it was deleted here.
  struct AlreadyHeld {
    DeviceId phone;
    bool operator==(const AlreadyHeld&) const = default;
  };
  std::variant<Stored, AlreadyHeld> value;
  bool operator==(const DropEvent&) const = default;
};
using DropObserver = std::shared_ptr<const std::function<void(const DropEvent&)>>;

// What a session knows of its drop while `take` runs.
struct DropNote {
  DeviceId phone;
  std::optional<std::string> transfer;
  bool phone_known = false;
};

// How `take` ended: no answer (the stream broke), or an answer to write
// now or after the rest of the stream was drained.
struct TakeEnd {
  enum class How : std::uint8_t { no_answer, after_drain, now };
  How how = How::no_answer;
  DropAnswer answer = DropAnswer::refused;

  static TakeEnd broken() { return {How::no_answer, DropAnswer::refused}; }
  static TakeEnd drained(DropAnswer a) { return {How::after_drain, a}; }
  static TakeEnd at_once(DropAnswer a) { return {How::now, a}; }
  bool operator==(const TakeEnd&) const = default;
};

// A sealing fault: try later when it is this computer's I/O, else refused.
TakeEnd ended_by(const qor_crypto::drop_seal::DropError& e);

// Where `take` reads the drop from: the stream, or bytes in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // At least one byte; none at the end of the stream.
  virtual asio::awaitable<std::expected<std::optional<std::size_t>, qor_quic::Error>> read_some(
      std::span<std::uint8_t> buf) = 0;
};

class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(qor_quic::RecvStream& stream) : stream_(stream) {}
  asio::awaitable<std::expected<std::optional<std::size_t>, qor_quic::Error>> read_some(
      std::span<std::uint8_t> buf) override {
    co_return co_await stream_.read_some(buf);
  }

 private:
  qor_quic::RecvStream& stream_;
};

// Fills the buffer within `limit` on the clock; false alike on a read
// error, the stream's end and the time running out.
asio::awaitable<bool> read_within(ByteSource& source, std::span<std::uint8_t> buf,
                                  qor_clock::SharedClock clock, std::chrono::seconds limit);

// The signer's person when it is a current member whose role is phone.
std::optional<PersonId> phone_person(const qor_net::shared::SharedRecord& record,
                                     const DeviceId& device);

// Everything known before the data: the checks of the upload, the header,
// the metadata and the lengths passed.
struct DropHead {
  qor_crypto::drop_seal::DropUpload upload;
  std::uint64_t now_ms = 0;
  PersonId person;
  qor_crypto::drop_seal::DropDecryptor decryptor;
  msg::ManifestItem item;
  std::uint64_t size = 0;
  Hash32 hash;
  // Sealed data bytes still to come.
  std::uint64_t data_length = 0;
};

// What the head's checks need of this computer.
struct HeadContext {
  qor_clock::SharedClock clock;
  DeviceId me;
  FamilyId family;
  std::shared_ptr<const qor_crypto::device::DeviceKeys> keys;
  std::function<std::optional<PersonId>(const DeviceId&)> person_of;
};

// Reads and checks the stream up to the sealed data.
asio::awaitable<std::variant<DropHead, TakeEnd>> take_head(ByteSource& source,
                                                           const HeadContext& ctx, DropNote& note);

// D for a photo of `size` bytes: each 1 MiB chunk (at least one) adds its tag.
std::uint64_t sealed_data_length(std::uint64_t size);

class DropReceiver final : public qor_net::node::DropHandler {
 public:
  static DropReceiver make(Library library, qor_clock::SharedClock clock,
                           qor_crypto::device::SharedDeviceKeys keys);
  // The same receiver telling `observer`; an earlier one is let go.
  DropReceiver with_observer(DropObserver observer) const;

  const Library& library() const { return library_; }
  const qor_clock::SharedClock& clock() const { return clock_; }
  const SharedBusySet& busy() const { return busy_; }

  // One drop from start to end, read from `source`.
  asio::awaitable<TakeEnd> take(ByteSource& source, const HeadContext& ctx, DropNote& note) const;

  // The session of one connection: one stream, one drop, one answer.
  asio::awaitable<void> serve(qor_quic::Connection conn, DeviceId me, FamilyId family,
                              qor_net::shared::SharedRecord record) const;

  asio::awaitable<void> handle(qor_quic::Connection connection, qor_net::node::Node node) override;

 private:
  DropReceiver(Library library, qor_clock::SharedClock clock,
               qor_crypto::device::SharedDeviceKeys keys)
      : library_(std::move(library)), clock_(std::move(clock)), keys_(std::move(keys)) {}

  Library library_;
  qor_clock::SharedClock clock_;
  qor_crypto::device::SharedDeviceKeys keys_;
  SharedBusySet busy_ = std::make_shared<BusySet>();
  DropObserver observer_;
};

}  // namespace qor_transfer::drop_home
