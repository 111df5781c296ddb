#pragma once
// Reading and writing the lines of the received list. Every line is a file
// anyone can damage: a line that does not read is counted and skipped,
// never an error.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/files/error.hpp"
#include "qor/library/incoming/record.hpp"

namespace qor_library::incoming {

using qor_files::error::IndexError;

// The version of the list this program writes and appends to.
inline constexpr std::uint64_t kListVersion = 1;

struct Sender {
  std::optional<DeviceId> phone;
  std::optional<PersonId> person;
  friend bool operator==(const Sender&, const Sender&) = default;
  friend auto operator<=>(const Sender&, const Sender&) = default;
};

struct Parsed {
  // Of the first header read.
  std::optional<std::uint64_t> version;
  std::optional<std::string> family;
  bool header_first = false;
  std::vector<Record> records;
  // As the sender lines left it: the last declaration of each number.
  std::map<std::uint32_t, Sender> senders;
  std::uint64_t bad = 0;
  std::uint64_t good = 0;
  // Not empty and not ending with "\n".
  bool lacks_final_newline = false;
};

// The line of a record, with the number of its sender pair if it has one.
Line record_line(const Record& record, std::optional<std::uint32_t> w = std::nullopt);

// The compact line, keys in the list's order, ended by "\n". `Json` on
// "received.jsonl" for a text that is not UTF-8.
std::expected<std::string, IndexError> json_line(const Line& line);

// One line's keys; none when it is not a JSON object (or an array of the
// values in key order), repeats a key or has a value of the wrong kind.
std::optional<Line> read_line(std::string_view text);

// The whole list. A quick parse counts record lines without a sender as
// good without reading them: only header and sender lines shape appends.
Parsed parse(std::string_view bytes, bool full);

}  // namespace qor_library::incoming
