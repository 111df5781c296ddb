#pragma once
// The autostart entry: `<folder>/<id>.desktop`, a Desktop Entry whose Exec
// line starts this program with "--autostart". The entry is compared by its
// command line, `"<executable>" --autostart`; a file that does not have
// exactly that shape (hand-edited, another program's) reads as none.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_desktop::autostart {

inline constexpr std::string_view kAutostartArg = "--autostart";

class AutostartError {
 public:
  explicit AutostartError(std::uint32_t os_code) : os_code_(os_code), text_(make_text(os_code)) {}
  // The system's error number, 0 when the failure had none.
  std::uint32_t os_code() const { return os_code_; }
  std::string_view code() const { return "autostart_entry"; }
  std::string_view message() const { return text_; }

 private:
  static std::string make_text(std::uint32_t os_code);
  std::uint32_t os_code_;
  std::string text_;
};

// `"<exe>" --autostart`: the form both sides of a comparison take.
std::string command_line(std::string_view exe);
// The executable of a command line of that form that can be written: no
// double quote, no control character, valid UTF-8. None otherwise.
std::optional<std::string_view> writable_exe(std::string_view command);

// The Exec value for `exe` with "--autostart": the path quoted by the
// Desktop Entry rules (", `, $ and \ escaped, % doubled), then the value's
// own escape of backslashes.
std::string exec_value(std::string_view exe);
// The arguments of an Exec value, or none when it is not well formed or
// holds a field code other than "%%".
std::optional<std::vector<std::string>> parse_exec(std::string_view value);

// The compared command line of an entry file's text, none when it is not of
// this program's shape.
std::optional<std::string> command_of_entry(std::string_view text);

// The whole file for `exe`, with TryExec naming it, so that the entry of
// a program since removed starts nothing.
std::string entry_text(std::string_view exe);

namespace imp {
// The compared command line of the entry `<folder>/<name>.desktop`, none
// when the file is missing or not of this program's shape.
std::expected<std::optional<std::string>, AutostartError> read(const std::filesystem::path& folder,
                                                               std::string_view name);
}  // namespace imp

// Writes the entry for `exe` through a temporary sibling and a rename,
// making the folder and its parents.
std::expected<void, AutostartError> write(const std::filesystem::path& folder,
                                          std::string_view name, std::string_view exe);
// True when a file was removed, false when there was none.
std::expected<bool, AutostartError> remove(const std::filesystem::path& folder,
                                           std::string_view name);

}  // namespace qor_desktop::autostart
