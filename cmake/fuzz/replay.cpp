// Runs a fuzz target's entry once on every file of the folders (or files)
// named on the command line, so that an ordinary test build replays the
// committed seeds and every crash input ever found. A folder that does not
// exist is skipped (most targets have no crashes folder); finding no input
// at all fails, so a target cannot lose its seeds unnoticed.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool read_whole(const fs::path& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void collect(const fs::path& where, std::vector<fs::path>& files) {
  std::error_code ec;
  if (fs::is_regular_file(where, ec)) {
    files.push_back(where);
    return;
  }
  if (!fs::is_directory(where, ec)) return;
  for (const auto& item : fs::recursive_directory_iterator(where, ec)) {
    if (item.is_regular_file(ec)) files.push_back(item.path());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) collect(argv[i], files);
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs found; commit seeds under fuzz/seeds/<name>/\n");
    return 1;
  }
  // libFuzzer always tries the empty input first; so does the replay.
  {
    const auto none = std::make_unique<std::uint8_t[]>(0);
    LLVMFuzzerTestOneInput(none.get(), 0);
  }
  std::vector<std::uint8_t> bytes;
  for (const auto& file : files) {
    if (!read_whole(file, bytes)) {
      std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
      return 1;
    }
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
    // A heap copy of exactly the input's size, so that ASan sees a read past
    // its end even for an empty file.
    const auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), exact.get());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
  }
  std::fprintf(stderr, "replay: %zu inputs passed\n", files.size());
  return 0;
}
