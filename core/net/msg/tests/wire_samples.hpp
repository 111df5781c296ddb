/*
 * Builds record and pairing messages as fixed values and returns them wrapped in RecordMsg or
 * PairMsg, so that one test loop can take every type. Small helpers turn a single byte into a
 * whole id or hash, which keeps the samples short and easy to tell apart. full_hello comes from
 * samples.hpp, because a RecordMsg can carry a common message too.
 */
#pragma once
// Record and pairing messages with every field filled, and with only the
// required ones, for the round-trip and independent-reader tests.

#include <cstdint>
#include <vector>

#include "qor/net/msg/pair.hpp"
#include "qor/net/msg/record.hpp"
#include "samples.hpp"

namespace qor_net::msg::testing {

// Repeats b over the whole id, so device(1) and device(2) differ in every byte and equal arguments
// give equal ids.
inline qor_record::ids::DeviceId device(std::uint8_t b) {
  qor_record::ids::DeviceId d;
  d.bytes.fill(b);
  return d;
}

inline qor_record::ids::Hash32 hash(std::uint8_t b) {
  qor_record::ids::Hash32 h;
  h.bytes.fill(b);
  return h;
}

inline SummaryLog line(std::uint8_t log, std::uint64_t count, std::uint8_t head) {
  return SummaryLog{device(log), count, hash(head)};
}

// Each record message, full and minimal.
inline std::vector<RecordMsg> sample_record_messages() {
  Want full_want;
  // The last number is optional: nullopt here and 0 in the third range keep absent apart from
  // zero. ~0ull is the largest 64-bit value. The ids run 3, 1, 2, so sorting the ranges would
  // break equality.
  full_want.ranges = {WantRange{device(3), 1, 10}, WantRange{device(1), 7, std::nullopt},
                      WantRange{device(2), ~0ull, 0}};
  full_want.members_only = true;
  full_want.mark_ends = true;
  Want minimal_want;

  Entries full_entries;
  full_entries.log = device(9);
  // 300 bytes is more than one length byte can count (255), and the empty item must come back as
  // an item, leaving three in the list.
  full_entries.entries = {Bytes(300, 0xe1), Bytes{}, Bytes{1, 2}};
  full_entries.more = true;
  full_entries.tags = {Bytes(40, 0x7a), Bytes{0}};
  full_entries.range_end = 1u << 20;
  Entries minimal_entries;
  minimal_entries.log = device(9);

  // The count 1ull << 40 is 1,099,511,627,776, so cutting it to 32 bits would give 0 and break
  // equality.
  return {RecordMsg{
              Summary::make({line(2, 5, 0xaa), line(1, 1ull << 40, 0xbb)}, Summary::kind_all_logs)},
          RecordMsg{Summary::make({}, Summary::kind_own_log)},
          RecordMsg{full_want},
          RecordMsg{minimal_want},
          RecordMsg{full_entries},
          RecordMsg{minimal_entries},
          RecordMsg{Reject{device(4), 12, 7}},
          RecordMsg{Reject{device(4), 0, 1}},
          RecordMsg{Synced{}},
          RecordMsg{full_hello()},
          RecordMsg{Bye{}}};
}

inline PairJoin full_join() {
  PairJoin j;
  j.confirmation.fill(0xc0);
  j.box_key.fill(0xb0);
  j.kind = 1;
  j.platform = 2;
  j.device_name = "Ana's phone";
  j.model = "Model 14, 256 GB";
  // 64 GiB, or 68,719,476,736 bytes; the ull suffix is needed because the result does not fit in
  // 32 bits.
  j.free_bytes = 64ull << 30;
  j.owner = "Ana";
  j.clock_ms = 1767300000000;
  j.maker = "Maker";
  j.no_big_files = true;
  return j;
}

inline PairWelcome full_pair_welcome() {
  PairWelcome w;
  w.member_cert = Bytes(120, 0x01);
  w.chain = {Bytes(120, 0x02), Bytes(120, 0x03)};
  w.genesis = Bytes(200, 0x04);
  w.recovery_key_entries = {Bytes(90, 0x05)};
  w.entries = {Bytes(150, 0x06), Bytes(150, 0x07), Bytes(150, 0x08)};
  w.extra = Bytes{9};
  w.addresses = {"192.168.1.20:47801", "[fd00::20]:47801"};
  qor_record::ids::PersonId p;
  p.bytes.fill(0x0a);
  w.person = p;
  w.person_name = "Ana";
  w.clock = qor_record::hlc::Hlc{1767300000000, 3};
  return w;
}

// Each pairing message, full and (where it has optional fields) minimal.
inline std::vector<PairMsg> sample_pair_messages() {
  PairHello hello;
  hello.family.bytes.fill(0x16);
  hello.session.fill(0x08);
  hello.spake.fill(0x32);
  PairAnswer answer;
  answer.spake.fill(0x33);
  answer.confirmation.fill(0x34);
  PairJoin minimal_join;
  minimal_join.kind = 2;
  minimal_join.platform = 1;
  PairWelcome minimal_welcome;
  PairResume resume;
  resume.family.bytes.fill(0x17);
  // PairWaiting appears with and without its optional number, and PairAbort with a named reason
  // and with one made from the number 200.
  return {PairMsg{hello},
          PairMsg{answer},
          PairMsg{full_join()},
          PairMsg{minimal_join},
          PairMsg{PairWaiting{"Photo home", "The Silvas", 1ull << 41}},
          PairMsg{PairWaiting{"", "", std::nullopt}},
          PairMsg{full_pair_welcome()},
          PairMsg{minimal_welcome},
          PairMsg{PairDone{}},
          PairMsg{PairAbort{codes::AbortReason::cancelled}},
          PairMsg{PairAbort{codes::AbortReason::from_code(200)}},
          PairMsg{resume},
          PairMsg{PairRole{3}}};
}

}  // namespace qor_net::msg::testing
