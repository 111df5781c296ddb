#pragma once
// The failures of the single-copy check: an errno from the system, or a run
// folder that is not this user's own closed folder.

#include <string>
#include <string_view>
#include <system_error>

namespace qor_desktop::instance {

class InstanceError {
 public:
  enum class Kind { io, not_closed, no_place };

  InstanceError(Kind kind, std::error_code ec, std::string text)
      : kind_(kind), ec_(ec), text_(std::move(text)) {}
  // `what` names the step; the system's text follows it.
  static InstanceError io(int err, std::string_view what);

  Kind kind() const { return kind_; }
  std::error_code error() const { return ec_; }
  std::string_view code() const;
  std::string_view message() const { return text_; }

 private:
  Kind kind_;
  std::error_code ec_;
  std::string text_;
};

}  // namespace qor_desktop::instance
