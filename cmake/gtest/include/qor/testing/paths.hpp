#pragma once
// The paths a test program needs at run time: a data file or script of the
// checkout, a program of the build tree. The configure writes them, by
// name, to qor-test-paths.txt at the top of the build tree (see
// qor_test_paths in cmake/qor.cmake) instead of compiling them into the
// tests, so that a test's object is the same in every clone of the project
// and the compiler cache serves the next clone's build.

#include <string>
#include <string_view>

namespace qor_testing {

// The path written under `name`. The file is found beside the running
// program or in a folder above it; a program run from outside a build tree,
// or a name the configure never wrote, ends the program with a message
// naming what is missing, since no test can run without its files.
const std::string& path(std::string_view name);

// The checkout's top folder.
inline const std::string& source_dir() { return path("QOR_SOURCE_DIR"); }

}  // namespace qor_testing
