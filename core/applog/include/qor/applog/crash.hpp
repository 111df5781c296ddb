#pragma once
// Tells a start that the previous run did not end by an orderly quit: a
// marker file exists exactly while a run is under way.

#include <filesystem>

namespace qor_applog::crash {

inline constexpr const char* kMarkerName = "running.marker";

// At the engine's start, after the log was started. True when the marker
// was already there (the last run ended without `end_run`); then the notice
// is raised and a warning is logged.
bool begin_run(const std::filesystem::path& logs_folder);
// At an orderly quit. Ignores every failure.
void end_run(const std::filesystem::path& logs_folder);
// Takes the notice: true at most once after a start that found the marker.
bool take_notice();

}  // namespace qor_applog::crash
