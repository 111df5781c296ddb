#pragma once
// The storage side of a drop: the busy set that lets one drop of a photo
// run at a time (`Slot`), the part file the opened photo is written into
// (`PartWriter`, the sink of the drop's decryptor) and the disk steps the
// receiver runs on the blocking pool: starting the part file, storing the
// finished photo and discarding what a refused drop left.
//
// Log lines go to the target "qor_transfer::drop_home".

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "qor/async/async.hpp"
#include "qor/crypto/drop/decryptor.hpp"
#include "qor/files/error.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/diskguard/guard.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/transfer/msg/backup.hpp"

namespace qor_transfer::drop_home {

namespace asio = qor_async::asio;
using qor_files::error::IndexError;
using qor_library::core::Library;
using qor_library::core::StoreOutcome;
using qor_library::incoming::PartMeta;
using qor_library::incoming::Transfer;
using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;

inline constexpr std::string_view kLog = "qor_transfer::drop_home";

// The transfer ids of the drops in progress.
struct BusySet {
  std::mutex mu;
  std::set<std::string> ids;
};
using SharedBusySet = std::shared_ptr<BusySet>;

// One drop's hold on its transfer id; dropping it frees the id.
class Slot {
 public:
  // None when another drop of the same photo holds the id.
  static std::optional<Slot> take(const SharedBusySet& busy, std::string transfer);

  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  ~Slot();

  const std::string& transfer() const { return transfer_; }

 private:
  Slot(std::string transfer, SharedBusySet busy)
      : transfer_(std::move(transfer)), busy_(std::move(busy)) {}
  std::string transfer_;
  SharedBusySet busy_;
};

// Where the decryptor writes the opened photo: the part file, with the disk
// room reserved for it (none for an empty photo). A failed write keeps its
// `IndexError` for the log.
class PartWriter final : public qor_crypto::drop_seal::DropSink {
 public:
  PartWriter(Transfer transfer, std::optional<qor_library::diskguard::Reservation> reservation)
      : transfer_(std::move(transfer)), reservation_(std::move(reservation)) {}

  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override;
  // The part file is flushed and checked when it is finished.
  std::expected<void, std::error_code> flush() override { return {}; }

  Transfer& transfer() { return transfer_; }
  const std::optional<IndexError>& failed() const { return failed_; }

 private:
  Transfer transfer_;
  std::optional<qor_library::diskguard::Reservation> reservation_;
  std::optional<IndexError> failed_;
};

// The sidecar of a drop's part file.
PartMeta drop_meta(const std::string& transfer, const DeviceId& phone, const PersonId& person,
                   const msg::ManifestItem& item, std::uint64_t size, const Hash32& hash,
                   std::uint64_t now_ms);

// Start step: removes what an earlier drop of the photo left, reserves the
// room (unless the photo is empty) and opens the part file.
std::expected<std::unique_ptr<PartWriter>, IndexError> start_part(const Library& library,
                                                                  const DeviceId& phone,
                                                                  const std::string& transfer,
                                                                  PartMeta meta, std::uint64_t size,
                                                                  std::uint64_t now_ms);

// Store step: finishes the part file against the hash and stores it in the
// library; on any error the part files are discarded first. The writer (and
// its reservation) is let go before the library stores the file.
std::expected<StoreOutcome, IndexError> store_part(std::shared_ptr<PartWriter> writer,
                                                   const Library& library,
                                                   const std::string& transfer, const Hash32& hash,
                                                   const DeviceId& phone);

// Removes the transfer's part file and sidecar; a failure is logged.
void discard(const Library& library, const DeviceId& phone, const std::string& transfer);

// Runs one disk step on the blocking pool and waits for it; a step that
// threw or was cut off comes back as the pool's error.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, qor_async::Error>> on_disk(F work) {
  co_return co_await qor_async::run_blocking(std::move(work));
}

}  // namespace qor_transfer::drop_home
