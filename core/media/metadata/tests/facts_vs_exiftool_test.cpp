// Media facts against exiftool's (and for movies ffprobe's) reading of
// real files: photos made by ffmpeg and libheif with EXIF written by
// exiftool, movies made by ffmpeg, and a CR3 file put together here. Every
// fact must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "qor/media/metadata/facts.hpp"
#include "qor/media/metadata/parse.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::metadata {
namespace {

using json = nlohmann::json;

// Bash script that fills the current folder with 15 files. With set -e the first failing command
// ends it with a non-zero status, which the test asserts on. Orientations 1 to 8 are spread over
// eight photos, and bare.jpg gets no tags at all. xyz.mp4 has a place in the user data alone,
// while both.mov has a different place in each of its two spots. In the Python part, texts over
// four bytes go after the directory: with three entries the first lands at offset 8 + 2 + 36 + 4 =
// 50, and shorter ones such as "12" sit inside their entry.
constexpr const char* kMakeCorpus = R"sh(
set -e
F="ffmpeg -nostdin -v error -y -f lavfi"
X="exiftool -q -overwrite_original"
for e in jpg png tiff; do $F -i testsrc2=s=64x48 -frames:v 1 p.$e; done
$F -i testsrc2=s=64x48 -frames:v 1 -c:v libwebp p.webp
heif-enc -q 50 p.png -o p.heic >/dev/null
heif-enc -A -q 50 p.png -o p.avif >/dev/null
cp p.jpg o7.jpg; cp p.jpg o8.jpg; cp p.jpg bare.jpg
# Dates with sub-seconds and offsets, a southern and western place, a GPS
# time, a camera, and a pixel size in EXIF that differs from the picture.
dates=("-DateTimeOriginal=2024:05:06 08:01:02" -SubSecTimeOriginal=123 -OffsetTimeOriginal=+02:00
  "-CreateDate=2024:05:06 08:01:03" -SubSecTimeDigitized=45 -OffsetTimeDigitized=-03:30
  "-ModifyDate=2024:05:06 08:01:04" -SubSecTime=6 -OffsetTime=+00:00
  -GPSDateStamp=2024:05:06 -GPSTimeStamp=06:01:02.5)
$X "${dates[@]}" -GPSLatitude=33.8688 -GPSLatitudeRef=S -GPSLongitude=151.2093 -GPSLongitudeRef=W -Orientation#=1 \
  "-Make=Canon " "-Model=EOS R5" -SerialNumber=0123456 -ExifImageWidth=640 -ExifImageHeight=480 p.jpg
$X "${dates[@]}" -GPSLatitude=40.748433 -GPSLatitudeRef=N -GPSLongitude=73.985656 -GPSLongitudeRef=W -Orientation#=2 \
  "-Make=NIKON CORPORATION" "-Model=NIKON Z 6" -ExifImageWidth=640 -ExifImageHeight=480 p.png
$X "${dates[@]}" -GPSLatitude=35.658581 -GPSLatitudeRef=N -GPSLongitude=139.745433 -GPSLongitudeRef=E -Orientation#=3 \
  "-Model=Pixel 8" -ExifImageWidth=640 -ExifImageHeight=480 p.webp
$X "${dates[@]}" -GPSLatitude=1.5 -GPSLatitudeRef=S -GPSLongitude=0.000001 -GPSLongitudeRef=E -Orientation#=4 \
  -Make=SONY -SerialNumber=9876 p.tiff
$X "${dates[@]}" -Orientation#=5 -Make=Apple "-Model=iPhone 15" -ExifImageWidth=640 -ExifImageHeight=480 p.heic
$X "-DateTimeOriginal=2023:12:31 23:59:59" -Orientation#=6 -ExifImageWidth=64 -ExifImageHeight=48 p.avif
$X -Orientation#=7 "-ModifyDate=2020:02:29 12:00:00" o7.jpg
$X -Orientation#=8 -GPSLatitude=89.999999 -GPSLatitudeRef=N -GPSLongitude=179.999999 -GPSLongitudeRef=W o8.jpg
M="-c:v libx264 -pix_fmt yuv420p"
$F -i testsrc2=s=96x64:d=1.5 $M -metadata creation_time=2024-05-06T08:01:02Z m.mp4
$F -i testsrc2=s=96x64:d=1.5 $M -movflags use_metadata_tags -metadata creation_time=2024-05-06T08:01:02Z \
  -metadata com.apple.quicktime.creationdate=2024-05-06T10:01:02+0200 \
  -metadata com.apple.quicktime.location.ISO6709=+40.7484-073.9857+010.000/ m.mov
$F -i testsrc2=s=176x144:d=0.5 -c:v mpeg4 -metadata creation_time=2023-01-02T03:04:05Z m.3gp
cp m.mp4 xyz.mp4
$X -UserData:GPSCoordinates='51.5007, -0.1246' xyz.mp4
cp m.mov both.mov
$X -UserData:GPSCoordinates='-33.8688, 151.2093' both.mov
# A CR3 file: two TIFF blocks in Canon's box.
/usr/bin/python3 - <<'PY'
import struct
def tiff(entries):
    n = len(entries)
    ifd, data, at = struct.pack('>H', n), b'', 8 + 2 + 12 * n + 4
    for tag, text in entries:
        v = text.encode() + b'\0'
        if len(v) <= 4:
            ifd += struct.pack('>HHI', tag, 2, len(v)) + v.ljust(4, b'\0')
        else:
            ifd += struct.pack('>HHII', tag, 2, len(v), at + len(data))
            data += v
    return b'MM\0\x2a' + struct.pack('>I', 8) + ifd + struct.pack('>I', 0) + data
def box(t, p): return struct.pack('>I', len(p) + 8) + t + p
uuid = bytes.fromhex('85c0b687820f11e08111f4ce462b6a48')
cmt1 = tiff([(0x10f, 'Canon'), (0x110, 'Canon EOS R6'), (0x132, '2024:05:06 08:01:04')])
cmt2 = tiff([(0x9003, '2024:05:06 08:01:02'), (0x9011, '+09:00'), (0x9291, '12'), (0xa431, '012345678901')])
with open('c.cr3', 'wb') as f:
    f.write(box(b'ftyp', b'crx \0\0\0\1crx isom'))
    f.write(box(b'moov', box(b'uuid', uuid + box(b'CMT1', cmt1) + box(b'CMT2', cmt2))))
    f.write(box(b'mdat', bytes(64)))
PY
)sh";

// Returns what the command prints to standard output and drops its exit status. A failed command
// therefore shows up later, when json::parse throws on empty or partial text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A field as text: exiftool gives numbers for texts that look like them.
std::optional<std::string> text(const json& j, const char* key) {
  // An absent key becomes nullopt, so a fact we leave empty compares equal to a tag exiftool
  // doesn't report.
  if (!j.contains(key)) return std::nullopt;
  const auto& v = j[key];
  // A sub-second text of 123 arrives as a JSON number and dump() turns it back into "123". A
  // serial such as 0123456 has to come as a string, since a JSON number can't start with a zero.
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Gives nullopt for an absent key and also for a string, a negative number or a fraction. Callers
// compare the result with an optional fact, so an empty fact matches only when exiftool has no
// plain number either.
std::optional<std::uint32_t> number(const json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number_unsigned()) return std::nullopt;
  return j[key].get<std::uint32_t>();
}

// "YYYY:MM:DD HH:MM:SS[.fff]Z" or "...+HH:MM" as ms since 1970, UTC.
std::optional<std::int64_t> utc_ms(const std::string& s) {
  // Reads the date and clock part. Everything from index 19, the length of "YYYY:MM:DD HH:MM:SS",
  // is taken apart below.
  const auto t = qor_media::metadata::parse_date_time(s);
  if (!t || s.size() < 19) return std::nullopt;
  std::string rest = s.substr(19);
  std::int64_t ms = 0;
  if (!rest.empty() && rest[0] == '.') {
    // For ".5Z" the search starts after the dot and stops at index 2, so "5" goes to parse_subsec
    // and "Z" stays behind for the offset.
    const std::size_t end = rest.find_first_not_of("0123456789", 1);
    ms = *qor_media::metadata::parse_subsec(rest.substr(1, end - 1));
    rest = rest.substr(end);
  }
  // Without an offset the text names no instant, so there is nothing to compare and the result is
  // empty.
  const auto off = qor_media::metadata::parse_offset(rest);
  if (!off) return std::nullopt;
  // The offset is minutes ahead of UTC and is therefore subtracted: 10:01:02+02:00 loses 120 *
  // 60,000 = 7,200,000 ms and becomes 08:01:02 UTC. The cast makes the product 64 bits wide.
  return t->naive_ms() + ms - std::int64_t{*off} * 60'000;
}

// Two numbers at the start of exiftool's "lat lon [alt]".
std::pair<double, double> coordinates(const std::string& s) {
  // The zeros remain for a number that sscanf can't read. A third number, the altitude, is ignored
  // because only two are asked for.
  double lat = 0, lon = 0;
  std::sscanf(s.c_str(), "%lf %lf", &lat, &lon);
  return {lat, lon};
}

// Compares an integer count of 1e-7 degrees with a decimal value, for example 407484330 with
// 40.748433. Degrees, minutes and seconds can each lose up to one unit, hence a tolerance of
// three. The ASSERT leaves only this helper, so the caller goes on to its next check.
void expect_degrees(std::optional<std::int64_t> ours, double theirs, const std::string& where) {
  ASSERT_TRUE(ours) << where;
  // Ours is truncated to 1e-7 degree part by part.
  EXPECT_NEAR(static_cast<double>(*ours) * 1e-7, theirs, 3e-7) << where;
}

// Compares one EXIF date together with its sub-seconds and offset, all as text, so a change of
// spelling fails even when the moment is the same. The date decides whether there is a stamp:
// without one the other two tags aren't looked at.
void expect_stamp(const std::optional<qor_media::metadata::ExifStamp>& ours, const json& j,
                  const char* date, const char* subsec, const char* offset,
                  const std::string& where) {
  const auto d = text(j, date);
  // Presence has to agree before anything is read. After this line a set `ours` means that `d` is
  // set too, which the *d below relies on.
  ASSERT_EQ(ours.has_value(), d.has_value()) << where << " " << date;
  if (!ours) return;
  EXPECT_EQ(ours->date, *d) << where << " " << date;
  EXPECT_EQ(ours->subsec, text(j, subsec)) << where << " " << subsec;
  EXPECT_EQ(ours->offset, text(j, offset)) << where << " " << offset;
}

// Checks dates, GPS time, place and orientation of a photo. Size and camera tags are left to the
// test body, because their rules depend on the file's ending.
void compare_photo(const FileFacts& f, const json& j, const std::string& where) {
  using Ex = qor_media::metadata::FileDates::Exif;
  // Stands in when the variant holds something other than EXIF dates. All its stamps are empty, so
  // a photo without EXIF, such as bare.jpg, passes only if exiftool finds no dates either.
  const Ex none;
  const Ex& e = std::holds_alternative<Ex>(f.dates.facts) ? std::get<Ex>(f.dates.facts) : none;
  expect_stamp(e.taken, j, "ExifIFD:DateTimeOriginal", "ExifIFD:SubSecTimeOriginal",
               "ExifIFD:OffsetTimeOriginal", where);
  expect_stamp(e.digitized, j, "ExifIFD:CreateDate", "ExifIFD:SubSecTimeDigitized",
               "ExifIFD:OffsetTimeDigitized", where);
  // The groups are mixed on purpose of the format: ModifyDate lives in IFD0, while its sub-seconds
  // and offset live in ExifIFD.
  expect_stamp(e.modified, j, "IFD0:ModifyDate", "ExifIFD:SubSecTime", "ExifIFD:OffsetTime", where);
  // exiftool joins the GPS date and time stamps into one UTC text, so the corpus value 06:01:02.5
  // also tests the fraction.
  const auto gps_time = text(j, "Composite:GPSDateTime");
  EXPECT_EQ(e.gps_ms, gps_time ? utc_ms(*gps_time) : std::nullopt) << where;
  // The composite values already carry the sign from the N/S and E/W references. 33.8688 with S
  // must come out as -33.8688, so a dropped reference fails here.
  if (j.contains("Composite:GPSLatitude")) {
    expect_degrees(f.lat_e7, j["Composite:GPSLatitude"].get<double>(), where + " latitude");
    expect_degrees(f.lon_e7, j["Composite:GPSLongitude"].get<double>(), where + " longitude");
  } else {
    EXPECT_FALSE(f.lat_e7) << where;
  }
  EXPECT_EQ(f.orientation, number(j, "IFD0:Orientation")) << where;
}

// Checks a movie's creation time, length, creation text and place. The ASSERTs guard the
// dereferences after them and end this function only, not the test.
void compare_movie(const FileFacts& f, const json& j, const std::string& where) {
  using Qt = qor_media::metadata::FileDates::QuickTime;
  ASSERT_TRUE(std::holds_alternative<Qt>(f.dates.facts)) << where;
  const auto& q = std::get<Qt>(f.dates.facts);
  // An absent tag becomes "", for which utc_ms gives nullopt, so created_ms must then be empty as
  // well.
  EXPECT_EQ(q.created_ms, utc_ms(j.value("QuickTime:CreateDate", ""))) << where;
  ASSERT_TRUE(f.duration_ms) << where;
  // Our length is in whole milliseconds and may differ from the exact one by up to 1 ms. The 1.5
  // ms tolerance covers that and little more.
  EXPECT_NEAR(static_cast<double>(*f.duration_ms) / 1000, j["QuickTime:Duration"].get<double>(),
              0.0015)
      << where;
  const auto creation = text(j, "Keys:CreationDate");
  ASSERT_EQ(q.creation_text.has_value(), creation.has_value()) << where;
  if (creation) {
    // The two texts are spelled differently, so they are compared as instants: 10:01:02 with an
    // offset of 120 minutes and exiftool's own text must both give 08:01:02 UTC.
    const auto ours = qor_media::metadata::parse_apple_date(*q.creation_text);
    ASSERT_TRUE(ours) << where << " " << *q.creation_text;
    EXPECT_EQ(ours->local.naive_ms() - std::int64_t{ours->offset_min} * 60'000, utc_ms(*creation))
        << where;
  }
  // A location in the metadata keys wins over one in the user data.
  const auto place = j.contains("Keys:GPSCoordinates") ? text(j, "Keys:GPSCoordinates")
                                                       : text(j, "UserData:GPSCoordinates");
  // both.mov makes the precedence visible: its keys say 40.7484 and its user data says -33.8688,
  // so taking the wrong one misses by far more than the tolerance.
  ASSERT_EQ(f.lat_e7.has_value(), place.has_value()) << where;
  if (place) {
    const auto [lat, lon] = coordinates(*place);
    expect_degrees(f.lat_e7, lat, where + " latitude");
    expect_degrees(f.lon_e7, lon, where + " longitude");
  }
}

// The movie's size, length and creation time as ffprobe reads them.
void compare_with_ffprobe(const FileFacts& f, const std::filesystem::path& path) {
  // A second reader, independent of exiftool. Selecting v:0 leaves just the first video stream,
  // which is why index 0 is the right one below.
  const auto j =
      json::parse(run("ffprobe -v error -select_streams v:0 -show_entries "
                      "stream=width,height:format=duration:format_tags=creation_time -of json '" +
                      path.string() + "'"));
  const std::string name = path.filename();
  EXPECT_EQ(f.width, j["streams"][0]["width"].get<std::uint32_t>()) << name;
  EXPECT_EQ(f.height, j["streams"][0]["height"].get<std::uint32_t>()) << name;
  ASSERT_TRUE(f.duration_ms) << name;
  // ffprobe prints the duration as a JSON string, so it needs stod rather than get<double>.
  EXPECT_NEAR(static_cast<double>(*f.duration_ms) / 1000,
              std::stod(j["format"]["duration"].get<std::string>()), 0.0015)
      << name;
  // std::get throws if the facts hold another kind of date, and gtest reports that as a failure.
  const auto& q = std::get<qor_media::metadata::FileDates::QuickTime>(f.dates.facts);
  EXPECT_EQ(q.created_ms, utc_ms(j["format"]["tags"]["creation_time"].get<std::string>())) << name;
}

// Builds the corpus, lets exiftool read the whole folder in one run, then calls read_facts on each
// file and picks the comparison by its media kind. Machines without the tools skip the test rather
// than fail it.
TEST(FactsVsExiftool, EveryFactAgrees) {
  for (const char* tool : {"/usr/bin/ffmpeg", "/usr/bin/ffprobe", "/usr/bin/heif-enc",
                           "/usr/bin/exiftool", "/usr/bin/python3"}) {
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " not installed";
  }
  qor_testkit::TempDir dir("qor-media-exiftool");
  qor_testkit::write_file(dir.path() / "make.sh", kMakeCorpus);
  ASSERT_EQ(std::system(("cd '" + dir.str() + "' && bash make.sh").c_str()), 0);
  // Leaves just the corpus in the folder that exiftool is about to scan.
  std::filesystem::remove(dir.path() / "make.sh");
  // The helpers depend on these options: -n gives plain numbers, without which an orientation
  // would be words and number() would return nothing, and -G1 adds group prefixes such as "IFD0:".
  // QuickTimeUTC makes exiftool treat movie times as UTC and print an offset, which utc_ms needs.
  const auto all =
      json::parse(run("cd '" + dir.str() + "' && exiftool -q -n -j -G1 -api QuickTimeUTC ."));
  std::set<std::string> seen;
  for (const auto& j : all) {
    const std::string name = std::filesystem::path(j["SourceFile"].get<std::string>()).filename();
    const auto path = dir.path() / name;
    // Drops the dot, giving "jpg" from ".jpg". Each corpus file must have an ending, as substr(1)
    // throws on an empty string.
    const std::string ending = path.extension().string().substr(1);
    seen.insert(name);
    const auto f = read_facts(path);
    if (ending != "cr3") {
      EXPECT_EQ(f.mime, text(j, "File:MIMEType")) << name;
    }

    if (f.media == MediaKind::Video) {
      compare_movie(f, j, name);
      compare_with_ffprobe(f, path);
      // The track's own size is a second check on the numbers ffprobe gave. The continue below
      // keeps movies away from the photo and camera checks.
      EXPECT_EQ(f.width, number(j, "Track1:ImageWidth")) << name;
      EXPECT_EQ(f.height, number(j, "Track1:ImageHeight")) << name;
      continue;
    }
    compare_photo(f, j, name);
    if (ending == "jpg") {
      // The frame header's size, whatever EXIF says.
      EXPECT_EQ(f.width, number(j, "File:ImageWidth")) << name;
      EXPECT_EQ(f.height, number(j, "File:ImageHeight")) << name;
    } else if (ending != "cr3") {
      // Outside JPEG, a size in EXIF wins over the picture's. p.png is 64x48 but its EXIF says
      // 640x480, so 640 is expected, whereas p.tiff has no EXIF size and must give 64. p.jpg
      // carries the same 640x480 and must still give 64 above.
      const bool exif_size = j.contains("ExifIFD:ExifImageWidth");
      EXPECT_EQ(f.width, number(j, exif_size ? "ExifIFD:ExifImageWidth" : "IFD0:ImageWidth"))
          << name;
      EXPECT_EQ(f.height, number(j, exif_size ? "ExifIFD:ExifImageHeight" : "IFD0:ImageHeight"))
          << name;
    }
    // Owns the bytes that the span below only points into, so it has to live through the call.
    const std::string bytes = qor_testkit::read_file(path);
    const auto tags = camera_tags(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), ending);
    const CameraTags none;
    // No tags and tags with nothing in them are treated alike: either way each field must be
    // absent in exiftool's output too.
    const CameraTags& t = tags ? *tags : none;
    EXPECT_EQ(t.make, text(j, "IFD0:Make")) << name;
    EXPECT_EQ(t.model, text(j, "IFD0:Model")) << name;
    // Serials are texts. 0123456 and 012345678901 in the corpus fail if a leading zero is lost.
    EXPECT_EQ(t.serial, text(j, "ExifIFD:SerialNumber")) << name;
  }
  // Nine photos, five movies and c.cr3. Without this count, a file that exiftool passes over would
  // go unchecked unnoticed, so it must change along with the script.
  EXPECT_EQ(seen.size(), 15u);
}

}  // namespace
}  // namespace qor_media::metadata
