/*
 * Converts four pairing messages to and from CBOR maps with integer keys. to_map puts the type
 * number at key 0 and the fields at the keys after it; from_map reads the same keys back and
 * returns at the first one that fails. The from_map functions do not look at key 0, which
 * PairMsg::decode uses to choose among them.
 */
#include "qor/net/msg/pair.hpp"
#include "read.hpp"

namespace qor_net::msg {

using qor_cbor::Map;

Map PairHello::to_map() const {
  return Map{}.with(0, type).with(1, version).with(2, family.bytes).with(3, session).with(4, spake);
}

Read<PairHello> PairHello::from_map(const Map& m) {
  PairHello h;
  QOR_MSG_READ(h.version, Fields::uint(m, 1));
  // The size is exact: 15 or 17 bytes are refused as a wrong type, not cut or padded.
  QOR_MSG_READ(h.family.bytes, Fields::fixed<16>(m, 2));
  QOR_MSG_READ(h.session, Fields::fixed<8>(m, 3));
  QOR_MSG_READ(h.spake, Fields::fixed<32>(m, 4));
  return h;
}

Map PairAnswer::to_map() const { return Map{}.with(0, type).with(1, spake).with(2, confirmation); }

Read<PairAnswer> PairAnswer::from_map(const Map& m) {
  PairAnswer a;
  QOR_MSG_READ(a.spake, Fields::fixed<32>(m, 1));
  QOR_MSG_READ(a.confirmation, Fields::fixed<32>(m, 2));
  return a;
}

Map PairJoin::to_map() const {
  Map m = Map{}
              .with(0, type)
              .with(1, confirmation)
              .with(2, box_key)
              .with(3, kind)
              .with(4, platform)
              .with(5, device_name)
              .with(6, model)
              .with_opt(7, free_bytes)
              .with_opt(8, owner)
              .with_opt(32, clock_ms)
              .with_opt(33, maker);
  // Written only when true, so an absent key 34 and a false one mean the same to the reader.
  if (no_big_files) m.insert(34, true);
  return m;
}

Read<PairJoin> PairJoin::from_map(const Map& m) {
  PairJoin j;
  QOR_MSG_READ(j.confirmation, Fields::fixed<32>(m, 1));
  QOR_MSG_READ(j.box_key, Fields::fixed<32>(m, 2));
  QOR_MSG_READ(j.kind, Fields::uint(m, 3));
  QOR_MSG_READ(j.platform, Fields::uint(m, 4));
  // A name is held to 64 characters, a tighter limit than the 1024 bytes a plain text such as the
  // model may have.
  QOR_MSG_READ(j.device_name, Fields::name(m, 5));
  QOR_MSG_READ(j.model, Fields::text(m, 6));
  QOR_MSG_READ(j.free_bytes, Fields::opt_uint(m, 7));
  QOR_MSG_READ(j.owner, Fields::opt_name(m, 8));
  QOR_MSG_READ(j.clock_ms, Fields::opt_uint(m, 32));
  QOR_MSG_READ(j.maker, Fields::opt_name(m, 33));
  // The optional keeps "absent" apart from a read error until the default of false is applied.
  std::optional<bool> no_big_files;
  QOR_MSG_READ(no_big_files, Fields::opt_bool(m, 34));
  j.no_big_files = no_big_files.value_or(false);
  return j;
}

Map PairWaiting::to_map() const {
  return Map{}.with(0, type).with(1, home_name).with(2, family_name).with_opt(3, library_bytes);
}

Read<PairWaiting> PairWaiting::from_map(const Map& m) {
  PairWaiting w;
  QOR_MSG_READ(w.home_name, Fields::text(m, 1));
  QOR_MSG_READ(w.family_name, Fields::text(m, 2));
  QOR_MSG_READ(w.library_bytes, Fields::opt_uint(m, 3));
  return w;
}

}  // namespace qor_net::msg
