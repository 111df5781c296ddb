// The kernel's folder events (inotify, through qor_file_events) as the
// watcher's facility, and the facility's failures as system error codes.

#include "system_events.hpp"

#include <string>

namespace qor_library::watch {

namespace {

class FolderEventsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "folder events"; }
  std::string message(int value) const override {
    if (value < 1) return "no error";
    return std::string(
        qor_file_events::to_string(static_cast<qor_file_events::ErrorKind>(value - 1)));
  }
};

class SystemFolderEvents final : public FolderEvents {
 public:
  explicit SystemFolderEvents(qor_file_events::Watcher w) : w_(std::move(w)) {}
  std::expected<void, qor_file_events::Error> watch(std::string_view path,
                                                    qor_file_events::Mode mode) override {
    return w_.watch(path, mode);
  }

 private:
  qor_file_events::Watcher w_;
};

}  // namespace

std::error_code folder_events_error(qor_file_events::ErrorKind kind) {
  static const FolderEventsCategory category;
  // Zero means success to an error code: the kinds count from one.
  return {static_cast<int>(kind) + 1, category};
}

FolderEventsFactory system_folder_events() {
  return [](qor_file_events::Handler handler, qor_clock::SharedClock clock)
             -> std::expected<std::unique_ptr<FolderEvents>, qor_file_events::Error> {
    auto w = qor_file_events::Watcher::create(std::move(handler), {.clock = std::move(clock)});
    if (!w) return std::unexpected(std::move(w.error()));
    return std::make_unique<SystemFolderEvents>(std::move(*w));
  };
}

}  // namespace qor_library::watch
