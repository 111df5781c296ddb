// Any bytes as a phone's photo: making its preview must end with a preview
// or nothing, never a crash, a hang or a read outside the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "qor/testkit/phone/preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // FFmpeg reads through its file protocol only, so the input goes to a
  // file of this process's own.
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("qor-fuzz-phone-preview-" + std::to_string(::getpid()) + ".png");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)qor_testkit::phone::phone_preview(path);
  return 0;
}
