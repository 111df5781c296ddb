/*
 * Decides whether a peer may hold a session, in which role and over which protocol, and supplies
 * what this device shows of itself. member_check is the core: it asks the record first and the
 * certificate chain last, and admit_in, the dialling side and peer_gone all build on it. Role
 * rules sit in one table, acceptor_allows, which the dialler consults with the sides swapped. Most
 * functions only read the record, inside one read call each; may_answer_not_member and
 * note_incoming_phone change shared tables of the node under their own locks. Small helpers for
 * close codes, addresses and path kinds complete the handshake.
 */
#include "qor/net/session/admission.hpp"

#include <algorithm>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/msg/record.hpp"
#include "qor/record/family/rules/cert_record.hpp"
#include "qor/record/formats/cert.hpp"
#include "qor/record/formats/crypto.hpp"

namespace qor_net::session {

namespace {

// Role codes as they appear in certificates and messages. Code 5 is also in range for
// dialer_may_use, but the table lists it nowhere, so such a device accepts nothing.
constexpr std::uint64_t kPhotoHome = 1;
constexpr std::uint64_t kMirror = 2;
constexpr std::uint64_t kViewer = 3;
constexpr std::uint64_t kPhone = 4;

std::uint64_t code_of(Role r) { return static_cast<std::uint64_t>(r); }

bool one_of(std::uint64_t code, std::initializer_list<std::uint64_t> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A chain that passed names the peer first: its role code; any other pass
// or a failure (logged) is not_member.
std::expected<std::uint64_t, ErrorCode> judge_chain(
    const std::expected<std::vector<qor_record::cert::VerifiedCert>, qor_record::cert::ChainError>&
        r,
    const DeviceId& peer) {
  if (!r) {
    qor_applog::info(kTarget, "certificate chain refused",
                     {qor_applog::text("peer", peer.short_text()),
                      qor_applog::display("reason", r.error().code())});
    return std::unexpected(ErrorCode::not_member);
  }
  // A chain can be valid and still belong to another device, so its first certificate must name
  // the very peer on this connection.
  if (r->empty() || r->front().cert.subject != peer) return std::unexpected(ErrorCode::not_member);
  return r->front().cert.role;
}

// Built from each log's sequence number and head, in the order the summary lists them.
msg::Digest digest_of(const FamilyRecord& record) {
  std::vector<msg::SummaryLog> logs;
  for (const auto& line : record.summary()) logs.push_back({line.log, line.seq, line.head});
  return msg::summary_digest(logs);
}

}  // namespace

std::string_view admission_name(Admission a) {
  return a == Admission::Member ? "Member" : "Provisional";
}

// The order carries meaning. A member needs no chain at all, and the removal is looked up before
// the chain because a removed device may still hold certificates that check out and would
// otherwise come in as Provisional.
std::expected<Admitted, ErrorCode> member_check(const FamilyRecord& record, const DeviceId& peer,
                                                std::span<const CertBytes> chain) {
  const auto& state = record.state();
  // Code 0 stands in when the state knows no role; no dialler list in the table contains it and
  // dialer_may_use rejects it.
  if (state.is_member(peer)) return Admitted{Admission::Member, state.role_code(peer).value_or(0)};
  if (state.removal(peer)) return std::unexpected(ErrorCode::device_removed);
  // The context below points at this object, which in turn reads the state, so both must live
  // until check_chain returns.
  const qor_record::rules::membership::StateCertRecord certs(state);
  const qor_record::cert::ChainContext cx{family::family_roots(record), record.identity().family,
                                          &certs};
  auto role = judge_chain(qor_record::cert::check_chain(chain, cx), peer);
  if (!role) return std::unexpected(role.error());
  return Admitted{Admission::Provisional, *role};
}

// Gives the answer for one pair of roles. For record the dialler's role does not matter; elsewhere
// both sides count. On replica, for example, a mirror (2) takes a photo home (1) or another
// mirror, but not a viewer (3). A phone (4) accepts nothing.
bool acceptor_allows(Role own, std::uint64_t dialler, Alpn alpn) {
  const std::uint64_t me = code_of(own);
  if (alpn == Alpn::record) return one_of(me, {kPhotoHome, kMirror, kViewer});
  if (alpn == Alpn::backup) return one_of(me, {kPhotoHome, kViewer}) && dialler == kPhone;
  if (alpn == Alpn::replica) {
    if (me == kPhotoHome) return one_of(dialler, {kPhotoHome, kMirror, kViewer});
    if (me == kMirror) return one_of(dialler, {kPhotoHome, kMirror});
    if (me == kViewer) return dialler == kPhotoHome;
    return false;
  }
  if (alpn == Alpn::fetch) {
    return one_of(me, {kPhotoHome, kMirror, kViewer}) && one_of(dialler, {kViewer, kPhone});
  }
  if (alpn == Alpn::diag) return me == kPhotoHome && dialler == kPhone;
  return false;  // pair and drop never pass through the table
}

bool dialer_may_use(std::uint64_t acceptor, Role own, Alpn alpn) {
  // Must stay ahead of the next line, which dereferences role_of_code without a check. The code
  // comes from the peer's certificate or the record and may be out of range.
  if (acceptor < 1 || acceptor > 5) return false;
  return acceptor_allows(*qor_record::state::role_of_code(acceptor), code_of(own), alpn);
}

// The first failing test picks the code the peer sees. Membership comes before the family test, so
// a stranger naming the wrong family hears not_member, not wrong_family.
std::expected<Admitted, ErrorCode> admit_in(const shared::SharedRecord& record,
                                            const FamilyId& family, const DeviceId& peer, Alpn alpn,
                                            const msg::Hello& hello, Role own) {
  if (hello.major != 1) return std::unexpected(ErrorCode::malformed);
  auto admitted =
      record.read([&](const FamilyRecord& r) { return member_check(r, peer, hello.certs); });
  if (!admitted) return admitted;
  // Until the record holds the peer as a member, it may use the record protocol and nothing else.
  if (admitted->first == Admission::Provisional && alpn != Alpn::record) {
    return std::unexpected(ErrorCode::membership_pending);
  }
  if (hello.family != family) return std::unexpected(ErrorCode::wrong_family);
  if (!acceptor_allows(own, admitted->second, alpn)) {
    return std::unexpected(ErrorCode::role_not_allowed);
  }
  return admitted;
}

std::expected<Admitted, ErrorCode> admit(const node::NodeCtx& ctx, const DeviceId& peer, Alpn alpn,
                                         const msg::Hello& hello, Role own) {
  return admit_in(ctx.record, ctx.family, peer, alpn, hello, own);
}

// Judges a peer by its chain alone, without a family record: the starting point is the root and
// family held in newcomer. Returns the role code of the chain's first certificate.
std::expected<std::uint64_t, ErrorCode> newcomer_admit(const Newcomer& newcomer,
                                                       const DeviceId& peer,
                                                       const msg::Hello& hello) {
  if (hello.major != 1) return std::unexpected(ErrorCode::malformed);
  if (hello.family != newcomer.family) return std::unexpected(ErrorCode::wrong_family);
  std::vector<DeviceId> roots{DeviceId{newcomer.root}};
  // A root that replaced the words' one may sign the chain's last
  // certificate, as long as it belongs to the Hello's family.
  if (!hello.certs.empty()) {
    // A last certificate that does not verify adds no root; check_chain then judges the chain with
    // the known root only.
    if (const auto last = qor_record::cert::MemberCert::verify(hello.certs.back())) {
      // The signer counts as a root only if the family id computed from its key equals the
      // Hello's, which was matched with the newcomer's above. The search keeps the known root from
      // being listed twice.
      if (qor_record::crypto::family_id_of_root(last->signer.bytes) == hello.family &&
          std::find(roots.begin(), roots.end(), last->signer) == roots.end()) {
        roots.push_back(last->signer);
      }
    }
  }
  // The null pointer means that no record of certificates is consulted here.
  const qor_record::cert::ChainContext cx{roots, newcomer.family, nullptr};
  return judge_chain(qor_record::cert::check_chain(hello.certs, cx), peer);
}

std::expected<Local, error::NetError> local_in(const shared::SharedRecord& record,
                                               const DeviceId& me, Alpn alpn) {
  // Role, chain and digest are taken in one read, so they describe the same state of the record.
  return record.read([&](const FamilyRecord& r) -> std::expected<Local, error::NetError> {
    const auto& state = r.state();
    std::optional<Role> role;
    if (state.is_member(me)) role = state.role(me);
    // A removed device keeps its former role for the record protocol only; on any other it fails
    // below like a non-member.
    if (!role && alpn == Alpn::record && state.removal(me)) role = state.role(me);
    if (!role) {
      return std::unexpected(
          error::NetError::record_failed("this device is not a member of its family record"));
    }
    auto chain = family::cert_chain(r, me);
    if (!chain) return std::unexpected(std::move(chain.error()));
    return Local{std::move(*chain), digest_of(r), *role};
  });
}

std::expected<Local, error::NetError> local(const node::NodeCtx& ctx, Alpn alpn) {
  return local_in(ctx.record, ctx.device, alpn);
}

// Falls back to the dial_as identity only when the own record gives none, the protocol is record
// and dial_as is set. If its role code is unknown, the first error is returned. The digest still
// describes the own record.
std::expected<Local, error::NetError> local_for_dial(const node::NodeCtx& ctx, Alpn alpn) {
  auto own = local(ctx, alpn);
  if (own || alpn != Alpn::record || !ctx.dial_as) return own;
  const auto role = qor_record::state::role_of_code(ctx.dial_as->role);
  if (!role) return own;
  const auto digest = ctx.record.read([](const FamilyRecord& r) { return digest_of(r); });
  return Local{ctx.dial_as->chain, digest, *role};
}

// Not a pure question: a true result also stores the time of the answer, so call it once per
// refusal. A false one stores nothing, so repeated attempts do not lengthen the wait.
bool may_answer_not_member(node::NodeCtx& ctx, const DeviceId& peer) {
  // Monotonic time, so that setting the wall clock neither shortens nor stretches the gap.
  const auto now = ctx.clock->monotonic();
  std::lock_guard lock(ctx.not_member_mu);
  auto& table = ctx.not_member_answers;
  const auto whole_seconds = [&](qor_clock::MonoTime then) {
    return std::chrono::duration_cast<std::chrono::seconds>(now.saturating_since(then));
  };
  if (const auto it = table.find(peer);
      it != table.end() && whole_seconds(it->second) < kNotMemberAnswerGap) {
    return false;
  }
  // Drops entries whose gap has passed, which keeps the table from growing with each stranger ever
  // answered.
  std::erase_if(table,
                [&](const auto& e) { return whole_seconds(e.second) >= kNotMemberAnswerGap; });
  table[peer] = now;
  return true;
}

// Empty means the peer is still admitted. With a chain the full check runs again, so a provisional
// peer that has become a member stays; without one, only membership counts, and a removal is
// reported in preference to not_member.
std::optional<ErrorCode> peer_gone(const shared::SharedRecord& record, const DeviceId& peer,
                                   const std::optional<std::vector<CertBytes>>& chain) {
  return record.read([&](const FamilyRecord& r) -> std::optional<ErrorCode> {
    if (chain) {
      const auto admitted = member_check(r, peer, *chain);
      if (admitted) return std::nullopt;
      return admitted.error();
    }
    const auto& state = r.state();
    if (state.removal(peer)) return ErrorCode::device_removed;
    if (state.is_member(peer)) return std::nullopt;
    return ErrorCode::not_member;
  });
}

void note_incoming_phone(node::NodeCtx& ctx, const std::optional<addrbook::SocketAddr>& addr,
                         const DeviceId& peer, std::optional<std::uint64_t> mark,
                         std::uint64_t now_ms) {
  // A mark of 2 is what dial_hello sends when its node announces addresses; such a peer is not
  // noted here. A missing mark counts like 1 and is noted.
  if (!addr || mark == 2u) return;
  std::lock_guard lock(ctx.addresses_mu);
  ctx.addresses.observe_incoming(peer, *addr, now_ms);
}

void note_clock(const node::NodeCtx& ctx, const DeviceId& peer, bool skewed, std::uint64_t now_ms) {
  ctx.record.note_clock(peer, skewed, now_ms);
}

bool clocks_skewed(std::uint64_t peer_ms, std::uint64_t own_ms) {
  return (peer_ms > own_ms ? peer_ms - own_ms : own_ms - peer_ms) > kClockSkewMs;
}

// A message that does not decode is no warning, and neither is a fatal clock_skew, which must
// reach the receiver as an error.
bool is_clock_warning(const qor_cbor::Map& message) {
  const auto type = msg::message_type(message);
  if (!type || *type != msg::ErrorMsg::type) return false;
  const auto e = msg::ErrorMsg::from_map(message);
  return e && !e->fatal && e->code == ErrorCode::clock_skew;
}

std::uint64_t close_code(std::uint64_t code) {
  // QUIC carries close codes as variable-length integers of at most 2^62 - 1; a larger code
  // becomes 0.
  constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;
  return code > kMaxVarint ? 0 : code;
}

// Prefers the selected path. If that one has no IP address, as with a relay, the first listed path
// that has one is used; with none the result is empty.
std::optional<addrbook::SocketAddr> connection_addr(const qor_quic::PathList& paths) {
  if (paths.selected) {
    for (const auto& p : paths.paths) {
      if (p.id != *paths.selected) continue;
      if (const auto* ip = std::get_if<qor_quic::SocketAddr>(&p.remote))
        return endpoint::to_book(*ip);
    }
  }
  for (const auto& p : paths.paths) {
    if (const auto* ip = std::get_if<qor_quic::SocketAddr>(&p.remote))
      return endpoint::to_book(*ip);
  }
  return std::nullopt;
}

std::optional<addrbook::SocketAddr> connection_addr(const qor_quic::Connection& connection) {
  return connection_addr(connection.paths());
}

// Relayed wins when either side reports it: live direct with a Welcome of 3 gives relayed.
// Otherwise the Welcome decides, and values other than 2 count as direct.
codes::PathClass dialer_path(codes::PathClass live, std::uint64_t welcome_path) {
  if (welcome_path == 3 || live == codes::PathClass::relayed) return codes::PathClass::relayed;
  if (welcome_path == 2) return codes::PathClass::mixed;
  return codes::PathClass::direct;
}

codes::PathClass dialer_path(const qor_quic::Connection& connection, std::uint64_t welcome_path) {
  return dialer_path(endpoint::live_path(connection), welcome_path);
}

// Stays empty unless the node announces, so its Hello or Welcome then gives the peer no addresses
// to learn.
std::vector<std::string> own_addrs(const node::NodeCtx& ctx) {
  std::vector<std::string> out;
  if (!ctx.config.announce) return out;
  for (const auto& a : endpoint::announce_addrs(ctx.endpoint))
    out.push_back(addrbook::addr_text(a));
  return out;
}

}  // namespace qor_net::session
