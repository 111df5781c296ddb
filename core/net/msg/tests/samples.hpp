/*
 * Builds fixed messages by hand, so repeated calls return equal values and a failing test can be
 * repeated. The builders of single messages feed sample_messages, which adds variants and wraps
 * them all in Common, so that one vector holds every type. Neighbouring byte fields mostly get
 * different fill values, so mixing them up breaks equality.
 */
#pragma once
// Common messages with every field filled, and with only the required
// ones, for the message tests.

#include <vector>

#include "qor/net/msg/common.hpp"

namespace qor_net::msg::testing {

inline Hello full_hello() {
  Hello h;
  h.major = 1;
  h.minor = 0;
  h.name = "Kitchen computer";
  h.device_kind = 4;
  h.announces = 2;
  h.role = 2;
  h.family.bytes.fill(0x11);
  h.features = {"record.v2", "thumbs"};
  h.extra = Bytes{1, 2, 3};
  h.certs = {Bytes(40, 0xc1), Bytes(40, 0xc2)};
  h.addresses = {"192.168.1.20:47801", "[fe80::1]:47801"};
  // digest must hold a value before fill is called through it, so a zeroed one is assigned first.
  h.digest = Digest{};
  h.digest->fill(0xdd);
  h.clock_ms = 1765600000000;
  FailureReport r;
  r.device.bytes.fill(0x22);
  r.count = 3;
  r.last_ms = 1765500000000;
  h.failures = {r};
  h.extra_list = {Bytes{9}};
  // Empty here, one byte in full_welcome, so both cases of extra2 are covered.
  h.extra2 = Bytes{};
  h.config_flag = true;
  h.removal = Bytes(80, 0xee);
  return h;
}

inline Hello minimal_hello() {
  Hello h;
  h.name = "";
  h.device_kind = 4;
  h.role = 1;
  h.clock_ms = 5;
  return h;
}

inline Welcome full_welcome() {
  Welcome w;
  w.minor = 0;
  w.features = {"thumbs"};
  w.name = "Photo home";
  w.device_kind = 4;
  w.role = 1;
  w.extra = Bytes{4};
  w.addresses = {"10.0.0.2:47801"};
  w.digest = Digest{};
  w.digest->fill(0xab);
  w.clock_ms = 1765600000123;
  w.path = 1;
  w.certs = {Bytes(40, 0xc3)};
  w.extra_list = {Bytes{5}, Bytes{6}};
  w.extra2 = Bytes{7};
  return w;
}

inline ErrorMsg full_error() {
  ErrorMsg e(codes::ErrorCode::busy, false);
  e.message = "try again later";
  e.after_ms = 30000;
  e.number = 16;
  e.subject = std::string("IMG_0001.JPG");
  e.details = Map{}.with(5, 22);
  return e;
}

inline std::vector<Common> sample_messages() {
  ErrorMsg with_id(codes::ErrorCode::device_removed, true);
  Digest id{};
  id.fill(0x5a);
  // subject takes a digest as well as text: full_error covers the string, this message the digest.
  with_id.subject = id;
  with_id.details = Map{}.with(6, Bytes(70, 0x01));
  Bye bye;
  Bye bye_other;
  // Made from a number, not a named constant; 99 itself must survive decoding for the messages to
  // compare equal.
  bye_other.code = codes::ErrorCode::from_code(99);
  bye_other.extra = 1;
  return {Common{full_hello()},
          Common{minimal_hello()},
          Common{full_welcome()},
          Common{Welcome{}},
          Common{full_error()},
          Common{with_id},
          Common{ErrorMsg(codes::ErrorCode::malformed, true)},
          Common{bye},
          Common{bye_other}};
}

}  // namespace qor_net::msg::testing
