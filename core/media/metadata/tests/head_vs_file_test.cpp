// The head verdicts against the file(1) tool's view of real files made by
// real encoders.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "qor/media/metadata/head.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::metadata {
namespace head_vs_file_test {
namespace {

// Every fixture the test compares, made in the current folder.
constexpr const char* kMakeFixtures = R"sh(
set -e
F="ffmpeg -nostdin -v error -y -f lavfi"
$F -i color=c=red:s=16x16 -frames:v 1 photo.jpg
$F -i color=c=red:s=16x16 -frames:v 1 photo.png
$F -i color=c=red:s=16x16 -frames:v 1 photo.gif
$F -i color=c=red:s=16x16 -frames:v 1 -c:v libwebp photo.webp
$F -i color=c=red:s=16x16 -frames:v 1 photo.tiff
heif-enc -q 50 photo.png -o photo.heic >/dev/null
$F -i testsrc=s=64x64:d=0.2 -c:v libx264 -pix_fmt yuv420p movie.mp4
$F -i testsrc=s=64x64:d=0.2 -c:v mjpeg movie.mov
$F -i testsrc=s=176x144:d=0.2 -c:v mpeg4 movie.3gp
$F -i sine=d=0.2 -c:a libmp3lame sound.mp3
$F -i sine=d=0.2 -c:a flac sound.flac
$F -i sine=d=0.2 sound.wav
$F -i sine=d=0.2 -c:a flac sound.ogg
printf '%%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%%%EOF\n' > doc.pdf
printf '{\\rtf1\\ansi Hello}\n' > doc.rtf
printf 'Hello, w\303\266rld. Plain UTF-8 text costs \342\202\254 5, no more.\n' > utf8.txt
cp /bin/true program.elf
/usr/bin/python3 - <<'PY'
import sqlite3, zipfile
with zipfile.ZipFile('archive.zip', 'w') as z:
    z.writestr('x.txt', 'hello')
c = sqlite3.connect('index.sqlite')
c.execute('create table t(x)')
c.commit()
open('utf16.txt', 'wb').write('Hello, world. Plain text.\n'.encode('utf-16'))
PY
)sh";

// Gives the command's output without trailing newlines and spaces, so that it can be compared as a
// bare MIME type. If popen fails the result is empty, which the caller would count as not media.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Uses file(1) as the judge: each fixture's MIME type decides which verdict read_head must give.
TEST(HeadVsFile, ClassesAgreeWithFileMimeTypes) {
  for (const char* tool :
       {"/usr/bin/ffmpeg", "/usr/bin/heif-enc", "/usr/bin/file", "/usr/bin/python3"}) {
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " not installed";
  }
  qor_testkit::TempDir dir("qor-media-fixtures");
  const auto script = dir.path() / "make.sh";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kMakeFixtures, f);
    // Closing flushes the script to disk before bash opens it.
    std::fclose(f);
  }
  // The script runs under set -e, so a single encoder that fails stops the test here rather than
  // leaving a fixture out.
  ASSERT_EQ(std::system(("cd '" + dir.str() + "' && bash make.sh").c_str()), 0);
  // The loop below visits everything in the folder, and the script would be counted as a twelfth
  // file that isn't media.
  std::filesystem::remove(script);

  std::map<std::string, int> per_class;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const auto path = entry.path();
    const std::string mime = run("/usr/bin/file -b --mime-type '" + path.string() + "'");
    // Only pictures and moving pictures count. The audio fixtures get audio or application types
    // and must come out as NotMedia.
    const bool media = mime.starts_with("image/") || mime.starts_with("video/");
    const auto verdict = read_head(path);
    // Guards the dereference below, as read_head returns nullopt for a file it can't read.
    ASSERT_TRUE(verdict) << path;
    // file(1) knows every one of these formats, so "unsure" would be a miss.
    EXPECT_EQ(*verdict, media ? HeadJudgement::Media : HeadJudgement::NotMedia)
        << path.filename() << " is " << mime;
    ++per_class[media ? "media" : "not media"];
  }
  // Six pictures and three movies; the other eleven are four sounds, four documents and texts, and
  // the ELF, zip and SQLite files. A new fixture has to change one of these totals.
  EXPECT_EQ(per_class["media"], 9);
  EXPECT_EQ(per_class["not media"], 11);
}

}  // namespace
}  // namespace head_vs_file_test
}  // namespace qor_media::metadata
