#pragma once
// A phone for the tests: its own Ed25519 key, an endpoint on 127.0.0.1,
// and the phone's half of the backup protocol's file streams (a file
// header frame, then the file's raw bytes from an offset), with knobs for
// the faults a real phone or network makes. It is the other end of the
// wire, never a stand-in for the computer's own code. Linked only by tests
// and benchmarks, and by `qor-phone-sim`, the same phone as a program the
// page's browser tests and the headless engine's tests run: it joins a
// family by a pairing link and backs up a folder to a computer at an
// address it is given, told one command per line.
//
//   auto phone = Phone::make(ex, key, clock).value();
//   auto conn = co_await phone.dial(computer_id, computer_addrs);
//   auto sent = co_await send_file(*conn, {.path = jpg, .item_id = "IMG-1"});
//   msg::FileDone done = file_done(file);     // its size and BLAKE3

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qor/async/async.hpp"
#include "qor/clock/clock.hpp"
#include "qor/quic/quic.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/transfer/msg/backup.hpp"

namespace qor_testkit::phone {

using qor_quic::Task;

inline constexpr std::string_view kBackupAlpn = "qor/backup/1";

struct FileToSend {
  std::filesystem::path path;
  std::string item_id;
  std::uint64_t part = qor_transfer::msg::part_kind::original;
  // Where the bytes begin (a resume answer's offset).
  std::uint64_t offset = 0;
  // For a preview: the photo it belongs to.
  std::optional<qor_record::ids::Hash32> photo_hash;
};

// What to get wrong. Waits end when `resume` is notified (never, without
// it), or when the computer stops the stream: `send_file` then fails with
// `stream_stopped` and the computer's code.
struct Faults {
  // Resets the stream (code "cancelled") after this many body bytes.
  std::optional<std::uint64_t> cut_after;
  // Stops sending after this many body bytes until `resume`.
  std::optional<std::uint64_t> stall_after;
  // Sends the first half of the header frame, then waits for `resume`.
  bool pause_in_header = false;
  // Body bytes beyond (+) or short of (-) what the header announces.
  int body_delta = 0;
  // Another message type in the header's key 0.
  std::optional<std::uint64_t> first_type;
  std::optional<qor_async::Notify> resume;
};

struct Sent {
  std::uint64_t body_bytes = 0;
  // The stream's send half, for `stopped()` (the computer's STOP_SENDING).
  qor_quic::SendStream stream;
};

// The file's size and BLAKE3 as the phone's file_done tells them; with
// `wrong_hash`, a hash of other bytes.
qor_transfer::msg::FileDone file_done(const FileToSend& file, bool wrong_hash = false);

// One file on a stream of its own: the header frame (its size is the
// file's, its offset the file's), then the bytes from the offset.
Task<std::expected<Sent, qor_quic::Error>> send_file(qor_quic::Connection conn, FileToSend file,
                                                     Faults faults = {});

class Phone {
 public:
  static std::expected<Phone, qor_quic::Error> make(qor_async::asio::any_io_executor ex,
                                                    qor_quic::SecretKey key,
                                                    qor_clock::SharedClock clock);

  qor_record::ids::DeviceId id() const { return endpoint_.id(); }
  Task<std::expected<qor_quic::Connection, qor_quic::Error>> dial(
      qor_record::ids::DeviceId computer, std::vector<qor_quic::SocketAddr> addrs,
      std::string alpn = std::string(kBackupAlpn));
  void close() { endpoint_.close(); }

 private:
  explicit Phone(qor_quic::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  qor_quic::Endpoint endpoint_;
};

}  // namespace qor_testkit::phone
