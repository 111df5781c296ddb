/*
 * Appends log lines to one current file per UTC day, keeps the folder within a byte budget, and
 * reads the newest lines back. An append asks Inner::reserve, under the mutex, for the file to use
 * and has its bytes counted there, then writes after the lock is released. reserve also does the
 * upkeep: it opens the day's file, rolls it over to the ".1.log" name when it reaches half the
 * budget, and has tidy_log_folder delete old files. last_lines works on the folder alone and
 * shares no state with the writers.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>

#include "qor/applog/files.hpp"
#include "qor/applog/line.hpp"
#include "qor/files/fsutil/private.hpp"
#include "qor/files/fsutil/write.hpp"

namespace qor_applog {

namespace fs = std::filesystem;

namespace {

// Set while this thread is inside an append. It is one flag for all LogFiles objects, so a nested
// line meant for a different folder is dropped too.
thread_local bool t_appending = false;

// Stops at the largest value instead of wrapping; a wrapped sum would look small and pass the
// budget checks. The test is arranged so that it cannot overflow itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

struct ListedFile {
  std::int64_t day;
  bool current;
  fs::path path;
  // Stays 0 when lengths were not asked for or the size could not be read.
  std::uint64_t len;
};

// The folder's log files, oldest first (".1.log" before ".log" of a day).
std::optional<std::vector<ListedFile>> list_log_files(const fs::path& folder, bool with_len) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened gives nullopt, which callers tell apart from an empty list; an
  // error later in the walk just ends it with the entries found so far.
  if (ec) return std::nullopt;
  std::vector<ListedFile> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto parsed = day_of_name(it->path().filename().native());
    // Names that day_of_name does not accept are left out, so other files in the folder are
    // neither counted nor deleted.
    if (!parsed) continue;
    std::uint64_t len = 0;
    if (with_len) {
      std::error_code len_ec;
      const auto n = fs::file_size(it->path(), len_ec);
      if (!len_ec) len = n;
    }
    files.push_back(ListedFile{parsed->day, parsed->current, it->path(), len});
  }
  std::sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
    if (a.day != b.day) return a.day < b.day;
    if (a.current != b.current) return !a.current;
    if (a.path != b.path) return a.path < b.path;
    return a.len < b.len;
  });
  return files;
}

}  // namespace

// Deletes files seven or more days old, then the oldest others until what is left fits in `keep`.
// With budget 100 and files of 30 and 30 from earlier days plus today's ".1.log" of 20, the total
// 80 is over 50; dropping the oldest brings it to 50 and the loop stops.
void tidy_log_folder(const fs::path& folder, std::int64_t today, std::uint64_t budget) {
  // The half, rounded up, that is shared by everything except today's current file; the other half
  // is that file's own limit in reserve.
  const std::uint64_t keep = budget - budget / 2;
  auto listed = list_log_files(folder, true);
  if (!listed) return;
  std::uint64_t total = 0;
  for (const auto& f : *listed) {
    if (!(f.day == today && f.current)) total = saturating_add(total, f.len);
  }
  for (const auto& f : *listed) {
    const bool old = today - f.day >= 7;
    const bool over = total > keep && f.day != today;
    if (!old && !over) continue;
    std::error_code ec;
    // The total saturates, so it may be less than the true sum; stopping at 0 keeps the
    // subtraction from wrapping.
    if (fs::remove(f.path, ec) && !ec) total = total > f.len ? total - f.len : 0;
  }
  // The loop spares both of today's files unless they count as old, so if the total is still too
  // large the rolled-over one goes last.
  if (total > keep) {
    std::error_code ec;
    fs::remove(folder / log_file_name(today, false), ec);
  }
}

struct LogFiles::Inner {
  fs::path folder;
  qor_clock::SharedClock clock;
  std::uint64_t budget;

  // An open file, closed when the last writer lets go of it: lines are
  // written outside the lock, so that threads logging at once do not wait
  // for each other's system calls (appends to one file never interleave).
  struct OpenFile {
    explicit OpenFile(int f) : fd(f) {}
    // Owns the descriptor. A copy would close the same number a second time, perhaps after it had
    // been given to another file.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { ::close(fd); }
    const int fd;
  };

  std::mutex mu;
  // Under `mu`:
  std::int64_t day = 0;
  // Bytes counted for the current file, including those reserved by threads that have not finished
  // writing.
  std::uint64_t size = 0;
  // Wall time until which reserve does not try to open a file again after a failure.
  std::uint64_t retry_after_ms = 0;
  std::shared_ptr<const OpenFile> file;

  void close_file() { file.reset(); }

  // Opens today's current file for appending; false when it cannot be.
  bool open_today(std::int64_t today) {
    close_file();
    const fs::path path = folder / log_file_name(today, true);
    std::error_code ec;
    // Asked before the open creates the file: a missing file gives an error and counts as 0, while
    // one left by an earlier run continues from its length.
    const auto len = fs::file_size(path, ec);
    // Never through a link another user planted at the name.
    const auto f = qor_files::fsutil::open_private(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!f) return false;
    file = std::make_shared<const OpenFile>(*f);
    day = today;
    size = ec ? 0 : len;
    return true;
  }

  void append(std::string_view line) {
    auto to = reserve(line.size());
    if (!to) return;
    // Holding `to` keeps the descriptor open even if another thread rolls the file over meanwhile;
    // the line then lands in the renamed file.
    if (!qor_files::fsutil::write_all(to->fd, line)) {
      std::lock_guard lock(mu);
      // Gives the reserved bytes back after a failed write, but only if the file is still the
      // current one, since `size` otherwise belongs to its successor.
      if (file == to) size -= std::min<std::uint64_t>(size, line.size());
    }
  }

  // Joins consecutive lines for the same file into one write. `run` holds only bytes already
  // reserved in `to`, so it is written out before `to` changes; lines for which reserve finds no
  // file are dropped.
  void append_lines(std::span<const std::string> lines) {
    std::shared_ptr<const OpenFile> to;
    std::string run;
    for (const auto& line : lines) {
      // What is on disk when a file is opened or rolled over (and the
      // folder tidied) is what line-by-line appends would have left.
      if (!run.empty() && turns_file(line.size())) {
        write_run(to, run);
        run.clear();
      }
      auto next = reserve(line.size());
      // Another thread can turn the file between turns_file and reserve, so the change is checked
      // for again here.
      if (next != to) {
        write_run(to, run);
        run.clear();
        to = std::move(next);
      }
      if (to) run += line;
    }
    write_run(to, run);
  }

  void write_run(const std::shared_ptr<const OpenFile>& to, std::string_view run) {
    if (!to || run.empty()) return;
    if (!qor_files::fsutil::write_all(to->fd, run)) {
      std::lock_guard lock(mu);
      if (file == to) size -= std::min<std::uint64_t>(size, run.size());
    }
  }

  // Whether `reserve(len)` would open or roll over a file.
  bool turns_file(std::uint64_t len) {
    std::lock_guard lock(mu);
    const auto today = static_cast<std::int64_t>(clock->wall_ms() / kMsPerDay);
    return !file || day != today || saturating_add(size, len) > budget / 2;
  }

  // The file the next `len` bytes go to, counted in its size; none when
  // there is none to write to.
  std::shared_ptr<const OpenFile> reserve(std::uint64_t len) {
    std::lock_guard lock(mu);
    const std::uint64_t now = clock->wall_ms();
    const auto today = static_cast<std::int64_t>(now / kMsPerDay);
    const std::uint64_t half = budget / 2;
    const std::uint64_t retry_after = saturating_add(now, kRetryAfterMs);

    if (!file || day != today) {
      // The second test covers a clock that was set back: a wait longer than kRetryAfterMs cannot
      // come from the present clock, so it is ignored and the open is tried at once.
      if (retry_after_ms > now && retry_after_ms - now <= kRetryAfterMs) return nullptr;
      // A folder of another user (or a link in its place) gets no line.
      if (!qor_files::fsutil::private_folder(folder)) {
        retry_after_ms = retry_after;
        return nullptr;
      }
      tidy_log_folder(folder, today, budget);
      if (!open_today(today)) {
        retry_after_ms = retry_after;
        return nullptr;
      }
    }

    // With budget 100 and 45 bytes counted, a line of 5 still fits in the half of 50, while one of
    // 6 rolls the file over.
    if (saturating_add(size, len) > half) {
      close_file();
      const fs::path current = folder / log_file_name(today, true);
      std::error_code ec;
      // Replaces an earlier ".1.log" of the same day, so a day has at most two files.
      fs::rename(current, folder / log_file_name(today, false), ec);
      if (ec) {
        // When the rename fails, the current file is emptied instead, giving up its lines to stay
        // within the budget.
        if (const auto f = qor_files::fsutil::open_private(current, O_WRONLY | O_TRUNC))
          ::close(*f);
      }
      tidy_log_folder(folder, today, budget);
      // A line that still does not fit is longer than half the budget, or the old contents could
      // not be moved or cleared; it gets no file.
      if (open_today(today) && saturating_add(size, len) > half) close_file();
      if (!file) {
        retry_after_ms = retry_after;
        return nullptr;
      }
    }

    // Counted before the write, so that other threads see the space as taken.
    size = saturating_add(size, len);
    return file;
  }
};

// `budget` is in bytes for the whole folder. No file is opened here; the first append does that.
LogFiles LogFiles::with_room(fs::path folder, qor_clock::SharedClock clock, std::uint64_t budget) {
  auto inner = std::make_shared<Inner>();
  inner->folder = std::move(folder);
  inner->clock = std::move(clock);
  inner->budget = budget;
  return LogFiles(std::move(inner));
}

void LogFiles::append(std::string_view line) const {
  // A line logged from inside the writer on the same thread is dropped
  // rather than waiting on the lock this thread already holds.
  if (t_appending) return;
  t_appending = true;
  inner_->append(line);
  t_appending = false;
}

void LogFiles::append_lines(std::span<const std::string> lines) const {
  if (t_appending) return;
  t_appending = true;
  inner_->append_lines(lines);
  t_appending = false;
}

const fs::path& LogFiles::folder() const { return inner_->folder; }
const qor_clock::SharedClock& LogFiles::clock() const { return inner_->clock; }

namespace {

// Decodes UTF-8, putting U+FFFD in place of each maximal invalid sequence.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The range of the second byte is narrower after some lead bytes: E0 and F0 exclude overlong
    // forms, ED surrogates, and F4 values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    // Stray continuation bytes, C0, C1 and F5 upward have need 0 and are replaced singly.
    bool ok = need > 0;
    for (std::size_t k = 0; ok && k < need; ++k, ++j) {
      const unsigned char lo_k = k == 0 ? lo : 0x80, hi_k = k == 0 ? hi : 0xBF;
      // On a bad byte j stays on it, so it is read again as a new start: E2 82 41 gives one U+FFFD
      // and then "A".
      if (j >= n || s[j] < lo_k || s[j] > hi_k) ok = false;
      if (!ok) break;
    }
    if (ok) {
      out.append(in.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
      if (j == i) j = i + 1;
    }
    i = std::max(j, i + 1);
  }
  return out;
}

// Also true for an empty string, so last_lines skips blank lines.
bool only_white_space(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

}  // namespace

// Walks files from the newest and each file from its end until `max` lines are found, then
// reverses them, so the result is oldest first.
std::vector<std::string> last_lines(const fs::path& folder, std::size_t max) {
  std::vector<std::string> lines;
  auto listed = list_log_files(folder, false);
  if (!listed) return lines;
  for (auto it = listed->rbegin(); it != listed->rend() && lines.size() < max; ++it) {
    // O_NOFOLLOW refuses a link at the name, and O_NONBLOCK keeps the open from hanging on a pipe.
    const int fd = ::open(it->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    std::string raw;
    char buf[65536];
    bool failed = false;
    for (;;) {
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) failed = true;
      if (r <= 0) break;
      raw.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    // A file that fails part way is skipped whole, including what was already read.
    if (failed) continue;
    const std::string text = lossy_utf8(raw);
    std::string_view rest(text);
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    while (lines.size() < max) {
      const auto nl = rest.rfind('\n');
      std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!only_white_space(line)) lines.emplace_back(line);
      if (nl == std::string_view::npos) break;
      rest = rest.substr(0, nl);
    }
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace qor_applog
