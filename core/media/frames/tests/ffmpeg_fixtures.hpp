#pragma once
// Test videos made by the ffmpeg command-line tool, an encoder independent
// of the code under test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qor/testkit/command.hpp"

namespace qor_media::frames::test {

inline bool have_ffmpeg() { return qor_testkit::have_tool("/usr/bin/ffmpeg"); }

#define QOR_NEED_FFMPEG()                                                                     \
  do {                                                                                        \
    if (!::qor_media::frames::test::have_ffmpeg()) GTEST_SKIP() << "run scripts/setup first"; \
  } while (0)

// Runs ffmpeg with `args` (built from fixed words and temporary paths) and
// fails the test when it fails.
inline void ffmpeg(const std::string& args) {
  const auto r =
      qor_testkit::run_command("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -y " + args);
  ASSERT_EQ(r.status, 0) << args << "\n" << r.err;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace qor_media::frames::test
