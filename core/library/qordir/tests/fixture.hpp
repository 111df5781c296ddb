#pragma once
// What the hidden-folder tests share: a library folder in a fresh temporary
// folder, a writer on a manual clock, sample documents and the independent
// re-encoding of a JSON file by Python.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qordir_test {

namespace fs = std::filesystem;

inline qor_record::ids::DeviceId device(std::uint8_t fill) {
  qor_record::ids::DeviceId d;
  d.bytes.fill(fill);
  return d;
}

inline qor_library::qordir::FamilyJson sample_family(const qor_record::ids::DeviceId& owner) {
  qor_library::qordir::FamilyJson f;
  f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
  f.genesis = "9f2c";
  f.root_key = "rk-1";
  f.family_name = "Ørsted · 家族";
  f.device = owner.text();
  f.role = "photo_home";
  f.folder_instance = "0123456789abcdef0fedcba987654321";
  f.created_ms = 1'780'000'000'000;
  f.key_ref = {{"store", "keyring"}, {"item", "device-root-v1"}, {"slot", 3}};
  f.fs = "ext4";
  f.album_folders = "none";
  f.app_version = "0.1.0";
  f.written_ms = 1'780'000'000'500;
  return f;
}

class QordirTest : public ::testing::Test {
 protected:
  qor_testkit::TempDir dir{"qor-qordir"};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  qor_files::SafeFs sfs = qor_files::SafeFs::make(clock);
  fs::path library = dir.path() / "Photos";
  qor_library::qordir::QorPaths paths{library};

  void SetUp() override { fs::create_directories(paths.root); }
};

// Runs a shell command; its exit status (-1 when it did not exit).
inline int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Python's own re-encoding of each file: json.load, then json.dumps with
// two-space indentation and text kept as it is, and a final line feed.
// One interpreter serves every file. Debian's own interpreter is preferred
// to whatever wrapper comes first on the PATH.
inline std::vector<std::string> python_reencoded(const std::vector<fs::path>& files,
                                                 bool sort_keys) {
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string script =
      "import json, sys\n"
      "sort = sys.argv[1] == '1'\n"
      "for path in sys.argv[2:]:\n"
      "    with open(path, encoding='utf-8') as f:\n"
      "        v = json.load(f)\n"
      "    s = json.dumps(v, indent=2, ensure_ascii=False, sort_keys=sort) + '\\n'\n"
      "    open(path + '.py-out', 'wb').write(s.encode('utf-8'))\n";
  const fs::path script_file = fs::path(files.at(0)).concat(".py");
  qor_testkit::write_file(script_file, script);
  std::string command = python + " '" + script_file.string() + "' " + (sort_keys ? "1" : "0");
  for (const auto& f : files) command += " '" + f.string() + "'";
  const int rc = run(command);
  std::vector<std::string> out;
  for (const auto& f : files) {
    const fs::path result = fs::path(f).concat(".py-out");
    out.push_back(rc == 0 ? qor_testkit::read_file(result) : std::string("python3 failed"));
    fs::remove(result);
  }
  fs::remove(script_file);
  return out;
}

}  // namespace qordir_test
