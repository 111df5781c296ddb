// Comparison keys of paths and the cloud and system folder tests.
#include <gtest/gtest.h>

#include <map>

#include "qor/api/routes_setup/path_key.hpp"

namespace qor_api::routes_setup {
namespace {

using Env = std::function<std::optional<std::string>(const char*)>;

// The map is moved into the returned function, so the lookup owns its values and works after the
// caller's braces are gone. A name outside the map gives nullopt, so nothing is read from the real
// environment.
Env env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PathKey, LowerCasedWithBackslashesAndOneAtTheEnd) {
  // The closing backslash is not doubled, so the empty path and the root share one key.
  EXPECT_EQ(key(""), "\\");
  EXPECT_EQ(key("/"), "\\");
  EXPECT_EQ(key("/Users/Me/Photos"), "\\users\\me\\photos\\");
  EXPECT_EQ(key("C:\\Users\\Me\\"), "c:\\users\\me\\");
  // Full Unicode lower-casing: the capital I with dot above becomes two
  // characters, a final capital sigma the final form.
  EXPECT_EQ(key("/\xC4\xB0STANBUL"), "\\i\xCC\x87stanbul\\");
  EXPECT_EQ(key("/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\\\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82\\");
  // Bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(key("/a\xff"), "\\a\xEF\xBF\xBD\\");
}

// The closing backslash keeps names whole: `\onedriveold\x\` does not start with `\onedrive\`,
// though it would start with `\onedrive`.
TEST(PathKey, InsideOnlyAtWholeFolderNames) {
  EXPECT_TRUE(inside("c:/users/me/onedrive", "C:\\Users\\Me\\OneDrive"));
  EXPECT_TRUE(inside("C:\\Users\\Me\\OneDrive\\x\\y", "C:\\Users\\Me\\OneDrive"));
  EXPECT_FALSE(inside("C:\\Users\\Me\\OneDrive2\\x", "C:\\Users\\Me\\OneDrive"));
  EXPECT_FALSE(inside("\\OneDriveOld\\x", "\\OneDrive"));
  // The root's key is a lone backslash, which begins the key of every path that starts with a
  // slash.
  EXPECT_TRUE(inside("/anything", "/"));
}

TEST(PathKey, CloudSyncedFolders) {
  const Env none = env_of({});
  struct Case {
    const char* path;
    bool synced;
  } cases[] = {
      {"/home/me/Dropbox/Photos", true},   {"C:\\Users\\Me\\iCloudDrive\\Photos", true},
      {"/home/me/DROPBOX", true},          {"/home/me/MyDropbox/Photos", false},
      {"/home/me/Dropbox2/Photos", false}, {"/home/me/Pictures", false},
  };
  // A folder's whole name must match, in either case: DROPBOX counts, while MyDropbox and Dropbox2
  // do not.
  for (const auto& c : cases) EXPECT_EQ(cloud_synced(c.path, none), c.synced) << c.path;

  const Env onedrive = env_of({{"OneDriveCommercial", "C:\\Users\\Me\\OneDrive"}});
  EXPECT_TRUE(cloud_synced("c:/users/me/onedrive", onedrive));
  EXPECT_TRUE(cloud_synced("C:\\Users\\Me\\OneDrive\\Family", onedrive));
  EXPECT_FALSE(cloud_synced("C:\\Users\\Me\\OneDrive2\\x", onedrive));
  // An empty lookup function is accepted too and simply adds no folders.
  EXPECT_FALSE(cloud_synced("C:\\Users\\Me\\OneDrive2\\x", nullptr));
}

TEST(PathKey, SystemFoldersFromTheEnvironment) {
  // ProgramFiles is left unset on purpose, so `C:\Program Files\Photos` must come out as an
  // ordinary folder.
  const Env env =
      env_of({{"SystemRoot", "C:\\Windows"}, {"ProgramFiles(x86)", "C:\\Program Files (x86)"}});
  EXPECT_TRUE(inside_system_folder("c:/windows/system32", env));
  EXPECT_TRUE(inside_system_folder("C:\\Program Files (x86)\\Photos", env));
  EXPECT_FALSE(inside_system_folder("C:\\Program Files\\Photos", env));
  EXPECT_FALSE(inside_system_folder("/usr/share", env_of({})));
}

}  // namespace
}  // namespace qor_api::routes_setup
