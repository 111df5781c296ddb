/*
 * Turns an executable path into the text of a desktop file and back, and reads, replaces and
 * removes that file. Both directions meet in one quoted command line: reading parses the Exec
 * value and rebuilds that form, so callers can compare plain strings. Writing fills a temporary
 * file and renames it over the entry, so a reader finds either the old text or the new one whole.
 * System failures travel as errno values inside AutostartError.
 */
#include "qor/desktop/autostart/entry.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qor/text/utf8.hpp"

namespace qor_desktop::autostart {

namespace fs = std::filesystem;

std::string AutostartError::make_text(std::uint32_t os_code) {
  return fmt::format("the autostart entry could not be read or written (error {})", os_code);
}

std::string command_line(std::string_view exe) {
  return fmt::format("\"{}\" {}", exe, kAutostartArg);
}

std::optional<std::string_view> writable_exe(std::string_view command) {
  const std::string tail = fmt::format("\" {}", kAutostartArg);
  // The tail alone also starts with a quote and ends with itself; the size test refuses it, as the
  // length computed below would otherwise wrap around.
  if (command.size() < 1 + tail.size() || command.front() != '"' || !command.ends_with(tail)) {
    return std::nullopt;
  }
  // For "/opt/q" --autostart the size is 20 and the tail 13, which leaves the 6 characters of
  // /opt/q. The result is a view into `command` and must not outlive its text.
  const auto exe = command.substr(1, command.size() - 1 - tail.size());
  if (exe.empty() || !qor_text::is_valid_utf8(exe)) return std::nullopt;
  // Taken as unsigned, since bytes of non-ASCII UTF-8 could be negative as plain char and would
  // then pass for control characters.
  for (unsigned char c : exe) {
    // A line break would end the key; other control characters have no
    // place in a desktop file's text.
    if (c == '"' || c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return exe;
}

std::string entry_text(std::string_view exe) {
  // TryExec makes the desktop skip an entry whose program was removed (a
  // package taken away leaves every user's entry behind). The key's value
  // is a plain string: only its backslashes are escaped, as the path holds
  // no control character.
  std::string try_exec;
  // One backslash in the path becomes two here but four in Exec, where the argument's quoting
  // doubles it before the value's own escape does.
  for (char c : exe) {
    if (c == '\\') try_exec += '\\';
    try_exec += c;
  }
  return fmt::format("[Desktop Entry]\nType=Application\nName=Quorrel\nTryExec={}\nExec={}\n",
                     try_exec, exec_value(exe));
}

std::optional<std::string> command_of_entry(std::string_view text) {
  const std::string owned(text);
  // The first Exec key of the [Desktop Entry] group; a second one makes the
  // file ambiguous, and so not ours.
  std::optional<std::string> exec;
  bool in_group = false;
  std::istringstream lines(owned);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) {
      // Any other header closes the group, so the Exec of a desktop action further down is not
      // counted as a second one.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Spaces around the equals sign are dropped, so "Exec = x" reads like "Exec=x".
    auto key = std::string_view(line).substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (key != "Exec") continue;
    if (exec) return std::nullopt;
    auto value = std::string_view(line).substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    exec = std::string(value);
  }
  if (!exec) return std::nullopt;
  const auto args = parse_exec(*exec);
  if (!args || args->size() != 2 || (*args)[1] != kAutostartArg) return std::nullopt;
  // Rebuilt instead of returned as found, so that /opt/q --autostart without quotes compares equal
  // to the quoted form.
  return command_line((*args)[0]);
}

namespace imp {

std::expected<std::optional<std::string>, AutostartError> read(const fs::path& folder,
                                                               std::string_view name) {
  const fs::path file = folder / (std::string(name) + ".desktop");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing folder gives ENOENT too, and also reads as no entry.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(AutostartError(static_cast<std::uint32_t>(errno)));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(AutostartError(static_cast<std::uint32_t>(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // An autostart entry is a few lines; a huge file is not ours.
    if (text.size() > (1u << 20)) {
      ::close(fd);
      return std::optional<std::string>{};
    }
  }
  ::close(fd);
  return command_of_entry(text);
}

}  // namespace imp

std::expected<void, AutostartError> write(const fs::path& folder, std::string_view name,
                                          std::string_view exe) {
  auto fail = [](int err) {
    return std::unexpected(AutostartError(static_cast<std::uint32_t>(err)));
  };
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.value());
  const fs::path file = folder / (std::string(name) + ".desktop");
  // In the same folder as the entry, since rename cannot cross file systems.
  const fs::path tmp = folder / fmt::format(".{}.desktop.tmp", name);
  const std::string text = entry_text(exe);

  // O_TRUNC clears what an interrupted run left behind; O_NOFOLLOW makes the open fail if the
  // temporary name is a symbolic link.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in; treating it as a failure also
      // keeps the loop from spinning.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the entry's name on text that never
  // reached the disk. The first error is kept, and close runs either way.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  return {};
}

std::expected<bool, AutostartError> remove(const fs::path& folder, std::string_view name) {
  const fs::path file = folder / (std::string(name) + ".desktop");
  if (::unlink(file.c_str()) == 0) return true;
  // Judged from the result of unlink, not by a look beforehand, so a file that vanishes in between
  // is simply reported as not there.
  if (errno == ENOENT) return false;
  return std::unexpected(AutostartError(static_cast<std::uint32_t>(errno)));
}

}  // namespace qor_desktop::autostart
