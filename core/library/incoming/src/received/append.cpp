/*
 * Adds records to the received list as JSON lines, each sender pair being declared once under a
 * number that its record lines then name. append_locked builds the whole text first, working on
 * copies of the sender table, and then either creates the file with a header or extends it through
 * append_bytes. The remembered state changes to the new numbers only after the write has
 * succeeded.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/files/fsutil/flush.hpp"
#include "qor/files/fsutil/write.hpp"
#include "qor/library/incoming/received_log.hpp"

namespace qor_library::incoming {

namespace {

std::error_code sys(int e) { return {e, std::generic_category()}; }

// Gives the pair a number when it has none yet. Once the numbers are used
// up the last one is declared again for each new pair, and forgotten for
// the pair it stood for, so that no record line ever names the wrong pair.
std::pair<std::uint32_t, bool> number_of(std::map<Sender, std::uint32_t>& senders,
                                         std::uint32_t& next, const Sender& sender) {
  if (auto it = senders.find(sender); it != senders.end()) return {it->second, false};
  // The last number, 4294967295, is given out without moving next. The following new pair gets it
  // again, and the erase drops the pair that held it, which is declared anew if it comes back.
  const std::uint32_t w = next;
  if (next == std::numeric_limits<std::uint32_t>::max()) {
    std::erase_if(senders, [w](const auto& entry) { return entry.second == w; });
  } else {
    ++next;
  }
  senders.emplace(sender, w);
  return {w, true};
}

}  // namespace

Result<void> ReceivedLog::append_locked(Writer& w, std::span<const Record> records) {
  if (!w.learned) {
    if (auto r = learn(w); !r) return r;
  }
  // A frozen list takes nothing, yet the call succeeds. An empty call still goes on when there is
  // no file, which creates one with just the header.
  if (w.frozen || (records.empty() && w.exists)) return {};

  std::string text;
  if (w.exists) {
    // The file's last line has no line end; without this one the first new line would run into it
    // and both would be unreadable.
    if (w.needs_newline) text.push_back('\n');
  } else {
    Line header;
    header.v = kListVersion;
    header.list = "received";
    header.family = family_;
    auto line = json_line(header);
    if (!line) return std::unexpected(line.error());
    text += *line;
  }
  // Copies, because a line that cannot be made into JSON or a failed write must not leave numbers
  // remembered whose declarations never reached the file.
  auto senders = w.senders;
  std::uint32_t next = w.next;
  for (const Record& r : records) {
    std::optional<std::uint32_t> sender_number;
    if (r.phone || r.person) {
      const Sender sender{r.phone, r.person};
      const auto [number, is_new] = number_of(senders, next, sender);
      // The declaration goes before the record that uses it: parse looks the number up while
      // reading downwards and would otherwise leave the record without a sender.
      if (is_new) {
        Line decl;
        decl.w = number;
        if (r.phone) decl.phone = r.phone->text();
        if (r.person) decl.person = r.person->text();
        auto bytes = json_line(decl);
        if (!bytes) return std::unexpected(bytes.error());
        text += *bytes;
      }
      sender_number = number;
    }
    const Line line = record_line(r, sender_number);
    auto bytes = json_line(line);
    if (!bytes) return std::unexpected(bytes.error());
    text += *bytes;
  }

  Result<void> written;
  if (w.exists) {
    written = append_bytes(text);
  } else if (auto r = fs_.write_via_tmp(path_, text, true); !r) {
    written = std::unexpected(r.error());
  } else {
    started_new_.store(true, std::memory_order_release);
  }
  if (!written) {
    // After a failed write the state remembered from before is no longer relied on, and the Writer
    // starts over from its defaults.
    w = Writer{};
    return written;
  }
  w.senders = std::move(senders);
  w.next = next;
  w.exists = true;
  w.needs_newline = false;
  return {};
}

Result<void> ReceivedLog::append_bytes(std::string_view text) const {
  fs_.own_changes()->note(path_);
  // Without O_CREAT a file that has vanished is an error here, instead of coming back as a list
  // without a header.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IndexError::io("open", path_, sys(errno)));
  // This both moves the write position to the end and gives the length to cut back to: if 30 of 80
  // bytes reach a file of 500, it is cut to 500 again. The call reports the failure even when the
  // cut succeeds.
  const off_t old_size = ::lseek(fd, 0, SEEK_END);
  if (old_size < 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(IndexError::io("read size of", path_, sys(e)));
  }
  std::error_code failed;
  if (auto r = qor_files::fsutil::write_all(fd, text); !r) {
    failed = r.error().error_code();
  } else if (auto f = qor_files::fsutil::flush::sync_file_data(fd); !f) {
    failed = f.error().error_code();
  }
  if (failed) {
    // A half line would end the list's last record early or run into the
    // next append: the file goes back to what it was.
    const bool cut =
        ::ftruncate(fd, old_size) == 0 && qor_files::fsutil::flush::sync_file(fd).has_value();
    if (!cut) {
      qor_applog::warn(kTarget,
                       "the list of what was received could not be cut back after a failed write");
    }
  }
  ::close(fd);
  if (failed) return std::unexpected(IndexError::io("append to", path_, failed));
  return {};
}

}  // namespace qor_library::incoming
