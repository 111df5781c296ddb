/*
 * Writes a log file as a fixed header followed by frames, each an entry behind its big-endian
 * length, and names the reasons for refusing a header or ending a scan. The offsets used here are
 * repeated by read_header, so the two must change together.
 */
#include <algorithm>

#include <fmt/format.h>

#include "qor/record/formats/logfile.hpp"
#include "qor/record/formats/logfile/big_endian.hpp"

namespace qor_record::logfile {

std::array<std::uint8_t, kHeaderSize> LogHeader::encode() const {
  std::array<std::uint8_t, kHeaderSize> out{};
  std::ranges::copy(kMagic, out.begin());
  put_be(out.data() + 8, version, 2);
  put_be(out.data() + 10, reserved, 2);
  std::ranges::copy(family.bytes, out.begin() + 12);
  std::ranges::copy(author.bytes, out.begin() + 28);
  put_be(out.data() + 60, first_seq, 8);
  // This field ends at byte 100. Outside a branch, a reader accepts only first_seq 1 with an
  // all-zero prev.
  std::ranges::copy(prev.bytes, out.begin() + 68);
  return out;
}

std::string_view HeaderRefusal::code() const {
  switch (kind_) {
    case Kind::too_short: return "header_too_short";
    case Kind::bad_magic: return "bad_magic";
    case Kind::wrong_family: return "wrong_family";
    case Kind::wrong_author: return "wrong_author";
    case Kind::unknown_version: return "unknown_version";
    case Kind::bad_start: return "bad_start";
  }
  return "bad_header";
}

std::string HeaderRefusal::message() const {
  switch (kind_) {
    case Kind::too_short: return "the log file is shorter than its header";
    case Kind::bad_magic: return "the file is not a log file";
    case Kind::wrong_family: return "the log file belongs to another family";
    case Kind::wrong_author: return "the log file belongs to another author";
    // read_header passes a version along only for this kind.
    case Kind::unknown_version: return fmt::format("the log file has format version {}", version_);
    case Kind::bad_start: return "the log file's first seq or prev is not acceptable";
  }
  return "bad log header";
}

std::string_view to_string(ScanEnd e) {
  switch (e) {
    case ScanEnd::clean: return "clean";
    case ScanEnd::torn_tail: return "torn_tail";
    case ScanEnd::bad_frame: return "bad_frame";
    case ScanEnd::bad_entry: return "bad_entry";
    case ScanEnd::newer_entry: return "newer_entry";
  }
  return "unknown";
}

void append_frame(std::vector<std::uint8_t>& out, const entry::Entry& e) {
  const std::span<const std::uint8_t> bytes = e.bytes();
  // An offset is kept, not a pointer, because the resize may move the buffer. Frames already in
  // `out` stay as they are.
  const std::size_t at = out.size();
  out.resize(at + kFrameLengthSize);
  put_be(out.data() + at, bytes.size(), kFrameLengthSize);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Entries are written in the order given and the chain is not checked; a gap in seq or a wrong
// prev shows only when the file is scanned.
std::vector<std::uint8_t> encode_file(const LogHeader& header,
                                      std::span<const entry::Entry> entries) {
  // The exact size is summed first, so the buffer is allocated once and never moves while frames
  // are added.
  std::size_t size = kHeaderSize;
  for (const entry::Entry& e : entries) size += kFrameLengthSize + e.bytes().size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  const auto head = header.encode();
  out.assign(head.begin(), head.end());
  for (const entry::Entry& e : entries) append_frame(out, e);
  return out;
}

}  // namespace qor_record::logfile
