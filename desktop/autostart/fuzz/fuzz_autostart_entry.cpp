// An autostart entry file, as a person or another program may have edited
// it. A command line read back always has the compared shape; and the
// input taken as an executable path, when it can be written, reads back as
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/desktop/autostart/entry.hpp"

using namespace qor_desktop::autostart;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto command = command_of_entry(text)) {
    if (command->front() != '"' || !command->ends_with("\" --autostart")) std::abort();
  }
  (void)parse_exec(text);
  const auto mine = command_line(text);
  if (auto exe = writable_exe(mine)) {
    if (command_of_entry(entry_text(*exe)) != mine) std::abort();
    const auto args = parse_exec(exec_value(*exe));
    if (!args || args->size() != 2 || (*args)[0] != *exe) std::abort();
  }
  return 0;
}
