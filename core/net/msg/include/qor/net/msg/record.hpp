#pragma once
// The messages of the record protocol, which keeps two devices' family
// records equal: Summary (16), Want (17), Entries (18), Reject (19) and
// Synced (20), beside the four common messages. Readers look only at the
// keys they know and ignore every other key, below 32 as well; they check
// shapes and limits, never meaning (a digest that does not match its lines
// or a range that ends before it starts is read as sent and judged by the
// exchange).
//
//   Summary s = Summary::make(lines, Summary::kind_all_logs);
//   Map wire = s.to_map();
//   auto got = RecordMsg::decode(wire);   // Read<RecordMsg>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/net/msg/fields.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::msg {

// One line of a Summary: how much of one author's log the sender holds.
struct SummaryLog {
  qor_record::ids::DeviceId log;  // key 1: the author
  std::uint64_t count = 0;        // key 2: entries of that author held
  qor_record::ids::Hash32 head;   // key 3: hash of the last of them

  Map to_map() const;
  bool operator==(const SummaryLog&) const = default;
};

// The lines sorted by log (stable, byte-wise ascending), each as its map:
// the array that key 1 of a Summary carries.
qor_cbor::Value summary_logs_value(const std::vector<SummaryLog>& logs);
// BLAKE3-256 of the deterministic encoding of summary_logs_value(logs).
Digest summary_digest(const std::vector<SummaryLog>& logs);

struct Summary {
  static constexpr std::uint64_t type = 16;
  // record_kind: the sender keeps the logs of all authors, or (a phone's
  // record) writes only its own log.
  static constexpr std::uint64_t kind_all_logs = 1;
  static constexpr std::uint64_t kind_own_log = 2;

  std::vector<SummaryLog> logs;   // key 1
  Digest digest{};                // key 2
  std::uint64_t record_kind = 0;  // key 3

  // The lines sorted by log and their digest.
  static Summary make(std::vector<SummaryLog> logs, std::uint64_t record_kind);

  // Key 1 is written sorted whatever the order of `logs`.
  Map to_map() const;
  // Lines as sent: not re-sorted, the digest not checked.
  static Read<Summary> from_map(const Map& m);
  bool operator==(const Summary&) const = default;
};

// Seqs from..to of one author's log; no `to` means up to the last entry the
// answering side holds.
struct WantRange {
  qor_record::ids::DeviceId log;    // key 1
  std::uint64_t from = 0;           // key 2, seqs count from 1
  std::optional<std::uint64_t> to;  // key 3

  Map to_map() const;
  bool operator==(const WantRange&) const = default;
};

struct Want {
  static constexpr std::uint64_t type = 17;

  std::vector<WantRange> ranges;  // key 1, in the given order
  bool members_only = false;      // key 2, written only when true
  bool mark_ends = false;         // key 3, written only when true

  Map to_map() const;
  static Read<Want> from_map(const Map& m);
  bool operator==(const Want&) const = default;
};

struct Entries {
  static constexpr std::uint64_t type = 18;
  static constexpr std::size_t max_entries = 1000;
  static constexpr std::size_t max_tags = 1000;

  qor_record::ids::DeviceId log;           // key 1
  std::vector<Bytes> entries;              // key 2, encoded entries in chain order
  bool more = false;                       // key 3, written only when true
  std::vector<Bytes> tags;                 // key 4, written only when not empty
  std::optional<std::uint64_t> range_end;  // key 5

  Map to_map() const;
  static Read<Entries> from_map(const Map& m);
  bool operator==(const Entries&) const = default;
};

struct Reject {
  static constexpr std::uint64_t type = 19;

  qor_record::ids::DeviceId author;  // key 1
  std::uint64_t seq = 0;             // key 2; 0 when the refusing side did not know it
  std::uint64_t check = 0;           // key 3: the record check (1 to 10) that refused it

  Map to_map() const;
  static Read<Reject> from_map(const Map& m);
  bool operator==(const Reject&) const = default;
};

struct Synced {
  static constexpr std::uint64_t type = 20;

  Map to_map() const;
  bool operator==(const Synced&) const = default;
};

// {0: 20}
Map synced_map();

// One message of the record protocol.
struct RecordMsg {
  std::variant<Hello, Welcome, ErrorMsg, Bye, Summary, Want, Entries, Reject, Synced> msg;

  // Types 1 to 4 as the common messages, 16 to 20 as above; any other type
  // is unknown_type, a map without an unsigned key 0 no_type.
  static Read<RecordMsg> decode(const Map& m);

  Map to_map() const;
  bool operator==(const RecordMsg&) const = default;
};

}  // namespace qor_net::msg
