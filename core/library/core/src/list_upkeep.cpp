// The side lists brought in line with the index after the open: the
// received list repaired once the first screens were served, and photos
// listed as deleted here whose file the person put back.

#include <algorithm>
#include <mutex>
#include <vector>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "upkeep_threads.hpp"

namespace qor_library::core {

using qor_record::ids::Hash32;

std::vector<RecheckMessage> RecheckLists::messages(std::size_t per_list) const {
  const std::size_t n = std::max<std::size_t>(per_list, 1);
  const std::size_t count =
      std::max<std::size_t>({(missing.size() + n - 1) / n, (deleted.size() + n - 1) / n, 1});
  auto slice = [n](const std::vector<Hash32>& list, std::size_t i) {
    const std::size_t from = std::min(list.size(), i * n);
    const std::size_t to = std::min(list.size(), from + n);
    return std::vector<Hash32>(list.begin() + static_cast<std::ptrdiff_t>(from),
                               list.begin() + static_cast<std::ptrdiff_t>(to));
  };
  std::vector<RecheckMessage> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back({slice(missing, i), slice(deleted, i), i + 1 < count});
  return out;
}

void Library::reconcile_list_in_background() const {
  WeakLibrary weak = downgrade();
  std::shared_ptr<qor_library::index::StartupGate> gate = inner_->gate;
  inner_->list_repair_wanted.store(true, std::memory_order_release);
  auto failed = start_detached("qor-index-list", [weak = std::move(weak), gate = std::move(gate)] {
    // The gate's own wait gives up after a while; the repair waits for the
    // first page itself, looking between waits whether the library closed.
    while (!gate->is_open()) {
      if (weak.is_closed()) return;
      gate->wait();
    }
    std::optional<Library> library = weak.upgrade();
    if (!library) return;
    {
      auto maintenance = library->lock_maintenance();
      // A scan or a take-in that held the lock first has done the repair.
      if (library->take_list_repair()) {
        const std::shared_ptr<Inner>& inner = library->inner_;
        library->repair_pass([&] { return inner.use_count() > 1; });
      }
    }
    // Dropping the handle may close the library here, on this thread.
  });
  if (failed)
    qor_applog::warn(kLog, "the list repair could not start", {qor_applog::text("error", *failed)});
}

bool Library::take_list_repair() const {
  return inner_->list_repair_wanted.exchange(false, std::memory_order_acq_rel);
}

Result<void> Library::drop_listed_photos_that_are_here() const {
  std::vector<Hash32> listed;
  {
    std::lock_guard lock(inner_->deleted_mu);
    listed.reserve(inner_->deleted_list.records().size());
    for (const auto& [hash, photo] : inner_->deleted_list.records()) listed.push_back(hash);
  }
  // The list's lock is not held here: the index waits for the writer,
  // which a delete holds while it takes that lock.
  std::vector<Hash32> back;
  for (const Hash32& hash : listed) {
    auto file = original_file(hash);
    if (!file) return std::unexpected(file.error());
    if (*file) back.push_back(hash);
  }
  if (back.empty()) return {};
  std::lock_guard lock(inner_->deleted_mu);
  for (const Hash32& hash : back) inner_->deleted_list.remove(hash);
  return inner_->deleted_list.save(inner_->paths.deleted_here, safe_fs());
}

std::uint64_t Library::received_list_failures() const {
  return inner_->received_list ? inner_->received_list->failures() : 0;
}

Result<std::vector<qor_library::incoming::Record>> Library::last_received(std::size_t count) const {
  if (!inner_->received_list) return std::vector<qor_library::incoming::Record>();
  // Files taken in or found here sit among the arrivals: read enough lines
  // to find `count` arrivals among them in most lists.
  auto records = inner_->received_list->last_records(count * 8);
  if (!records) return std::unexpected(records.error());
  std::vector<qor_library::incoming::Record> out;
  for (auto& r : *records) {
    if (r.k == qor_library::incoming::kFromPhone || r.k == qor_library::incoming::kFromComputer)
      out.push_back(std::move(r));
  }
  if (out.size() > count) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(count));
  return out;
}

}  // namespace qor_library::core
