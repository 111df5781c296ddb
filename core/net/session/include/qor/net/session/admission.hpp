#pragma once
// Who may hold a session with this device, on which protocol, and what this
// device says about itself: the admission rules both sides of a session
// apply, and the small steps of setting a session up (the close code of an
// error code, the path a dialled session starts on, the noting of a peer's
// clock and of a phone's address, the recognition of a clock warning).
//
// Log lines go to the target "qor_net::session".

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/net/addrbook/socket_addr.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/codes/path_class.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/net/node/ctx.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/quic/connection.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::session {

using codes::Alpn;
using codes::ErrorCode;
using qor_record::ids::DeviceId;
using qor_record::ids::FamilyId;
using qor_record::record::FamilyRecord;
using qor_record::state::Role;
using CertBytes = std::vector<std::uint8_t>;

// How a peer was admitted.
enum class Admission : std::uint8_t {
  Member = 0,       // the record lists it as a current member
  Provisional = 1,  // unknown to the record, not removed, its chain leads to the roots
};
std::string_view admission_name(Admission a);

// An admission and the peer's role code.
using Admitted = std::pair<Admission, std::uint64_t>;

// What this device says about itself in its Hello or Welcome.
struct Local {
  std::vector<CertBytes> chain;
  msg::Digest digest{};
  Role role = Role::photo_home;
};

// The context of a device being restored: the family and its root key from
// the recovery words, and what its Welcome says of it (its own member
// certificate alone, its name and features, its wall time from `clock`).
struct Newcomer {
  FamilyId family{};
  std::array<std::uint8_t, 32> root{};
  CertBytes own_cert;
  qor_clock::SharedClock clock;
  node::NetConfig config;
};

// A clock further than this from ours is warned about and noted.
inline constexpr std::uint64_t kClockSkewMs = 86'400'000;
// A not_member refusal is answered to one device at most once in this time.
inline constexpr std::chrono::seconds kNotMemberAnswerGap{10};
inline constexpr std::chrono::milliseconds kDialMs{20'000};

// Member, removed (device_removed), or judged by its chain (Provisional
// when it passes and names the peer, else not_member). Under the record's
// lock, which the caller holds.
std::expected<Admitted, ErrorCode> member_check(const FamilyRecord& record, const DeviceId& peer,
                                                std::span<const CertBytes> chain);

// The accepting side's rules, in order: the Hello's version, membership
// (under the record's lock), a provisional peer only on the record
// protocol, the family, the role table.
std::expected<Admitted, ErrorCode> admit(const node::NodeCtx& ctx, const DeviceId& peer, Alpn alpn,
                                         const msg::Hello& hello, Role own);
// `admit` over a record and a family id alone.
std::expected<Admitted, ErrorCode> admit_in(const shared::SharedRecord& record,
                                            const FamilyId& family, const DeviceId& peer, Alpn alpn,
                                            const msg::Hello& hello, Role own);

// A peer of a device being restored, judged by the root key alone: its role
// code, or malformed, wrong_family, not_member.
std::expected<std::uint64_t, ErrorCode> newcomer_admit(const Newcomer& newcomer,
                                                       const DeviceId& peer,
                                                       const msg::Hello& hello);

// The role table read from the accepting side: may a device of role code
// `dialler` open `alpn` to this device?
bool acceptor_allows(Role own, std::uint64_t dialler, Alpn alpn);
// And from the dialling side, with the accepting peer's role code.
bool dialer_may_use(std::uint64_t acceptor, Role own, Alpn alpn);

// This device's role, chain and summary digest; a removed device keeps its
// role on the record protocol only.
std::expected<Local, error::NetError> local(const node::NodeCtx& ctx, Alpn alpn);
std::expected<Local, error::NetError> local_in(const shared::SharedRecord& record,
                                               const DeviceId& me, Alpn alpn);
// `local`, or on the record protocol the chain and role the node dials as.
std::expected<Local, error::NetError> local_for_dial(const node::NodeCtx& ctx, Alpn alpn);

// Whether to answer a not_member refusal to this device now: at most once
// in 10 whole seconds per device.
bool may_answer_not_member(node::NodeCtx& ctx, const DeviceId& peer);

// None while the peer may stay (with its chain: while member_check admits
// it), else the code why not.
std::optional<ErrorCode> peer_gone(const shared::SharedRecord& record, const DeviceId& peer,
                                   const std::optional<std::vector<CertBytes>>& chain);

// Notes where a phone connected from, unless the peer's node is a
// computer's (mark 2) or there is no address.
void note_incoming_phone(node::NodeCtx& ctx, const std::optional<addrbook::SocketAddr>& addr,
                         const DeviceId& peer, std::optional<std::uint64_t> mark,
                         std::uint64_t now_ms);
void note_clock(const node::NodeCtx& ctx, const DeviceId& peer, bool skewed, std::uint64_t now_ms);
// Whether the two wall clocks are more than a day apart.
bool clocks_skewed(std::uint64_t peer_ms, std::uint64_t own_ms);

// A non-fatal Error with code clock_skew.
bool is_clock_warning(const qor_cbor::Map& message);

constexpr std::uint64_t agreed_minor() { return 0; }
constexpr std::chrono::milliseconds dial_time() { return kDialMs; }
// The QUIC application code of an error code number: 0 past 2^62 - 1.
std::uint64_t close_code(std::uint64_t code);

// The remote address of the selected IP path, else of the first IP path.
std::optional<addrbook::SocketAddr> connection_addr(const qor_quic::Connection& connection);
std::optional<addrbook::SocketAddr> connection_addr(const qor_quic::PathList& paths);

// The path a dialled session starts on, from the Welcome's key 10 (the
// acceptor's path class plus one): relayed for 3 or a relayed live path,
// mixed for 2, else direct.
codes::PathClass dialer_path(const qor_quic::Connection& connection, std::uint64_t welcome_path);
codes::PathClass dialer_path(codes::PathClass live, std::uint64_t welcome_path);

// The node's announced addresses as texts, when it announces; else none.
std::vector<std::string> own_addrs(const node::NodeCtx& ctx);

}  // namespace qor_net::session
