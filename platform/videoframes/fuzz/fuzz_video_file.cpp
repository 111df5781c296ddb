// Any bytes as a video file: opening, the duration and two grabs must end
// with a value, never a crash, a hang or a read outside the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "qor/videoframes/video_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // FFmpeg reads through its file protocol only, so the input goes to a
  // file of this process's own.
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("qor-fuzz-video-" + std::to_string(::getpid()) + ".mp4");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto file = qor_videoframes::VideoFile::open(path);
  if (!file) return 0;
  (void)file->duration_seconds();
  (void)file->frame_at(0);
  (void)file->frame_at(1.5);
  return 0;
}
