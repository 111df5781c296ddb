// libFuzzer target: any bytes found at the index path must end in an open
// index (as found, upgraded, or set aside and rebuilt) or a clear error,
// never a crash; an index that opens must answer its first reads.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qor/library/index/index.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qor-fuzz-index-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor_library::index;
  const fs::path path = folder() / "index.sqlite";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder(), ec)) fs::remove(e.path(), ec);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  OpenOptions options;
  options.sleep = [](std::chrono::milliseconds) {};
  auto r = Index::open(path, MetaInit{"f", "d", "i", "fuzz"}, 1000, options);
  if (!r) {
    // Only a file that is not damaged may be refused, and it stays.
    if (r.error().code() != "invalid" || !fs::exists(path)) std::abort();
    return 0;
  }
  auto& index = r->first;
  if (r->second.moved_aside && !fs::exists(r->second.moved_aside->first)) std::abort();
  if (r->second.created && !index.catalogue_epoch()) std::abort();
  (void)index.rows_stamp();
  (void)index.read_ahead();
  return 0;
}
