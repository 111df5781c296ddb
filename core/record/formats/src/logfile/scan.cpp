// Reading a log file back. Each entry decoded once and its signature
// checked once. Everything before the first failing frame is kept,
// so the storage can cut a torn tail, set a damaged rest aside or keep a
// newer version's entries unread.

#include <algorithm>
#include <limits>
#include <vector>

#include "qor/record/formats/checked.hpp"
#include "qor/record/formats/logfile.hpp"
#include "qor/record/formats/logfile/big_endian.hpp"

namespace qor_record::logfile {
namespace {

using entry::Check;
using entry::Entry;

bool all_zero(std::span<const std::uint8_t> b) {
  return std::ranges::all_of(b, [](std::uint8_t x) { return x == 0; });
}

std::expected<LogHeader, HeaderRefusal> read_header(std::span<const std::uint8_t> bytes,
                                                    const FamilyId& family, const DeviceId& author,
                                                    bool branch) {
  using Kind = HeaderRefusal::Kind;
  if (bytes.size() < kHeaderSize) return std::unexpected(HeaderRefusal(Kind::too_short));
  if (!std::ranges::equal(bytes.first(kMagic.size()), kMagic)) {
    return std::unexpected(HeaderRefusal(Kind::bad_magic));
  }
  LogHeader h;
  h.version = static_cast<std::uint16_t>(get_be(bytes.data() + 8, 2));
  h.reserved = static_cast<std::uint16_t>(get_be(bytes.data() + 10, 2));
  std::ranges::copy(bytes.subspan(12, 16), h.family.bytes.begin());
  std::ranges::copy(bytes.subspan(28, 32), h.author.bytes.begin());
  h.first_seq = get_be(bytes.data() + 60, 8);
  std::ranges::copy(bytes.subspan(68, 32), h.prev.bytes.begin());

  if (h.version != kLogVersion)
    return std::unexpected(HeaderRefusal(Kind::unknown_version, h.version));
  if (h.family != family) return std::unexpected(HeaderRefusal(Kind::wrong_family));
  if (h.author != author) return std::unexpected(HeaderRefusal(Kind::wrong_author));
  const bool start_ok = branch ? h.first_seq != 0 : h.first_seq == 1 && all_zero(h.prev.bytes);
  if (!start_ok) return std::unexpected(HeaderRefusal(Kind::bad_start));
  return h;
}

// The first check an entry fails against the chain so far, or none. The
// signature, checked last, was checked ahead (`signed_ok`).
std::optional<Check> check_entry(const Entry& e, bool signed_ok, const LogHeader& h,
                                 const ScannedLog& log) {
  if (e.family() != h.family) return Check::other_family;
  if (e.author() != h.author) return Check::other_author;
  const Entry* before = log.entries.empty() ? nullptr : &log.entries.back();
  // The expected seq saturates at the largest one, which nothing follows.
  const bool no_next =
      before != nullptr && before->seq() == std::numeric_limits<std::uint64_t>::max();
  if (e.seq() != log.next_seq || no_next) return Check::wrong_seq;

  std::optional<Hash32> want_prev;
  if (before != nullptr) {
    want_prev = before->hash();
  } else if (h.first_seq != 1) {
    want_prev = h.prev;
  }
  if (e.prev() != want_prev) return Check::wrong_prev;

  if (e.hlc().wall_ms < hlc::kClockFloorMs) return Check::clock;
  if (before != nullptr && !(e.hlc() > before->hlc())) return Check::clock;

  if (!signed_ok) return Check::signature;
  return std::nullopt;
}

// A frame's place in the file.
struct Frame {
  std::size_t pos = 0;  // of its length field
  std::size_t len = 0;
};

}  // namespace

std::expected<ScannedLog, HeaderRefusal> scan(std::span<const std::uint8_t> bytes,
                                              const FamilyId& family, const DeviceId& author,
                                              bool branch) {
  auto header = read_header(bytes, family, author, branch);
  if (!header) return std::unexpected(header.error());

  ScannedLog log;
  log.header = *header;
  log.next_seq = header->first_seq;
  log.good_len = kHeaderSize;

  // First the frames, which only lengths and zeros delimit; then decoding
  // and the signatures, the bulk of the work, on every processor; then the
  // checks against the chain in file order, which stop where the one-pass
  // reading would have stopped, for the same reason.
  std::vector<Frame> frames;
  std::size_t pos = kHeaderSize;
  ScanEnd frames_end = ScanEnd::clean;
  while (true) {
    const std::span<const std::uint8_t> rest = bytes.subspan(pos);
    if (rest.empty()) break;
    // A crash while a frame was being appended may leave zeros where the
    // frame was to go; that is a torn tail, not damage.
    if (all_zero(rest) || rest.size() < kFrameLengthSize) {
      frames_end = ScanEnd::torn_tail;
      break;
    }
    const std::uint64_t len = get_be(rest.data(), kFrameLengthSize);
    // Tested before decoding, so nothing longer than an entry can be is
    // ever decoded.
    if (len == 0 || len > entry::kMaxEntryBytes) {
      frames_end = ScanEnd::bad_frame;
      break;
    }
    if (rest.size() - kFrameLengthSize < len) {
      frames_end = ScanEnd::torn_tail;
      break;
    }
    // Delayed allocation can leave the length of the last frame on disk
    // while its bytes still read as zeros. Only at the very end is that a
    // torn tail; a zeroed frame with data after it is damage.
    const auto frame = rest.subspan(kFrameLengthSize, len);
    if (all_zero(frame) && all_zero(rest.subspan(kFrameLengthSize + len))) {
      frames_end = ScanEnd::torn_tail;
      break;
    }
    frames.push_back(Frame{pos, static_cast<std::size_t>(len)});
    pos += kFrameLengthSize + len;
  }

  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(frames.size());
  for (const Frame& f : frames) spans.push_back(bytes.subspan(f.pos + kFrameLengthSize, f.len));
  auto checked = entry::decode_checked(spans);

  const auto stop = [&](ScanEnd end, std::size_t at) {
    log.end = end;
    if (end == ScanEnd::torn_tail) log.tail_len = bytes.size() - at;
    return log;
  };
  log.entries.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    auto& e = *checked[i].decoded;
    if (!e) {
      if (e.error().kind() == entry::DecodeError::Kind::newer_version)
        return stop(ScanEnd::newer_entry, f.pos);
      log.failed = Check::malformed;
      return stop(ScanEnd::bad_entry, f.pos);
    }
    if (auto failed = check_entry(*e, checked[i].signed_ok.value_or(false), *header, log)) {
      log.failed = failed;
      return stop(ScanEnd::bad_entry, f.pos);
    }
    log.next_seq = e->seq() == std::numeric_limits<std::uint64_t>::max() ? e->seq() : e->seq() + 1;
    log.entries.push_back(*std::move(e));
    log.good_len = f.pos + kFrameLengthSize + f.len;
  }
  return stop(frames_end, pos);
}

}  // namespace qor_record::logfile
