/*
 * Holds up a run when too many files have changed within a recent time window, until the trip is
 * approved. The state is one JSON file with recent counts, a trip and an approval, and the
 * operations load it anew instead of caching it. check() does not record the count it is given;
 * applied() does that, so that later checks include it. resolve() turns a trip into an approval,
 * which a following check() uses up. A file that cannot be read counts as tripped.
 */
#include "qor/roles/usb/guard.hpp"

#include <limits>

#include "qor/library/qordir/json_file.hpp"
#include "qor/library/qordir/json_members.hpp"
#include "qor/roles/usb/versioned.hpp"

namespace qor_roles::usb::guard {

namespace fs = std::filesystem;
using qor_library::qordir::JsonMembers;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sticks at the maximum instead of wrapping, since a wrapped sum would look small and slip under a
// limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

// An entry goes once now reaches at_ms + kWindowMs. One stamped in the future stays, so a clock
// set back does not shed counts.
void keep_window(GuardFile& f, std::uint64_t now) {
  std::erase_if(f.recent, [&](const Recent& r) { return !(now < sat_add(r.at_ms, kWindowMs)); });
}

// The end is inclusive. An approval dated later than now is refused, so a clock set back cannot
// stretch it.
bool usable(const Approval& a, std::uint64_t now) {
  return a.at_ms <= now && now <= sat_add(a.at_ms, kApprovalMs);
}

std::optional<Trip> trip_of(const nlohmann::json& v) {
  JsonMembers m(v);
  Trip t;
  t.at_ms = m.u64("at_ms");
  t.changed_files = m.u64("changed_files");
  t.files_total = m.u64("files_total");
  const nlohmann::json ex = m.any("examples");
  if (!ex.is_array()) return std::nullopt;
  for (const auto& e : ex) {
    if (!e.is_string()) return std::nullopt;
    t.examples.push_back(e.get<std::string>());
  }
  if (!m.ok()) return std::nullopt;
  return t;
}

}  // namespace

std::optional<GuardFile> GuardFile::from_json(const nlohmann::json& value) {
  JsonMembers m(value);
  if (!m.ok()) return std::nullopt;
  GuardFile f;
  // A missing member means there is none, but a malformed one rejects the whole document instead
  // of silently losing part of the guard's state.
  if (const auto* recent = m.find("recent")) {
    if (!recent->is_array()) return std::nullopt;
    for (const auto& r : *recent) {
      JsonMembers rm(r);
      Recent e{rm.u64("at_ms"), rm.u64("n")};
      if (!rm.ok()) return std::nullopt;
      f.recent.push_back(e);
    }
  }
  if (const auto* t = m.find("triggered")) {
    f.triggered = trip_of(*t);
    if (!f.triggered) return std::nullopt;
  }
  if (const auto* a = m.find("approved")) {
    JsonMembers am(*a);
    Approval ap{am.u64("at_ms"), am.u64("for_files")};
    if (!am.ok()) return std::nullopt;
    f.approved = ap;
  }
  return f;
}

void to_json(nlohmann::ordered_json& out, const GuardFile& f) {
  out = nlohmann::ordered_json::object();
  out["v"] = qor_library::qordir::kDocVersion;
  auto recent = nlohmann::ordered_json::array();
  for (const auto& r : f.recent) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["at_ms"] = r.at_ms;
    e["n"] = r.n;
    recent.push_back(std::move(e));
  }
  out["recent"] = std::move(recent);
  if (f.triggered) {
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    t["at_ms"] = f.triggered->at_ms;
    t["changed_files"] = f.triggered->changed_files;
    t["files_total"] = f.triggered->files_total;
    t["examples"] = f.triggered->examples;
    out["triggered"] = std::move(t);
  }
  if (f.approved) {
    nlohmann::ordered_json a = nlohmann::ordered_json::object();
    a["at_ms"] = f.approved->at_ms;
    a["for_files"] = f.approved->for_files;
    out["approved"] = std::move(a);
  }
}

Result<GuardFile> parse_guard_file(std::string_view bytes, const fs::path& path) {
  return parse_versioned<GuardFile>(bytes, path);
}

GuardFile MassGuard::load() const {
  auto read = qor_library::qordir::read_json<GuardFile>(path_);
  if (!read) {
    GuardFile f;
    // A failed read must not pass for a clean slate: the empty trip makes check() hold the run.
    f.triggered = Trip{};
    return f;
  }
  if (!*read) return GuardFile{};
  return std::move(**read);
}

std::expected<void, MirrorError> MassGuard::save(const GuardFile& file) const {
  if (auto r = fs_.create_dir_all(path_.parent_path()); !r)
    return std::unexpected(MirrorError(r.error()));
  if (auto r = fs_.write_json(path_, file); !r) return std::unexpected(MirrorError(r.error()));
  return {};
}

// Tests only the time and consumes nothing; whether the approval covers enough files is left to
// check().
bool MassGuard::approval_open(std::uint64_t now) const {
  auto read = qor_library::qordir::read_json<GuardFile>(path_);
  return read && *read && (*read)->approved && usable(*(*read)->approved, now);
}

std::expected<Verdict, MirrorError> MassGuard::check(
    std::uint64_t now, std::uint64_t changed, std::uint64_t total,
    const std::vector<std::string>& examples) const {
  GuardFile f = load();
  keep_window(f, now);
  std::uint64_t window = changed;
  for (const auto& r : f.recent) window = sat_add(window, r.n);
  // Taken out of f, so each save below drops it from the file: an approval serves one check, even
  // if it proves too small.
  const std::optional<Approval> approval = std::exchange(f.approved, std::nullopt);

  // The window includes recent counts, as did the number stored in the trip, so like is compared
  // with like. An approval for 300 files covers a window of 300 but not 301.
  if (approval && usable(*approval, now) && approval->for_files >= window) {
    f.triggered.reset();
    if (auto w = save(f); !w) return std::unexpected(w.error());
    return Verdict{};
  }
  // Returns without saving, so a trip caused by an unreadable file leaves that file as it was.
  if (f.triggered) return Verdict{f.triggered};
  // A run that changes nothing cannot trip on older counts. Multiplying both sides avoids dividing
  // by a zero total. Were kSharePercent 20, a window of 200 in 1000 would not trip the share test
  // (20000 > 20000 is false) but 201 would, provided it is above kShareFloor.
  if (changed > 0 &&
      (window > kHardLimit ||
       (window > kShareFloor && sat_mul(100, window) > sat_mul(kSharePercent, total)))) {
    Trip t{now, window, total, {}};
    for (std::size_t i = 0; i < examples.size() && i < kExamples; ++i)
      t.examples.push_back(examples[i]);
    f.triggered = t;
    if (auto w = save(f); !w) return std::unexpected(w.error());
    return Verdict{std::move(t)};
  }
  if (auto w = save(f); !w) return std::unexpected(w.error());
  return Verdict{};
}

std::expected<void, MirrorError> MassGuard::applied(std::uint64_t now, std::uint64_t n) const {
  if (n == 0) return {};
  GuardFile f = load();
  keep_window(f, now);
  f.recent.push_back({now, n});
  return save(f);
}

// The result says whether the trip still stands: false when there was none or it is now approved,
// true when approval is withheld, in which case nothing is written.
std::expected<bool, MirrorError> MassGuard::resolve(std::uint64_t now, bool approve) const {
  GuardFile f = load();
  if (!f.triggered) return false;
  if (!approve) return true;
  f.approved = Approval{now, f.triggered->changed_files};
  f.triggered.reset();
  if (auto w = save(f); !w) return std::unexpected(w.error());
  return false;
}

std::optional<Trip> MassGuard::triggered() const {
  auto read = qor_library::qordir::read_json<GuardFile>(path_);
  // An empty trip here stands for a failed read, not for a run that changed no files.
  if (!read) return Trip{};
  if (!*read) return std::nullopt;
  return (*read)->triggered;
}

}  // namespace qor_roles::usb::guard
