// libFuzzer target for the app log's readers of outside text. The first
// input byte picks the case: the scrubber over one line of any bytes, or
// `last_lines` over a folder whose files (the day's names and others) hold
// the input's parts, as a damaged or edited log folder would.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "qor/applog/files.hpp"
#include "qor/applog/scrub.hpp"

namespace {

namespace fs = std::filesystem;

void scrub(std::string_view line) {
  const std::string out = qor_applog::scrub_line(line);
  // The final line feed is kept, and only then.
  if (line.ends_with('\n') != out.ends_with('\n')) std::abort();
}

void read_folder(std::string_view in, std::size_t max) {
  static const fs::path folder =
      fs::temp_directory_path() / ("qor-fuzz-applog-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  // Parts split at NUL bytes, one file each: the log's own names on days
  // around a fixed one, and a name the log does not own.
  for (int i = 0; i < 6 && !in.empty(); ++i) {
    const auto end = in.find('\0');
    const std::string_view part = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view{} : in.substr(end + 1);
    const std::string name =
        i == 5 ? "crash-marker" : qor_applog::log_file_name(20'000 + i / 2, i % 2 == 0);
    std::ofstream(folder / name, std::ios::binary)
        .write(part.data(), static_cast<std::streamsize>(part.size()));
  }
  const auto lines = qor_applog::last_lines(folder, max);
  if (lines.size() > max) std::abort();
  fs::remove_all(folder, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  if (data[0] % 2 == 0) {
    scrub(rest);
  } else {
    read_folder(rest, data[1] % 64);
  }
  return 0;
}
