#pragma once
// The Photo home's one pairing at a time: the registry of the current
// pairing session (`Pairings`, one per node), the operations the engine
// calls through the node (open, watch, status, confirm, reject, cancel),
// the steps the pairing conversation takes on the registry while it talks
// to the joining device, and the two errors of pairing.
//
// Lock order: the registry's mutex is held only for short steps that do not
// wait; the family record's lock is never taken while it is held (`confirm`
// lets it go while it writes the record and builds the welcome).
//
// Log lines go to the target "qor_net::pairing".

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/async/oneshot.hpp"
#include "qor/async/watch.hpp"
#include "qor/clock/clock.hpp"
#include "qor/crypto/device.hpp"
#include "qor/crypto/links/link.hpp"
#include "qor/crypto/pairing/pairing.hpp"
#include "qor/crypto/pairing/pairing_secret.hpp"
#include "qor/net/addrbook/socket_addr.hpp"
#include "qor/net/codes/abort_reason.hpp"
#include "qor/net/limits/limits.hpp"
#include "qor/net/msg/pair.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::pairing {

using addrbook::SocketAddr;
using codes::AbortReason;
using qor_clock::MonoTime;
using qor_record::entry::Entry;
using qor_record::ids::DeviceId;
using qor_record::ids::FamilyId;
using qor_record::ids::PersonId;
using qor_record::state::Role;

inline constexpr std::string_view kTarget = "qor_net::pairing";
// How long an opened code may be used.
inline constexpr std::uint64_t kOfferMs = 600'000;
// Pairing connections waiting for their first message.
inline constexpr std::uint64_t kPairHandshakes = 8;
// Joining devices whose clock lies further from ours are flagged.
inline constexpr std::uint64_t kClockOkMs = 86'400'000;

enum class SessionState : std::uint8_t {
  open,
  running,
  waiting_for_user,
  done,
  expired,
  burned,
  cancelled,
};
// "open", "running", "waiting_for_user", "done", "expired", "burned",
// "cancelled".
std::string_view state_wire_name(SessionState s);
// Open, Running and WaitingForUser.
bool is_live(SessionState s);

// What the Photo home learned of the device that asks to join.
struct JoiningDevice {
  DeviceId device{};
  std::array<std::uint8_t, 32> box_key{};
  std::uint64_t kind = 0;  // 1 phone, 2 computer
  std::uint64_t platform = 0;
  std::string device_name;  // as sent, not cleaned: the page escapes it
  std::optional<std::string> model;
  std::optional<std::string> make;
  std::optional<std::string> owner;
  std::string suggested_folder;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> proposed_role;
  bool no_big_files = false;
  std::optional<bool> clock_ok;

  bool is_computer() const { return kind == 2; }
  bool operator==(const JoiningDevice&) const = default;
};

// The user's answer, sent once to the waiting conversation.
struct Decision {
  struct Welcome {
    std::unique_ptr<msg::PairWelcome> welcome;
  };
  struct Abort {
    AbortReason reason = AbortReason::cancelled;
  };
  std::variant<Welcome, Abort> what;
};

using DecisionTx = qor_async::oneshot::Sender<Decision>;
using DecisionRx = qor_async::oneshot::Receiver<Decision>;

struct HomeSession {
  std::uint64_t id = 0;
  qor_crypto::pairing::PairingSecret secret;
  qor_crypto::pairing::SessionId session_id;
  MonoTime expires_at;
  std::uint64_t expires_ms = 0;
  bool is_move = false;
  SessionState state = SessionState::open;
  std::uint64_t attempt = 0;
  std::optional<qor_crypto::pairing::PairingCode> code;
  std::optional<JoiningDevice> device;
  std::optional<DecisionTx> decider;
  std::optional<AbortReason> reason;
  std::optional<DeviceId> added;
};

// The published snapshot of the session.
struct PairingStatus {
  std::optional<JoiningDevice> device;
  std::optional<AbortReason> reason;
  std::uint64_t id = 0;
  std::uint64_t expires_ms = 0;
  std::optional<qor_crypto::pairing::PairingCode> code;
  std::optional<DeviceId> added;
  bool is_move = false;
  SessionState state = SessionState::open;

  bool operator==(const PairingStatus&) const = default;
};

using StatusRx = qor_async::watch::Receiver<std::optional<PairingStatus>>;

class Pairings {
 public:
  Pairings();
  Pairings(const Pairings&) = delete;
  Pairings& operator=(const Pairings&) = delete;

  // The registry's one mutex; there is nothing to poison, so an earlier
  // holder's failure leaves the registry as it left it.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }

  // ---- with the lock held ----

  // An Open session past its end becomes Expired (reason expired), published.
  void expire(MonoTime now);
  // The session, when it runs that attempt.
  HomeSession* attempt(std::uint64_t n);
  // A live session of that attempt goes back to Open (Expired once past its
  // end), losing its code, device and decider; published.
  void back_to_open(std::uint64_t n, AbortReason reason, MonoTime now);
  // The session of that attempt, whatever its state, takes `state`; its
  // decider is dropped; published.
  void end(std::uint64_t n, SessionState state, AbortReason reason);
  // The watch channel takes the current snapshot.
  void publish();
  std::optional<PairingStatus> snapshot() const;

  std::optional<HomeSession> session;
  std::optional<MonoTime> last_start;
  const std::shared_ptr<limits::Evicting> handshakes = limits::Evicting::make(kPairHandshakes);
  qor_async::watch::Sender<std::optional<PairingStatus>> status_tx;
  std::uint64_t next_id = 1;
  std::uint64_t next_attempt = 1;

 private:
  mutable std::mutex mu_;
};

// What the pairing operations use of the node.
struct PairingCtx {
  Pairings& pairings;
  const shared::SharedRecord& record;
  const qor_clock::Clock& clock;
  const qor_crypto::device::DeviceKeys& keys;
  FamilyId family{};
  // The node's announced addresses, read when a welcome is built.
  std::function<std::vector<SocketAddr>()> announce;
  // Called by `confirm` between writing the entries and building the
  // welcome; a failure stands for one of the welcome's. Tests only.
  std::function<std::expected<void, std::string>()> after_append;

  DeviceId device() const { return keys.device_id(); }
};

// The Photo home's refusals.
class PairingError {
 public:
  enum class Kind : std::uint8_t {
    not_photo_home,
    no_session,
    wrong_state,
    person_required,
    unknown_person,
    bad_name,
    person_exists,
    not_a_phone_of_this_person,
    role_required,
    bad_role,
    move_needs_computer,
    clock_skewed,
    internal,
  };

  explicit PairingError(Kind k) : kind_(k) {}
  static PairingError wrong_state(SessionState s) {
    PairingError e(Kind::wrong_state);
    e.state_ = s;
    return e;
  }
  static PairingError internal(std::string text) {
    PairingError e(Kind::internal);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  // The variant's name: "NoSession", "WrongState", …
  std::string_view name() const;
  SessionState state() const { return state_; }
  const std::string& text() const { return text_; }
  // "the pairing session is running", "pairing: NoSession", "pairing: {text}".
  std::string message() const;

  bool operator==(const PairingError&) const = default;

 private:
  Kind kind_;
  SessionState state_ = SessionState::open;
  std::string text_;
};

// The joining side's failures.
class JoinError {
 public:
  enum class Kind : std::uint8_t {
    not_answered,
    not_answered_on_network,
    ended,
    welcome_refused,
    broke_after_code,
    failed,
  };

  static JoinError not_answered(std::string t) {
    return JoinError(Kind::not_answered, std::move(t));
  }
  static JoinError not_answered_on_network(std::string t) {
    return JoinError(Kind::not_answered_on_network, std::move(t));
  }
  static JoinError ended(AbortReason r) {
    JoinError e(Kind::ended, {});
    e.reason_ = r;
    return e;
  }
  static JoinError welcome_refused(std::string t) {
    return JoinError(Kind::welcome_refused, std::move(t));
  }
  static JoinError broke_after_code() { return JoinError(Kind::broke_after_code, {}); }
  static JoinError failed(std::string t) { return JoinError(Kind::failed, std::move(t)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  AbortReason reason() const { return reason_; }
  std::string message() const;

  bool operator==(const JoinError&) const = default;

 private:
  JoinError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  AbortReason reason_ = AbortReason::cancelled;
};

// A code opened by `open`, for the QR code.
struct PairingOffer {
  std::vector<SocketAddr> addrs;
  qor_crypto::SecretText secret_text;  // wiped when dropped
  std::uint64_t id = 0;
  std::uint64_t expires_ms = 0;
  FamilyId family{};
  DeviceId device{};

  // Fails with bad_secret when the text does not parse.
  std::expected<qor_crypto::qr::PairingLink, qor_crypto::qr::QrError> link() const;
  // "qor://pair?…"
  std::expected<qor_crypto::SecretText, qor_crypto::qr::QrError> link_text() const;
};

// The person a new phone belongs to.
struct PersonChoice {
  struct Existing {
    PersonId person{};
  };
  struct New {
    std::string name;
    std::optional<std::string> folder;
  };
  struct Family {};
  std::variant<Existing, New, Family> what;
};

// The user's choices for `confirm`.
struct PairDecision {
  std::optional<std::string> device_folder;
  std::optional<PersonChoice> person;
  std::optional<DeviceId> continues;
  std::optional<Role> role;
};

struct PairConfirmed {
  std::vector<Entry> entries;
  std::optional<std::string> device_folder;
  DeviceId device{};
  std::optional<PersonId> person;
  std::optional<DeviceId> removed;
};

// ---- the engine's operations, through the node ----

// Opens a new code, replacing any session (without a publish of the old
// one; its waiting conversation sees its decision channel closed).
std::expected<PairingOffer, PairingError> open(const PairingCtx& ctx, std::vector<SocketAddr> addrs,
                                               bool is_move);
// Wakes at the next publish.
StatusRx watch(const PairingCtx& ctx);
// The snapshot; an Open code past its end is made Expired first.
std::optional<PairingStatus> status(const PairingCtx& ctx);
std::expected<PairConfirmed, PairingError> confirm(const PairingCtx& ctx, std::uint64_t id,
                                                   PairDecision decision);
std::expected<void, PairingError> reject(const PairingCtx& ctx, std::uint64_t id);
std::expected<void, PairingError> cancel(const PairingCtx& ctx, std::uint64_t id);

// ---- the conversation's steps ----

// What one read from the joining device gave while the code was shown.
struct PhoneRead {
  static PhoneRead message(msg::PairMsg m) { return PhoneRead{std::move(m), false}; }
  // The connection broke or the read timed out.
  static PhoneRead failed() { return PhoneRead{std::nullopt, true}; }
  // A frame that is no pairing message.
  static PhoneRead undecodable() { return PhoneRead{std::nullopt, false}; }

  std::optional<msg::PairMsg> msg;
  bool read_failed = false;
};

enum class PhoneAnswer : std::uint8_t {
  keep_waiting,
  ended,
  // The user already answered: stop reading the device, wait for the answer.
  read_failed_after_answer,
  // Abort with bad_message.
  unexpected,
};

PhoneAnswer phone_message(const PairingCtx& ctx, std::uint64_t attempt, const PhoneRead& read);

// A name from the other device: cleaned, its first 64 characters, trimmed
// at the end; none when nothing is left.
std::optional<std::string> wire_name(std::optional<std::string_view> name);

}  // namespace qor_net::pairing
