#pragma once
// The steps that make a rename or a new folder survive a power cut: the
// folder that holds the changed name is flushed after the change.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "qor/files/system_error.hpp"

namespace qor_files {

// The whole path text with ".tmp" appended, in the same folder.
std::filesystem::path tmp_sibling(const std::filesystem::path& path);

// Flushes a folder after a step that changed one of its names. It never
// fails: the step has happened either way, so a failed flush is only
// reported.
void flush_dir_after(const std::filesystem::path& folder, std::string_view step);

// Where a failed folder flush is reported. The file layer sits below the
// program's log, so the log installs its reporter when its sink is set up
// (qor_applog::install_default_sink); until then, like a log line without a
// sink, the report goes nowhere.
using FlushFailureReporter = void (*)(std::string_view step, std::error_code failure);
void set_flush_failure_reporter(FlushFailureReporter reporter);

}  // namespace qor_files
