/*
 * Keeps one live record per phone in memory, loads earlier reports from a CBOR file and writes
 * them back. All state sits in one shared block, so copies of `Phones` see the same data. `load`
 * names the file and sets the kept count function; until then, and again after `clear`, `save`
 * does nothing. Each of the four parts has its own mutex, and a save holds the store lock from its
 * first check to the end of the write.
 */
#include "qor/state/phones/phones.hpp"

#include <limits>
#include <vector>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/files/read_whole.hpp"
#include "qor/transfer/reports/reports.hpp"
#include "shared.hpp"

namespace qor_state::phones {

namespace {

constexpr std::string_view kTarget = "qor_api::phones";

}  // namespace

ReportsHome ReportsHome::of(const qor_library::qordir::QorPaths& paths, qor_files::SafeFs writer,
                            KeptCount kept_count) {
  return ReportsHome{paths.cache / kReportsFileName, std::move(writer), std::move(kept_count)};
}

Phones::Phones(std::optional<qor_async::asio::any_io_executor> runtime)
    : sh_(std::make_shared<Shared>()) {
  sh_->runtime = std::move(runtime);
}

void Phones::load(ReportsHome home) {
  {
    std::lock_guard kept(sh_->kept_mu);
    sh_->kept_count = std::move(home.kept_count);
  }
  // A file that can't be read or decoded gives an empty list, so loading goes on with no earlier
  // reports.
  auto entries = qor_transfer::reports::from_cbor(
                     qor_files::read_whole(home.file).value_or(std::vector<std::uint8_t>{}))
                     .value_or(std::vector<qor_transfer::reports::Entry>{});

  // Held until the new store is set, so no save can write the half-merged map to the old file.
  std::lock_guard store(sh_->store_mu);
  {
    std::lock_guard live(sh_->live_mu);
    // Phones with a session still open keep their entry; the others make way for what the file
    // says.
    std::erase_if(sh_->live, [](const auto& kv) { return kv.second.open_sessions == 0; });
    for (auto& e : entries) {
      PhoneLive& l = sh_->live[e.device];
      // Live stats win over the file's. `kept` belongs to the same report, so the two are taken
      // together or not at all.
      if (!l.stats) {
        l.stats = std::move(e.stats);
        l.kept = e.kept;
      }
      // A larger value would turn negative in the cast below, so such a time is ignored.
      constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (!l.last_backup_ms && e.last_backup_ms && *e.last_backup_ms <= kMaxMs) {
        l.last_backup_ms = static_cast<std::int64_t>(*e.last_backup_ms);
      }
    }
  }
  sh_->store = Store{std::move(home.file), std::move(home.writer)};
}

void Phones::save() const {
  // Held to the end, so that saves never overlap and the newest state is
  // the one written last.
  std::lock_guard store(sh_->store_mu);
  if (!sh_->store) return;
  std::vector<qor_transfer::reports::Entry> entries;
  {
    // Held only while copying, so that readers such as `get` don't wait for the encoding and the
    // disk.
    std::lock_guard live(sh_->live_mu);
    for (const auto& [phone, l] : sh_->live) {
      if (!l.stats) continue;
      std::optional<std::uint64_t> last;
      if (l.last_backup_ms && *l.last_backup_ms >= 0)
        last = static_cast<std::uint64_t>(*l.last_backup_ms);
      entries.push_back({phone, *l.stats, last, l.kept});
    }
  }
  const auto bytes = qor_transfer::reports::to_cbor(entries).encode();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = sh_->store->writer.write_replace(sh_->store->file, text); !written) {
    qor_applog::info(kTarget, "phone-reports.cbor could not be written",
                     {qor_applog::display("error", written.error().message())});
  }
}

void Phones::save_soon() const {
  if (!sh_->runtime) {
    save();
    return;
  }
  // The job holds its own copy of `Phones`, which keeps the shared state alive until the write is
  // done.
  qor_async::blocking_pool_of(*sh_->runtime).submit([self = *this] { self.save(); });
}

PhoneLive Phones::get(const DeviceId& phone) const {
  std::lock_guard live(sh_->live_mu);
  auto it = sh_->live.find(phone);
  return it == sh_->live.end() ? PhoneLive{} : it->second;
}

bool Phones::any_sending() const {
  std::lock_guard live(sh_->live_mu);
  for (const auto& [phone, l] : sh_->live) {
    if (l.open_sessions > 0) return true;
  }
  return false;
}

void Phones::clear() {
  std::lock_guard store(sh_->store_mu);
  // Dropped first: a save queued earlier then finds no store and can't overwrite the file with the
  // emptied map.
  sh_->store.reset();
  {
    std::lock_guard kept(sh_->kept_mu);
    sh_->kept_count.reset();
  }
  {
    std::lock_guard live(sh_->live_mu);
    sh_->live.clear();
  }
  std::lock_guard pace(sh_->pace_mu);
  sh_->pace.clear();
}

void Phones::forget(const DeviceId& phone) {
  {
    std::lock_guard pace(sh_->pace_mu);
    sh_->pace.erase(phone);
  }
  bool had = false;
  {
    std::lock_guard live(sh_->live_mu);
    had = sh_->live.erase(phone) > 0;
  }
  // Called with no lock held, since without a runtime it saves right here and takes the store and
  // live locks itself.
  if (had) save_soon();
}

std::optional<std::uint64_t> Phones::kept_now(const DeviceId& phone) const {
  KeptCount count;
  {
    std::lock_guard kept(sh_->kept_mu);
    // The copied pointer keeps the function alive through the call below, even if `clear` runs
    // meanwhile.
    count = sh_->kept_count;
  }
  if (!count || !*count) return std::nullopt;
  return (*count)(phone);
}

}  // namespace qor_state::phones
