#pragma once
// Marks of the program's start that are made before the log runs: held in
// memory with their times and written in one go once it does, so that no
// mark is lost for want of a log.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor_applog::startup {

struct Mark {
  std::string text;
  std::uint64_t since_start_ms;
};

// Holds a mark with the time it was made.
void mark(std::string text, std::uint64_t since_start_ms);
// Every held mark in the order made; the list is left empty.
std::vector<Mark> take();
// Writes every held mark as an INFO line of `target` with the mark's text
// and its `since_start_ms`; a second flush writes nothing.
void flush(std::string_view target);

}  // namespace qor_applog::startup
