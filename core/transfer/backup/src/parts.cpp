#include "qor/transfer/backup/parts.hpp"

#include <system_error>

#include "log_target.hpp"
#include "qor/applog/event.hpp"

namespace qor_transfer::backup {

namespace {

class GoneCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qor_transfer"; }
  std::string message(int) const override { return "the disk work did not finish"; }
};

const GoneCategory& gone_category() {
  static const GoneCategory c;
  return c;
}

// Drops the table entry of `id` unless someone else holds or waits for its
// lock (the table's own share is then not the only one).
asio::awaitable<void> forget_entry(SharedLockTable table, std::string id) {
  auto g = co_await table->mu.lock();
  auto it = table->locks.find(id);
  if (it != table->locks.end() && it->second.use_count() == 1) table->locks.erase(it);
}

}  // namespace

IndexError gone(std::string_view op) {
  return IndexError::io(op, {}, std::error_code(1, gone_category()));
}

TransferGuard& TransferGuard::operator=(TransferGuard&& o) noexcept {
  if (this != &o) {
    let_go();
    id_ = std::move(o.id_);
    table_ = std::move(o.table_);
    lock_ = std::move(o.lock_);
    held_ = std::move(o.held_);
    ex_ = std::move(o.ex_);
  }
  return *this;
}

TransferGuard::~TransferGuard() { let_go(); }

void TransferGuard::let_go() {
  if (!table_) return;
  held_.release();
  lock_.reset();
  // The table is held only for a look-up at a time, so it is nearly always
  // free and the entry goes at once. Otherwise a drop cannot wait for it:
  // the removal runs as a task of its own. Guards dropped as a session ended
  // with its executor's last turns spawned such tasks every time, and a
  // test's exit once found three of them leaked, holding the table and its
  // locks.
  if (auto g = table_->mu.try_lock()) {
    auto it = table_->locks.find(id_);
    if (it != table_->locks.end() && it->second.use_count() == 1) table_->locks.erase(it);
  } else {
    qor_async::spawn(ex_, forget_entry(std::move(table_), std::move(id_))).detach();
  }
  table_.reset();
}

asio::awaitable<TransferGuard> lock_transfer(SharedLockTable table, std::string id) {
  std::shared_ptr<qor_async::Mutex> lock;
  {
    auto g = co_await table->mu.lock();
    auto& slot = table->locks[id];
    if (!slot) slot = std::make_shared<qor_async::Mutex>();
    lock = slot;
  }
  auto held = co_await lock->lock();
  auto ex = co_await asio::this_coro::executor;
  co_return TransferGuard(std::move(id), std::move(table), std::move(lock), std::move(held),
                          std::move(ex));
}

std::shared_ptr<GuardHold> GuardHold::make(TransferGuard guard) {
  auto h = std::make_shared<GuardHold>();
  h->guard_.emplace(std::move(guard));
  return h;
}

std::optional<TransferGuard> GuardHold::take() {
  std::lock_guard lock(mu_);
  std::optional<TransferGuard> out = std::move(guard_);
  guard_.reset();
  return out;
}

std::shared_ptr<PartInHand> PartInHand::make(Transfer transfer, std::shared_ptr<GuardHold> hold) {
  auto p = std::make_shared<PartInHand>();
  p->held_.emplace(Held{std::make_unique<Transfer>(std::move(transfer)), std::move(hold)});
  return p;
}

std::pair<std::unique_lock<std::mutex>, std::optional<PartInHand::Held>*> PartInHand::held() {
  std::unique_lock lock(mu_);
  return {std::move(lock), &held_};
}

std::optional<std::pair<Transfer, TransferGuard>> PartInHand::take() {
  std::optional<Held> out;
  {
    std::lock_guard lock(mu_);
    out = std::move(held_);
    held_.reset();
  }
  if (!out) return std::nullopt;
  auto guard = out->hold ? out->hold->take() : std::nullopt;
  // Without its guard the part is someone else's now: closing the transfer
  // releases the file handle and leaves the part file on disk.
  if (!guard) return std::nullopt;
  return std::pair<Transfer, TransferGuard>(std::move(*out->transfer), std::move(*guard));
}

std::uint64_t PartInHand::offset() {
  std::lock_guard lock(mu_);
  return held_ ? held_->transfer->len() : 0;
}

std::string PartInHand::transfer_id() {
  std::lock_guard lock(mu_);
  return held_ ? held_->transfer->meta().transfer : std::string();
}

DiskJobs::DiskJobs() {
  auto [tx, rx] = qor_async::watch::channel<std::uint64_t>(0);
  count_ = std::make_shared<qor_async::watch::Sender<std::uint64_t>>(std::move(tx));
}

DiskJobs::Job::~Job() {
  if (count_) count_->send_modify([](std::uint64_t& n) { --n; });
}

DiskJobs::Job DiskJobs::start() const {
  count_->send_modify([](std::uint64_t& n) { ++n; });
  return Job(count_);
}

std::uint64_t DiskJobs::count() const { return count_->borrow(); }

asio::awaitable<void> DiskJobs::idle() const {
  // Subscribed before the count is read, so a job ending in between still
  // wakes this wait.
  auto rx = count_->subscribe();
  while (rx.borrow_and_update() != 0) {
    if (!co_await rx.changed()) co_return;
  }
}

asio::awaitable<std::expected<void, IndexError>> write_part(
    std::shared_ptr<PartInHand> part, std::optional<DiskJob> job,
    qor_async::mpsc::Receiver<std::vector<std::uint8_t>> chunks) {
  const std::optional<DiskJob> hold = std::move(job);
  for (;;) {
    auto chunk = co_await chunks.recv();
    if (!chunk) co_return std::expected<void, IndexError>{};
    // Named first: g++ 12 destroys a lambda temporary made inside a
    // co_await expression twice. The part is held by the job itself: a
    // writer cancelled while the job runs (its pass ended) frees its frame,
    // and the job must not write into a part freed with it.
    auto step = [part, bytes = std::move(*chunk)]() -> std::expected<void, IndexError> {
      auto [lock, held] = part->held();
      if (!*held) return std::unexpected(gone("write"));
      return (**held).transfer->write(bytes);
    };
    auto written = co_await qor_async::run_blocking(std::move(step));
    if (!written) co_return std::unexpected(gone("write"));
    if (!*written) co_return std::unexpected(written->error());
  }
}

namespace detail {
void log_slow_start(const qor_record::ids::DeviceId& phone, std::uint64_t waited_ms) {
  qor_applog::info(
      kLog, "disk work waited for a free worker thread before it began",
      {qor_applog::text("phone", phone.short_text()), qor_applog::num("ms", waited_ms)});
}
}  // namespace detail

}  // namespace qor_transfer::backup
