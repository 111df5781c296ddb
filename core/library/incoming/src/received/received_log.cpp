/*
 * Keeps one family's list of received records in a file at path_ and turns it into snapshots,
 * tails or appended lines. Reads go through read_bytes and parse; appends go through writer_,
 * which from_parsed fills from such a parse. mu_ guards writer_, so the methods that change it
 * take the lock first, and append_with_retry expects it held. A list that open_and_load does not
 * trust is renamed aside rather than overwritten.
 */
#include "qor/library/incoming/received_log.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "../read_regular.hpp"
#include "log_target.hpp"
#include "qor/applog/event.hpp"

namespace qor_library::incoming {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeaderProbe = 4096;

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r'; }

}  // namespace

ReceivedLog::ReceivedLog(fs::path path, std::string family,
                         std::shared_ptr<qor_files::OwnChanges> own)
    : path_(std::move(path)), family_(std::move(family)), fs_(std::move(own)) {}

// An optional without a value is passed on as it comes; the callers take it to mean that there is
// no list yet, which is not an error.
Result<std::optional<std::string>> ReceivedLog::read_bytes() const {
  auto bytes = qor_library::incoming::detail::read_regular(path_);
  if (!bytes) return std::unexpected(IndexError::io("read", path_, bytes.error()));
  return std::move(*bytes);
}

Result<void> ReceivedLog::learn(Writer& w) const {
  auto bytes = read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) {
    w = Writer{};
    w.learned = true;
    return {};
  }
  w = Writer::from_parsed(parse(**bytes, false));
  return {};
}

Result<bool> ReceivedLog::trust_by_header() {
  auto head = qor_library::incoming::detail::read_head(path_, kHeaderProbe);
  if (!head) return std::unexpected(IndexError::io("read", path_, head.error()));
  if (!*head || (*head)->empty()) return false;
  const std::string& bytes = **head;
  const std::size_t nl = bytes.find('\n');
  // A first line that does not end within the probed bytes cannot be judged, so the answer is
  // false and the file is left as it is.
  if (nl == std::string::npos || is_blank_byte(bytes.front())) return false;
  const Parsed first = parse(std::string_view(bytes).substr(0, nl + 1), false);
  const bool trusted =
      first.version == kListVersion && first.header_first && first.family == family_;
  if (trusted) {
    std::lock_guard lock(mu_);
    // Only the first line was parsed, so nothing is known of the senders or the file's ending and
    // the writer starts blank.
    writer_ = Writer{};
  }
  return trusted;
}

Result<Snapshot> ReceivedLog::open_and_load(std::int64_t now_ms) {
  auto bytes = read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  std::lock_guard lock(mu_);
  if (!*bytes) {
    writer_ = Writer{};
    return Snapshot();
  }
  Parsed parsed = parse(**bytes, true);
  const bool other_version = parsed.version && *parsed.version != kListVersion;
  const bool ours = parsed.header_first && (!parsed.family || *parsed.family == family_);
  // An empty file counts as a new list. Otherwise at least one good line is needed, and either
  // another version, which stays in place with a frozen writer and a Newer snapshot, or a leading
  // header that names no other family.
  const bool trusted = (*bytes)->empty() || (parsed.good > 0 && (other_version || ours));
  if (trusted) {
    // The writer is built first, because the next line moves the records out of parsed.
    writer_ = Writer::from_parsed(parsed);
    return Snapshot::of(std::move(parsed), family_);
  }
  // The number goes after the whole file name: with now_ms 50, a file named list becomes
  // list.old-50.
  const fs::path aside = fs::path(path_.native() + fmt::format(".old-{}", now_ms));
  if (auto r = fs_.rename_no_replace(path_, aside); !r) return std::unexpected(r.error());
  writer_ = Writer{};
  const bool foreign = parsed.family.has_value() && *parsed.family != family_;
  qor_applog::warn(
      kTarget, "the list of what was received is not trusted and is set aside; a new one starts",
      {qor_applog::flag("foreign", foreign)});
  return Snapshot();
}

Result<Snapshot> ReceivedLog::snapshot() const {
  auto bytes = read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return Snapshot();
  return Snapshot::of(parse(**bytes, true), family_);
}

Result<std::vector<Record>> ReceivedLog::last_records(std::size_t count) const {
  // The read is bounded, so a long list may yield fewer than count records even though it holds
  // more.
  constexpr std::size_t kTailBytes = 256 * 1024;
  auto tail = qor_library::incoming::detail::read_tail(path_, kTailBytes);
  if (!tail) return std::unexpected(IndexError::io("read", path_, tail.error()));
  if (!*tail) return std::vector<Record>();
  std::string_view bytes = (*tail)->first;
  if (!(*tail)->second) {
    // The first line is cut by the start of the read.
    const auto nl = bytes.find('\n');
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
  }
  auto records = parse(bytes, true).records;
  if (records.size() > count)
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(count));
  return records;
}

void ReceivedLog::note_failure(const IndexError& error) {
  const std::uint64_t count = failures_.fetch_add(1, std::memory_order_relaxed) + 1;
  qor_applog::warn(kTarget, "the list of what was received could not be used; going on without it",
                   {qor_applog::text("code", error.code()), qor_applog::num("failures", count)});
}

Result<void> ReceivedLog::append(std::span<const Record> records) {
  std::lock_guard lock(mu_);
  return append_with_retry(writer_, records);
}

Result<void> ReceivedLog::append_with_retry(Writer& w, std::span<const Record> records) {
  // Taken before the append, which may change w. Only a writer that believed in the list gets a
  // second try, and just one.
  const bool believed_present = w.learned && w.exists;
  auto r = append_locked(w, records);
  if (r || !believed_present || !r.error().is_not_found()) return r;
  // The list was removed behind the writer's back: start a new one.
  w = Writer{};
  return append_locked(w, records);
}

// The lock spans the read and the append, so no other append through this object can land between
// them and spoil the comparison. The result is the number of records handed to the writer.
Result<std::size_t> ReceivedLog::append_missing(std::span<const Record> records) {
  std::lock_guard lock(mu_);
  auto bytes = read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<Record> missing;
  std::optional<Snapshot> have;
  if (*bytes) have = Snapshot::of(parse(**bytes, true), family_);
  if (have && have->state() == State::Found) {
    // The string views point into the records of have, which must outlive this set.
    std::set<std::pair<Hash32, std::string_view>> present;
    for (const Record& r : have->records()) present.emplace(r.hash, r.path);
    for (const Record& r : records) {
      if (!present.contains({r.hash, r.path})) missing.push_back(r);
    }
  } else {
    missing.assign(records.begin(), records.end());
  }
  if (auto r = append_with_retry(writer_, missing); !r) return std::unexpected(r.error());
  return missing.size();
}

}  // namespace qor_library::incoming
