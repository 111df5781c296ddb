#pragma once
// The phones' live backup state. The backup sessions' events come in
// through `observer`; the page learns of them as "device.online",
// "backup.started", "backup.progress" (at most every 250 ms per phone),
// "photos.added" (at most once a second per phone), "backup.finished" and
// "device.offline". Each phone's last report of its counts, its last
// complete backup and its kept count survive a restart in the open
// library's phone-reports.cbor.
//
//   Phones phones(runtime.executor());
//   phones.load(ReportsHome::of(library.paths(), sfs, kept_count));
//   handler.with_observer(phones.observer(bus, clock));
//   PhoneLive now = phones.get(phone);
//
// Copies share one state. Without an executor, saves run at once on the
// calling thread and no delayed publish is scheduled: the next event or
// the session's end publishes what waits.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "qor/api/events/bus.hpp"
#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/state/phones/live.hpp"
#include "qor/transfer/backup/backup_event.hpp"

namespace qor_state::phones {

using qor_record::ids::DeviceId;

inline constexpr std::string_view kReportsFileName = "phone-reports.cbor";

// How many photos of a phone the library holds now; none while that
// cannot be told (the index is being rebuilt, or could not be read). It
// reads the index: it is never called with a lock of `Phones` held.
using KeptCount =
    std::shared_ptr<const std::function<std::optional<std::uint64_t>(const DeviceId&)>>;

// Where the open library keeps the reports, its writer, and its count of
// each phone's photos.
struct ReportsHome {
  std::filesystem::path file;
  qor_files::SafeFs writer;
  KeptCount kept_count;

  // phone-reports.cbor in the library's cache folder.
  static ReportsHome of(const qor_library::qordir::QorPaths& paths, qor_files::SafeFs writer,
                        KeptCount kept_count);
};

class Phones {
 public:
  // `runtime` runs the delayed publishes and, on its blocking pool, the saves.
  explicit Phones(std::optional<qor_async::asio::any_io_executor> runtime = std::nullopt);

  // Links the open library: installs its kept count, reads its reports
  // file into the live state (phones sending now keep theirs; a missing or
  // unusable file reads as empty) and remembers where to save. Never fails.
  void load(ReportsHome home);
  // Writes the reports file now, when a library is linked. A failure is
  // logged once; the next save writes the whole state again.
  void save() const;
  // `save` on the blocking pool; each call writes once.
  void save_soon() const;
  // A copy of the phone's state, or an empty one.
  PhoneLive get(const DeviceId& phone) const;
  // Whether any phone has a backup session open.
  bool any_sending() const;
  // Cuts the link to the library and forgets every phone; the file stays.
  void clear();
  // Forgets one phone; saves when it had live state.
  void forget(const DeviceId& phone);
  // The kept count's answer; none when no library is linked.
  std::optional<std::uint64_t> kept_now(const DeviceId& phone) const;

  // The function the backup handler calls with each event of its sessions.
  qor_transfer::backup::BackupObserver observer(std::shared_ptr<qor_api::events::EventBus> bus,
                                                qor_clock::SharedClock clock) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> sh_;
};

}  // namespace qor_state::phones
