// The status summary and the per-phone numbers. A pure read: each lock is
// held for one read only, and nothing here fails; what cannot be read
// counts as nothing there.
#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "qor/net/family/membership.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/record_reads.hpp"
#include "qor/state/engine/status.hpp"
#include "qor/text/utf8.hpp"

namespace qor_state {
namespace {

using nlohmann::json;
using qor_record::ids::DeviceId;

constexpr std::uint64_t kPhoneRole = 4;
constexpr std::uint64_t kIosPlatform = 2;
constexpr std::uint8_t kKeyLater = 1;
constexpr std::uint8_t kKeyLost = 3;

// The test subtracts from the maximum, so it cannot wrap itself: with a at the maximum less 1 and
// b at 5, 5 > 1 holds and the result stays at the maximum.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
// Stops at zero, since an unsigned 3 - 5 would wrap to a huge count.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A missing not_looked_at counts as zero, so the result is then to_copy alone.
std::uint64_t waiting_of(const qor_state::phones::PhoneStats& s) {
  return sat_add(s.to_copy, s.not_looked_at.value_or(0));
}

struct Totals {
  std::uint64_t count = 0;
  std::int64_t latest_received_ms = 0;
};

// Copies of the engine state's members, taken under inner_mu_ so that the library and the record
// are read after that lock is released.
struct Handles {
  bool node = false;
  std::optional<SharedRecord> record;
  std::optional<Library> library;
  std::optional<DeviceId> device;
  std::optional<std::uint8_t> recovery_key;
};

// The member phones of the family with their platforms, in the record's
// device order.
std::vector<std::pair<DeviceId, std::optional<std::uint64_t>>> member_phones(
    const SharedRecord& shared) {
  std::vector<std::pair<DeviceId, std::optional<std::uint64_t>>> out;
  shared.read([&](const qor_record::record::FamilyRecord& record) {
    const auto& state = record.state();
    for (const auto& d : state.devices()) {
      // A device that is in the record but no longer a member is left out, so it adds neither a
      // number nor an attention item.
      if (!d.member || d.role_code != kPhoneRole) continue;
      out.emplace_back(d.id, state.device_platform(d.id));
    }
  });
  return out;
}

bool photo_home_member(const SharedRecord& shared, const DeviceId& device) {
  return shared.read([&](const qor_record::record::FamilyRecord& record) {
    return qor_net::family::member_role(record, device) == qor_record::state::Role::photo_home;
  });
}

std::string path_text(const std::filesystem::path& p) {
  return qor_text::to_valid_utf8(p.string());
}

}  // namespace

// Shared by status(), which adds a phone_permission item, and phone_waiting_item(), which then
// stays silent: one phone never gets both.
bool permission_problem(const qor_state::phones::PhoneStats& stats) {
  return stats.permission == 2 || stats.permission == 3;
}

// None means the phone has given no stats, which is different from zero waiting. Otherwise the
// smaller of two counts: the one shown, and the last reported one less what was stored here since
// that report. With 10 reported, 100 stored at the report and 104 stored now, the second count is
// 10 - 4 = 6; if 8 is shown, the answer is 6.
std::optional<std::uint64_t> PhoneNumber::waiting() const {
  if (!stats) return std::nullopt;
  const std::uint64_t shown = waiting_of(*stats);
  std::uint64_t reported = reported_waiting;
  // Both counts are needed to know what arrived since the report. Should the stored count have
  // fallen, say from 100 to 90, the inner subtraction gives 0 and the reported number stays as it
  // was.
  if (stored_here && stored_at_report) {
    reported = sat_sub(reported, sat_sub(*stored_here, *stored_at_report));
  }
  return std::min(shown, reported);
}

// Joins three sources by device id: the record says which phones exist, the library how much is
// stored from each, and phones_ what each last told. Without a library or live data a phone is
// still listed, with those fields left at their defaults.
PhoneNumbers EngineState::phone_numbers() const {
  Handles h;
  {
    std::lock_guard lock(inner_mu_);
    h.node = inner_.node != nullptr;
    h.record = inner_.record;
    h.library = inner_.library;
  }
  PhoneNumbers out;
  // Stays empty while the library is rebuilding or when the totals cannot be read, so that
  // stored_here is then unknown, not zero.
  std::optional<std::map<DeviceId, Totals>> totals;
  if (h.library) {
    out.counting = h.library->rebuilding();
    if (auto t = h.library->photo_totals()) out.photos_safe = t->count;
    if (!out.counting) {
      if (auto per = h.library->device_totals()) {
        totals.emplace();
        for (const auto& d : *per) (*totals)[d.device] = {d.count, d.latest_received_ms};
      }
    }
  }
  // Comes after the library reads, so counting and photos_safe are filled in even when no phones
  // can be listed.
  if (!h.node || !h.record) return out;

  for (const auto& [id, platform] : member_phones(*h.record)) {
    PhoneNumber n;
    n.device_id = id;
    n.platform = platform;
    std::optional<Totals> mine;
    if (totals) {
      auto it = totals->find(id);
      // The totals were read, so a phone missing from them has stored nothing: a known zero.
      mine = it == totals->end() ? Totals{} : it->second;
      n.stored_here = mine->count;
    }
    auto live = phones_.get(id);
    if (live != qor_state::phones::PhoneLive{}) {
      n.online = live.open_sessions > 0;
      n.stats = live.shown_stats();
      // Taken from the raw stats, while n.stats holds the shown ones; waiting() compares the two.
      if (live.stats) n.reported_waiting = waiting_of(*live.stats);
      n.stored_at_report = live.kept;
      n.last_backup_ms = live.last_backup_ms;
      // Must stay the last use of live, which is empty of its contents after the move.
      n.live = std::move(live);
    }
    // With no backup time from the phone itself, the newest photo received from it stands in. The
    // count check keeps the zero time of an empty Totals from appearing as a real backup.
    if (!n.last_backup_ms && mine && mine->count > 0) n.last_backup_ms = mine->latest_received_ms;
    out.phones.push_back(std::move(n));
  }
  return out;
}

json EngineState::status() const {
  // Called before the lock below, because phone_numbers() locks inner_mu_ itself. The two
  // snapshots are therefore taken at different moments and may differ slightly.
  auto numbers = phone_numbers();
  Handles h;
  {
    std::lock_guard lock(inner_mu_);
    // Narrower than in phone_numbers(): true only with a record too, which is what allows
    // *h.record wherever h.node has been checked.
    h.node = inner_.node != nullptr && inner_.record.has_value();
    h.record = inner_.record;
    h.library = inner_.library;
    h.device = inner_.device;
    h.recovery_key = inner_.recovery_key;
  }

  json copies = json::array();
  if (h.node && h.library && h.device) {
    copies.push_back({{"kind", "computer"},
                      {"device_id", h.device->text()},
                      {"name", config_.computer_name},
                      {"role", h.library->role()},
                      {"this", true}});
  }

  json attention = json::array();
  // An unset recovery_key equals neither code, so it adds no item.
  if (h.node && h.recovery_key == kKeyLater)
    attention.push_back({{"kind", "recovery_key_not_saved"}});
  if (h.node && h.recovery_key == kKeyLost) attention.push_back({{"kind", "recovery_key_lost"}});
  // Missing files are reported only when this device has the photo_home role in the record; a list
  // that cannot be read adds nothing.
  if (h.node && h.library && h.device && photo_home_member(*h.record, *h.device)) {
    if (auto missing = h.library->missing(); missing && !missing->empty()) {
      attention.push_back({{"kind", "missing_files"},
                           {"count", missing->size()},
                           {"folder", path_text(h.library->folder())},
                           {"restoring", restoring_->load()},
                           {"guard_paused", h.library->mass_change_paused()}});
    }
  }
  if (h.node) {
    for (const auto& [peer, at_ms] : clock_skewed_peers(*h.record)) {
      attention.push_back({{"kind", "clock_wrong"}, {"device_id", peer.text()}, {"at_ms", at_ms}});
    }
  }
  bool permission_item = false;
  for (const auto& p : numbers.phones) {
    if (p.stats && permission_problem(*p.stats)) {
      attention.push_back({{"kind", "phone_permission"}, {"device_id", p.device_id.text()}});
      permission_item = true;
    }
  }
  std::uint64_t waiting_total = 0;
  const std::int64_t now = now_ms();
  for (const auto& p : numbers.phones) {
    // A phone without stats adds nothing to the total and gets no waiting card.
    const auto waiting = p.waiting();
    if (!waiting) continue;
    waiting_total = sat_add(waiting_total, *waiting);
    if (auto card = phone_waiting_card::phone_waiting_item(p, *waiting, now)) {
      attention.push_back(std::move(*card));
    }
  }

  const bool moved_away = moves_.moved_away();
  std::optional<json> removed;
  // Not looked up after a move, so a folder that moved away is never also reported as removed.
  if (h.node && !moved_away && h.device) removed = own_removal(*h.record, *h.device);

  // The first match wins, so the order is the priority. A phone that is sending with 5 photos
  // waiting gives "backing_up", and "needs_attention" only once no phone sends. Of the attention
  // items, only phone_permission changes the state by itself.
  std::string_view state = "all_safe";
  if (!h.node) {
    state = "first_run";
  } else if (moved_away) {
    state = "moved";
  } else if (removed) {
    state = "removed";
  } else if (numbers.phones.empty()) {
    state = "empty";
  } else if (phones_.any_sending()) {
    state = "backing_up";
  } else if (waiting_total > 0 || permission_item) {
    state = "needs_attention";
  }

  json out{
      {"version", 1},
      {"state", state},
      {"counting", numbers.counting},
      {"photos_safe", numbers.photos_safe},
      {"waiting_total", waiting_total},
      {"photos_total", sat_add(numbers.photos_safe, waiting_total)},
      {"copies", std::move(copies)},
      {"attention", std::move(attention)},
      {"receiving", h.node && !moved_away && !removed},
      {"paused_until_ms", nullptr},
      {"move", moves_.move_json()},
      {"copying", moves_.pulls_json()},
  };
  if (h.library && (moved_away || removed)) out["folder"] = path_text(h.library->folder());
  if (removed) out["removed"] = std::move(*removed);

  // Points into numbers.phones, which must not change until the entry below is written.
  const PhoneNumber* newest = nullptr;
  for (const auto& p : numbers.phones) {
    if (!p.last_backup_ms) continue;
    // The later phone wins a tie.
    if (newest == nullptr || *p.last_backup_ms >= *newest->last_backup_ms) newest = &p;
  }
  if (newest != nullptr) {
    out["last_backup"] = {{"device_id", newest->device_id.text()},
                          {"at_ms", *newest->last_backup_ms}};
  }
  // Runs once per computation, when the whole answer is ready, and only if a callback is set.
  if (status_computed_) status_computed_();
  return out;
}

}  // namespace qor_state

namespace qor_state::phone_waiting_card {

// Gives a card only for an offline phone with photos waiting and a known last backup at least
// kWaitingCardAfterMs old; an age of exactly that limit already counts.
std::optional<nlohmann::json> phone_waiting_item(const PhoneNumber& phone, std::uint64_t waiting,
                                                 std::int64_t now_ms) {
  if (waiting == 0 || phone.online || !phone.last_backup_ms) return std::nullopt;
  if (phone.stats && permission_problem(*phone.stats)) return std::nullopt;
  const std::int64_t last = *phone.last_backup_ms;
  // Wide enough that no difference of two 64-bit times overflows.
  const __int128 age = static_cast<__int128>(now_ms) - last;
  if (age < kWaitingCardAfterMs) return std::nullopt;
  // An unset platform does not equal the constant, so its cause is "unknown".
  return nlohmann::json{
      {"kind", "phone_waiting"},
      {"device_id", phone.device_id.text()},
      {"waiting", waiting},
      {"last_backup_ms", last},
      {"likely_cause", phone.platform == kIosPlatform ? "not_opened" : "unknown"}};
}

}  // namespace qor_state::phone_waiting_card
