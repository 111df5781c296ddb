#pragma once
// The four messages every session protocol shares: Hello (1) and Welcome (2)
// open a session, Error (3) tells the peer a wire error code, Bye (4) ends a
// session in order. Writers put key 0 = the type and leave out optional
// fields without a value; readers look only at the keys they know, in a
// fixed order, and give the first MsgError they meet.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/msg/fields.hpp"
#include "qor/net/msg/msg_error.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::msg {

using qor_cbor::Bytes;
using qor_cbor::Map;
using Digest = std::array<std::uint8_t, 32>;

// Key 0 as an unsigned integer; no_type when it is missing or of another kind.
Read<std::uint64_t> message_type(const Map& m);

// A device the sender failed to reach (an element of Hello key 14).
struct FailureReport {
  qor_record::ids::DeviceId device;  // key 1
  std::uint64_t count = 0;           // key 2
  std::uint64_t last_ms = 0;         // key 3

  Map to_map() const;
  bool operator==(const FailureReport&) const = default;
};

struct Hello {
  static constexpr std::uint64_t type = 1;
  static constexpr std::size_t max_failures = 20;
  static constexpr std::size_t max_features = 64;
  static constexpr std::size_t max_certs = 64;

  std::uint64_t major = 1;              // key 1
  std::uint64_t minor = 0;              // key 2
  std::string name;                     // key 3
  std::uint64_t device_kind = 0;        // key 4: device kind code + 1
  std::uint64_t announces = 1;          // key 5: 2 when it announces, else 1
  std::uint64_t role = 0;               // key 6: role index + 1
  qor_record::ids::FamilyId family;     // key 7
  std::vector<std::string> features;    // key 8, always written
  std::optional<Bytes> extra;           // key 9
  std::vector<Bytes> certs;             // key 10, always written
  std::vector<std::string> addresses;   // key 11, written when not empty
  std::optional<Digest> digest;         // key 12
  std::uint64_t clock_ms = 0;           // key 13
  std::vector<FailureReport> failures;  // key 14, written when not empty
  std::vector<Bytes> extra_list;        // key 15, written when not empty
  std::optional<Bytes> extra2;          // key 16
  bool config_flag = false;             // key 17, written only when true
  std::optional<Bytes> removal;         // key 18: a removal entry's bytes

  Map to_map() const;
  static Read<Hello> from_map(const Map& m);
  bool operator==(const Hello&) const = default;
};

struct Welcome {
  static constexpr std::uint64_t type = 2;
  static constexpr std::size_t max_features = 64;
  static constexpr std::size_t max_certs = 64;

  std::uint64_t minor = 0;             // key 1
  std::vector<std::string> features;   // key 2, always written
  std::string name;                    // key 3
  std::uint64_t device_kind = 0;       // key 4
  std::uint64_t role = 0;              // key 5
  std::optional<Bytes> extra;          // key 6
  std::vector<std::string> addresses;  // key 7, written when not empty
  std::optional<Digest> digest;        // key 8
  std::uint64_t clock_ms = 0;          // key 9
  std::uint64_t path = 0;              // key 10: path class + 1
  std::vector<Bytes> certs;            // key 11, always written
  std::vector<Bytes> extra_list;       // key 12, written when not empty
  std::optional<Bytes> extra2;         // key 13

  Map to_map() const;
  static Read<Welcome> from_map(const Map& m);
  bool operator==(const Welcome&) const = default;
};

// What an Error is about: an identifier's 32 bytes or a name.
using Subject = std::variant<Digest, std::string>;

struct ErrorMsg {
  static constexpr std::uint64_t type = 3;
  static constexpr std::size_t max_message = 256;

  // The code and flag; every optional field empty.
  ErrorMsg(codes::ErrorCode code, bool fatal) : code(code), fatal(fatal) {}

  codes::ErrorCode code;                  // key 1
  bool fatal;                             // key 2: the sender closes after it
  std::optional<std::string> message;     // key 3, at most 256 bytes
  std::optional<std::uint64_t> after_ms;  // key 4
  std::optional<std::uint64_t> number;    // key 5
  std::optional<Subject> subject;         // key 6
  std::optional<Map> details;             // key 7, one nested map

  Map to_map() const;
  static Read<ErrorMsg> from_map(const Map& m);
  bool operator==(const ErrorMsg&) const = default;
};

struct Bye {
  static constexpr std::uint64_t type = 4;

  codes::ErrorCode code = codes::ErrorCode::from_code(0);  // key 1; 0 for a normal end
  std::optional<std::uint64_t> extra;                      // key 2

  Map to_map() const;
  static Read<Bye> from_map(const Map& m);
  bool operator==(const Bye&) const = default;
};

// One of the four common messages.
struct Common {
  std::variant<Hello, Welcome, ErrorMsg, Bye> msg;

  // None for a type other than 1 to 4: the map is then the caller's own
  // protocol's message (or unexpected). Otherwise the decoded message or
  // its decoder's error.
  static Read<std::optional<Common>> decode(std::uint64_t type, const Map& m);

  Map to_map() const;
  bool operator==(const Common&) const = default;
};

}  // namespace qor_net::msg
