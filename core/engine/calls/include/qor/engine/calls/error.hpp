#pragma once
// The error of the engine's start. Its one case: the local interface could
// not be opened.

#include <string>
#include <string_view>

#include "qor/api/interface/interface.hpp"

namespace qor_engine {

class EngineError {
 public:
  explicit EngineError(qor_api::interface::OpenError open)
      : open_(std::move(open)), message_("engine start: " + open_.message()) {}

  std::string_view code() const { return "local_interface_not_opened"; }
  // "engine start: " and the interface's own text.
  std::string_view message() const { return message_; }
  const qor_api::interface::OpenError& open_error() const { return open_; }

 private:
  qor_api::interface::OpenError open_;
  std::string message_;
};

}  // namespace qor_engine
