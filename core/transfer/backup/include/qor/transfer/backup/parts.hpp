#pragma once
// Holding a part file while a file stream writes it: the per-transfer lock
// (`TransferGuard`, taken with `lock_transfer`), the hold on that guard
// that whoever finishes the part takes (`GuardHold`), the part itself as
// every holder shares it (`PartInHand`), and the count of a session's disk
// jobs (`DiskJobs`) with `on_disk`, which runs one piece of disk work on the
// blocking pool.
//
//   auto guard = co_await lock_transfer(table, id);
//   auto part = PartInHand::make(std::move(transfer), GuardHold::make(std::move(guard)));
//   auto r = co_await on_disk(clock, jobs, phone, [&] { return ...; });

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qor/async/async.hpp"
#include "qor/clock/clock.hpp"
#include "qor/files/error.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_transfer::backup {

namespace asio = qor_async::asio;
using qor_files::error::IndexError;
using qor_library::incoming::Transfer;

inline constexpr std::uint64_t kSlowDiskMs = 5000;

// Transfer ids to the lock of each transfer being received now.
struct LockTable {
  qor_async::Mutex mu;
  // Read and changed only while `mu` is held.
  std::unordered_map<std::string, std::shared_ptr<qor_async::Mutex>> locks;
};
using SharedLockTable = std::shared_ptr<LockTable>;

// Holds one transfer's lock. Dropping it releases the lock and removes
// the table entry once nobody else holds or waits for it.
class TransferGuard {
 public:
  TransferGuard(TransferGuard&&) noexcept = default;
  TransferGuard& operator=(TransferGuard&&) noexcept;
  ~TransferGuard();

  const std::string& id() const { return id_; }

 private:
  friend asio::awaitable<TransferGuard> lock_transfer(SharedLockTable table, std::string id);
  TransferGuard(std::string id, SharedLockTable table, std::shared_ptr<qor_async::Mutex> lock,
                qor_async::Mutex::Guard held, asio::any_io_executor ex)
      : id_(std::move(id)),
        table_(std::move(table)),
        lock_(std::move(lock)),
        held_(std::move(held)),
        ex_(std::move(ex)) {}
  void let_go();

  std::string id_;
  SharedLockTable table_;
  std::shared_ptr<qor_async::Mutex> lock_;
  qor_async::Mutex::Guard held_;
  asio::any_io_executor ex_;
};

// Waits for the transfer's lock, making its entry when there is none.
asio::awaitable<TransferGuard> lock_transfer(SharedLockTable table, std::string id);

// The hold on a transfer's guard; whoever finishes or gives up the part
// takes the guard out.
class GuardHold {
 public:
  static std::shared_ptr<GuardHold> make(TransferGuard guard);
  std::optional<TransferGuard> take();

 private:
  std::mutex mu_;
  std::optional<TransferGuard> guard_;
};

// The open part file and its guard hold, shared by the stream task, its
// writer and the session. Empty once the part was finished or given up.
class PartInHand {
 public:
  struct Held {
    std::unique_ptr<Transfer> transfer;
    std::shared_ptr<GuardHold> hold;
  };

  static std::shared_ptr<PartInHand> make(Transfer transfer, std::shared_ptr<GuardHold> hold);

  // For work on the transfer in place: the lock and what it guards.
  std::pair<std::unique_lock<std::mutex>, std::optional<Held>*> held();
  // The transfer and its guard, taken out; nothing when the part is empty
  // or its guard went elsewhere (the transfer is then closed; the part file
  // stays on disk).
  std::optional<std::pair<Transfer, TransferGuard>> take();
  // Bytes in the part so far; 0 when empty.
  std::uint64_t offset();
  // The part's transfer id; empty when empty.
  std::string transfer_id();

 private:
  std::mutex mu_;
  std::optional<Held> held_;
};

// The disk jobs of one session in flight.
class DiskJobs {
 public:
  DiskJobs();

  // The token of one job; the count goes down when it is dropped.
  class Job {
   public:
    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) noexcept = default;
    ~Job();

   private:
    friend class DiskJobs;
    explicit Job(std::shared_ptr<qor_async::watch::Sender<std::uint64_t>> count)
        : count_(std::move(count)) {}
    std::shared_ptr<qor_async::watch::Sender<std::uint64_t>> count_;
  };

  Job start() const;
  std::uint64_t count() const;
  // Returns once no job is in flight.
  asio::awaitable<void> idle() const;

 private:
  std::shared_ptr<qor_async::watch::Sender<std::uint64_t>> count_;
};
using DiskJob = DiskJobs::Job;

// The error of disk work whose part was taken away meanwhile, or that did
// not run to its end: "the disk work did not finish".
IndexError gone(std::string_view op);

// Runs `work` on the blocking pool as one of the session's disk jobs. A
// job that waited 5,000 ms or more for a thread is logged once it ends.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, qor_async::Error>> on_disk(qor_clock::SharedClock clock,
                                                            const DiskJobs& jobs,
                                                            qor_record::ids::DeviceId phone,
                                                            F work);

// Writes the chunks that arrive on `chunks` into the part until every
// sender is gone, each write one step on the blocking pool, holding `job`
// (when given) to its end. A part taken away meanwhile ends it with "the
// disk work did not finish" (write); a write error ends it with that error.
asio::awaitable<std::expected<void, IndexError>> write_part(
    std::shared_ptr<PartInHand> part, std::optional<DiskJob> job,
    qor_async::mpsc::Receiver<std::vector<std::uint8_t>> chunks);

namespace detail {
void log_slow_start(const qor_record::ids::DeviceId& phone, std::uint64_t waited_ms);
}

template <class F, class R>
asio::awaitable<std::expected<R, qor_async::Error>> on_disk(qor_clock::SharedClock clock,
                                                            const DiskJobs& jobs,
                                                            qor_record::ids::DeviceId phone,
                                                            F work) {
  const auto queued = clock->monotonic();
  auto waited = std::make_shared<std::uint64_t>(0);
  // Named first: g++ 12 destroys a lambda temporary made inside a co_await
  // expression twice.
  auto timed = [clock, queued, waited, job = jobs.start(), work = std::move(work)]() mutable -> R {
    *waited = clock->monotonic().millis_since(queued);
    auto done = std::move(job);
    return work();
  };
  auto r = co_await qor_async::run_blocking(std::move(timed));
  if (*waited >= kSlowDiskMs) detail::log_slow_start(phone, *waited);
  co_return r;
}

}  // namespace qor_transfer::backup
