/*
 * Finds the path list by walking up from the running executable's folder and serves its entries by
 * name. The nearest folder holding the list wins, and the list is read once, on the first request.
 * Every failure ends the program through give_up, so callers never see an error value.
 */
#include "qor/testing/paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace qor_testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "qor-test-paths.txt";

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "test paths: %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

std::map<std::string, std::string, std::less<>> read_paths() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) give_up("cannot tell where this program is: " + ec.message());
  for (fs::path dir = self.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const fs::path file = dir / kFileName;
    if (fs::exists(file, ec)) {
      std::ifstream in(file);
      std::map<std::string, std::string, std::less<>> out;
      for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The first line of a name holds: a path written twice is the same.
        out.emplace(line.substr(0, eq), line.substr(eq + 1));
      }
      if (in.bad()) give_up("cannot read " + file.string());
      return out;
    }
    // The root is its own parent, so without this stop the walk would never reach an empty path.
    if (dir == dir.root_path()) break;
  }
  give_up(std::string("no ") + kFileName + " in a folder above " + self.string() +
          ": run the tests from their build tree");
}

}  // namespace

const std::string& path(std::string_view name) {
  // Initialised once even when threads race for it, and never changed after, so the references
  // handed out stay valid until the program exits.
  static const auto paths = read_paths();
  auto it = paths.find(name);
  if (it == paths.end())
    give_up(std::string("the build tree's ") + kFileName + " names no " + std::string(name));
  return it->second;
}

}  // namespace qor_testing
