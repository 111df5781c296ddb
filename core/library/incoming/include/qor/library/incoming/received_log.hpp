#pragma once
// The received list "received.jsonl": the library's append-only memory of
// where each stored file came from. It is never rewritten in place: a list
// that cannot be trusted is moved aside whole and a new one is started.
//
// Appends are serialised by one writer mutex and write only their new
// lines, with one data flush; the writer learns the file (its senders and
// whether it ends with a line feed) once and reads it again only after a
// failure. Failures of the list never stop the operation that meets them:
// callers hand them to `note_failure` and go on.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor/files/error.hpp"
#include "qor/files/own_changes.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/incoming/parse.hpp"
#include "qor/library/incoming/record.hpp"
#include "qor/library/incoming/snapshot.hpp"

namespace qor_library::incoming {

template <class T>
using Result = std::expected<T, IndexError>;

// What an append needs to know of the file without reading it each time.
struct Writer {
  bool learned = false;
  // The file holds at least one line: no header is to be written.
  bool exists = false;
  // The header has another version: this program never writes to it.
  bool frozen = false;
  // The file does not end with "\n": an append starts with one.
  bool needs_newline = false;
  std::map<Sender, std::uint32_t> senders;
  std::uint32_t next = 0;

  static Writer from_parsed(const Parsed& parsed);
};

class ReceivedLog {
 public:
  // Touches no file.
  ReceivedLog(std::filesystem::path path, std::string family,
              std::shared_ptr<qor_files::OwnChanges> own);

  const std::filesystem::path& path() const { return path_; }

  // Whether the first line (read from the first 4 KiB only) is a version-1
  // header naming this family, so that a library may open without reading
  // the list.
  Result<bool> trust_by_header();
  // Reads the list. One that cannot be trusted (no header first, another
  // family, no good line) is renamed to its name with ".old-<now>" added and
  // an empty snapshot is returned; the next append starts a new list.
  Result<Snapshot> open_and_load(std::int64_t now_ms);
  Result<void> append(std::span<const Record> records);
  // Appends the records whose (hash, path) the list does not hold yet; the
  // number passed on to the append.
  Result<std::size_t> append_missing(std::span<const Record> records);
  // Reads the list without the writer lock.
  Result<Snapshot> snapshot() const;
  // The last records of the list, oldest first, read from its end only (at
  // most its last 256 KiB), so that a long list costs no more than a short
  // one; none when there is no list.
  Result<std::vector<Record>> last_records(std::size_t count) const;

  // Counts and logs a failure met by a caller.
  void note_failure(const IndexError& error);
  std::uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }
  // Whether this handle created the list file anew since last asked.
  bool take_started_new() { return started_new_.exchange(false, std::memory_order_acq_rel); }

 private:
  Result<std::optional<std::string>> read_bytes() const;
  Result<void> learn(Writer& w) const;
  Result<void> append_locked(Writer& w, std::span<const Record> records);
  Result<void> append_with_retry(Writer& w, std::span<const Record> records);
  Result<void> append_bytes(std::string_view text) const;

  std::filesystem::path path_;
  std::string family_;
  qor_files::SafeFs fs_;
  std::mutex mu_;
  Writer writer_;
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<bool> started_new_{false};
};

}  // namespace qor_library::incoming
