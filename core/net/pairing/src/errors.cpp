/*
 * Turns session states and pairing and join failures into text for the wire, logs and people.
 * PairingError::message() builds on state_wire_name() and name(), so changing a name there changes
 * the sentence too. The functions read only their argument or the error's own fields, so they need
 * no lock.
 */
#include <string>

#include "qor/net/pairing/registry.hpp"

namespace qor_net::pairing {

std::string_view state_wire_name(SessionState s) {
  switch (s) {
    case SessionState::open: return "open";
    case SessionState::running: return "running";
    case SessionState::waiting_for_user: return "waiting_for_user";
    case SessionState::done: return "done";
    case SessionState::expired: return "expired";
    case SessionState::burned: return "burned";
    case SessionState::cancelled: return "cancelled";
  }
  return "open";
}

// The states in which a session can still lead to a member; done, expired, burned and cancelled
// are final here.
bool is_live(SessionState s) {
  return s == SessionState::open || s == SessionState::running ||
         s == SessionState::waiting_for_user;
}

std::string_view PairingError::name() const {
  switch (kind_) {
    case Kind::not_photo_home: return "NotPhotoHome";
    case Kind::no_session: return "NoSession";
    case Kind::wrong_state: return "WrongState";
    case Kind::person_required: return "PersonRequired";
    case Kind::unknown_person: return "UnknownPerson";
    case Kind::bad_name: return "BadName";
    case Kind::person_exists: return "PersonExists";
    case Kind::not_a_phone_of_this_person: return "NotAPhoneOfThisPerson";
    case Kind::role_required: return "RoleRequired";
    case Kind::bad_role: return "BadRole";
    case Kind::move_needs_computer: return "MoveNeedsComputer";
    case Kind::clock_skewed: return "ClockSkewed";
    case Kind::internal: return "Internal";
  }
  return "Internal";
}

// Only wrong_state reads state_ and only internal reads text_. A burned session gives "the pairing
// session is burned"; bad_name gives "pairing: BadName".
std::string PairingError::message() const {
  if (kind_ == Kind::wrong_state) {
    return "the pairing session is " + std::string(state_wire_name(state_));
  }
  if (kind_ == Kind::internal) return "pairing: " + text_;
  return "pairing: " + std::string(name());
}

// ended speaks through reason_, broke_after_code has a fixed sentence, and the other kinds append
// text_.
std::string JoinError::message() const {
  switch (kind_) {
    case Kind::not_answered: return "the computer did not answer: " + text_;
    case Kind::not_answered_on_network:
      return "the computer is on this network but did not answer: " + text_;
    case Kind::ended: return "pairing ended: " + reason_.text();
    case Kind::welcome_refused: return "the computer's answer did not pass the checks: " + text_;
    case Kind::broke_after_code: return "the connection broke after the code";
    case Kind::failed: return "join: " + text_;
  }
  return "join: " + text_;
}

}  // namespace qor_net::pairing
