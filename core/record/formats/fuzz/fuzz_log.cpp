// Fuzzes entry decoding, certificate reading and log-file scanning. The
// first input byte picks the target; for scanning, the rest follows a fixed
// valid header so that the frames are reached. Checks that whatever is
// accepted is consistent with the bytes it came from.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "qor/record/formats/cert.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/logfile.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void fuzz_entry(std::span<const std::uint8_t> in) {
  auto e = qor_record::entry::Entry::decode(in);
  if (!e) return;
  require(in.size() <= qor_record::entry::kMaxEntryBytes);
  require(e->hash() == qor_record::crypto::blake3_256(in));
  require(e->seq() >= 1);
  require(e->prev().has_value() == (e->seq() > 1));
  (void)e->signature_valid();
  (void)e->order_key().to_value();
}

void fuzz_scan(std::span<const std::uint8_t> in) {
  using namespace qor_record;
  logfile::LogHeader h;
  h.family.bytes.fill(0x11);
  h.author.bytes.fill(0x22);
  std::vector<std::uint8_t> file;
  const auto head = h.encode();
  file.assign(head.begin(), head.end());
  file.insert(file.end(), in.begin(), in.end());
  auto log = logfile::scan(file, h.family, h.author, false);
  require(log.has_value());
  require(log->good_len >= logfile::kHeaderSize && log->good_len <= file.size());
  std::uint64_t framed = logfile::kHeaderSize;
  for (const auto& e : log->entries) framed += 4 + e.bytes().size();
  require(framed == log->good_len);
  require(log->next_seq == log->entries.size() + 1);
  if (log->end == logfile::ScanEnd::torn_tail)
    require(log->good_len + log->tail_len == file.size());
  if (log->end == logfile::ScanEnd::clean)
    require(logfile::encode_file(log->header, log->entries) == file);
  // The same bytes as an arbitrary header.
  (void)logfile::scan(in, h.family, h.author, true);
}

void fuzz_cert(std::span<const std::uint8_t> in) { (void)qor_record::cert::MemberCert::verify(in); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: fuzz_entry(in); break;
    case 1: fuzz_scan(in); break;
    default: fuzz_cert(in); break;
  }
  return 0;
}
