#pragma once
// The messages of the pairing protocol, by which a phone or computer (the
// joiner) becomes a member through the Photo home (the home). They travel
// on a protocol of their own and are numbered from 1, unrelated to the
// common messages. Keys below 32 are critical: a reader refuses a map with
// one its type does not name; keys from 32 up that it does not know are
// ignored.
//
//   Map wire = PairMsg{PairAbort{codes::AbortReason::cancelled}}.to_map();
//   auto got = PairMsg::decode(wire);   // Read<PairMsg>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/net/codes/abort_reason.hpp"
#include "qor/net/msg/fields.hpp"
#include "qor/record/formats/hlc.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::msg {

using qor_cbor::Bytes;

// First frame of a new pairing (joiner).
struct PairHello {
  static constexpr std::uint64_t type = 1;

  std::uint64_t version = 1;              // key 1
  qor_record::ids::FamilyId family;       // key 2: the family the link names
  std::array<std::uint8_t, 8> session{};  // key 3: the pairing session's id
  std::array<std::uint8_t, 32> spake{};   // key 4: the joiner's SPAKE2 message

  qor_cbor::Map to_map() const;
  static Read<PairHello> from_map(const qor_cbor::Map& m);
  bool operator==(const PairHello&) const = default;
};

// The home's answer to PairHello.
struct PairAnswer {
  static constexpr std::uint64_t type = 2;

  std::array<std::uint8_t, 32> spake{};         // key 1
  std::array<std::uint8_t, 32> confirmation{};  // key 2

  qor_cbor::Map to_map() const;
  static Read<PairAnswer> from_map(const qor_cbor::Map& m);
  bool operator==(const PairAnswer&) const = default;
};

// The joiner proves the shared key and describes itself.
struct PairJoin {
  static constexpr std::uint64_t type = 3;

  std::array<std::uint8_t, 32> confirmation{};  // key 1
  std::array<std::uint8_t, 32> box_key{};       // key 2: its X25519 public key
  std::uint64_t kind = 0;                       // key 3: device kind + 1
  std::uint64_t platform = 0;                   // key 4: platform code + 1
  std::string device_name;                      // key 5, a name
  std::string model;                            // key 6
  std::optional<std::uint64_t> free_bytes;      // key 7
  std::optional<std::string> owner;             // key 8, a name
  std::optional<std::uint64_t> clock_ms;        // key 32
  std::optional<std::string> maker;             // key 33, a name
  bool no_big_files = false;                    // key 34, written only when true

  qor_cbor::Map to_map() const;
  static Read<PairJoin> from_map(const qor_cbor::Map& m);
  bool operator==(const PairJoin&) const = default;
};

// The home waits for its user's decision.
struct PairWaiting {
  static constexpr std::uint64_t type = 4;

  std::string home_name;                       // key 1
  std::string family_name;                     // key 2
  std::optional<std::uint64_t> library_bytes;  // key 3

  qor_cbor::Map to_map() const;
  static Read<PairWaiting> from_map(const qor_cbor::Map& m);
  bool operator==(const PairWaiting&) const = default;
};

// Everything the joiner needs to become a member.
struct PairWelcome {
  static constexpr std::uint64_t type = 5;
  static constexpr std::size_t max_chain = 64;
  static constexpr std::size_t max_recovery_key_entries = 64;
  static constexpr std::size_t max_entries = 10000;
  static constexpr std::size_t max_addresses = 16;

  Bytes member_cert;                                // key 1
  std::vector<Bytes> chain;                         // key 2, always written
  Bytes genesis;                                    // key 3
  std::vector<Bytes> recovery_key_entries;          // key 4, written when not empty
  std::vector<Bytes> entries;                       // key 5, always written
  std::optional<Bytes> extra;                       // key 7
  std::vector<std::string> addresses;               // key 8, always written
  std::optional<qor_record::ids::PersonId> person;  // key 9
  std::optional<std::string> person_name;           // key 10
  qor_record::hlc::Hlc clock;                       // key 11

  qor_cbor::Map to_map() const;
  static Read<PairWelcome> from_map(const qor_cbor::Map& m);
  bool operator==(const PairWelcome&) const = default;
};

// The joiner took the PairWelcome; key 1 is always true.
struct PairDone {
  static constexpr std::uint64_t type = 6;

  qor_cbor::Map to_map() const;
  static Read<PairDone> from_map(const qor_cbor::Map& m);
  bool operator==(const PairDone&) const = default;
};

// Either side ends the pairing.
struct PairAbort {
  static constexpr std::uint64_t type = 7;

  codes::AbortReason reason = codes::AbortReason::cancelled;  // key 1

  qor_cbor::Map to_map() const;
  static Read<PairAbort> from_map(const qor_cbor::Map& m);
  bool operator==(const PairAbort&) const = default;
};

// First frame of a reconnection that fetches an undelivered PairWelcome.
struct PairResume {
  static constexpr std::uint64_t type = 8;

  qor_record::ids::FamilyId family;  // key 1

  qor_cbor::Map to_map() const;
  static Read<PairResume> from_map(const qor_cbor::Map& m);
  bool operator==(const PairResume&) const = default;
};

// The role a joining computer proposes while the home waits for its user.
struct PairRole {
  static constexpr std::uint64_t type = 9;

  std::uint64_t role = 0;  // key 1: role code + 1

  qor_cbor::Map to_map() const;
  static Read<PairRole> from_map(const qor_cbor::Map& m);
  bool operator==(const PairRole&) const = default;
};

struct PairMsg {
  std::variant<PairHello, PairAnswer, PairJoin, PairWaiting, PairWelcome, PairDone, PairAbort,
               PairResume, PairRole>
      msg;

  // no_type, unknown_type (a type outside 1 to 9), key_not_unsigned,
  // unknown_critical, then the type's own field faults in key order.
  static Read<PairMsg> decode(const qor_cbor::Map& m);

  qor_cbor::Map to_map() const;
  bool operator==(const PairMsg&) const = default;
};

}  // namespace qor_net::msg
