// First start's operations: the step, the folder check's answer with its
// reserve and the family already in a folder, and the reconnect code.
#include <gtest/gtest.h>

#include <fstream>

#include "qor/library/qordir/family_json.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "scripted_host.hpp"
#include "volume_fixture.hpp"

namespace qor_api::routes_setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using setup_test::FixedSpace;
using setup_test::ScriptedHost;
using setup_test::ScriptedNode;

// 1,073,741,824 bytes, in 64 bits so that 10 * GiB does not overflow.
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// A probe with nothing of the test machine in it: sizes as given, an ext4 volume and no
// environment variables. Total and free of 0 stand for sizes not known, which are not refused.
Probe probe_with(std::uint64_t total, std::uint64_t free) {
  Probe p;
  p.space = std::make_shared<FixedSpace>(qor_library::diskguard::Space{total, free});
  p.volume = [](const fs::path&) { return qor_library::volume::VolumeInfo{"ext4", false, false}; };
  p.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return p;
}

void write_family_json(const fs::path& folder, const std::string& text) {
  fs::create_directories(folder / ".qor");
  // Replaces what an earlier call wrote. The stream is a temporary, so the file is closed and
  // complete before anything reads it.
  std::ofstream(folder / ".qor" / "family.json") << text;
}

std::string family_json_text() {
  // Written through the library's own type, so the text has the form that its reader expects.
  qor_library::qordir::FamilyJson doc;
  doc.family = "fabcdefghijklmnopqrstuvwxyz";
  doc.family_name = "The Okafors";
  doc.role = "photo_home";
  doc.fs = "ext4";
  nlohmann::ordered_json j;
  to_json(j, doc);
  return j.dump();
}

TEST(FirstStart, StepAndFinish) {
  ScriptedHost host;
  EXPECT_EQ(setup_get(host),
            (json{{"family_created", false}, {"recovery_key", "not_saved"}, {"step", "family"}}));
  // Setup cannot be finished before there is a family, and the refused call must leave the step
  // where it was.
  const auto refused = setup_finish(host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 412);
  EXPECT_EQ(refused.error().code(), "precondition_failed");
  EXPECT_EQ(refused.error().message(), "no family yet");
  EXPECT_EQ(host.step(), qor_state::Step::family);

  // With a node in place the family counts as created; no other flag is set for it.
  host.node = std::make_shared<ScriptedNode>();
  host.current = qor_state::Step::recovery_key;
  host.recovery = 1;
  EXPECT_EQ(setup_get(host),
            (json{{"family_created", true}, {"recovery_key", "later"}, {"step", "recovery_key"}}));
  // Finishing twice gives the same answer, so a repeated request does no harm.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(setup_finish(host), (json{{"step", "done"}}));
  EXPECT_EQ(setup_get(host).at("step"), "done");

  // No value and 0 both read as not_saved; 1 is the later seen above.
  EXPECT_EQ(recovery_key_name(std::nullopt), "not_saved");
  EXPECT_EQ(recovery_key_name(0), "not_saved");
  EXPECT_EQ(recovery_key_name(2), "saved");
  EXPECT_EQ(recovery_key_name(3), "lost");
}

TEST(FolderCheckAnswer, ReserveIsTheLargerOfTwoPercentAndTenGiB) {
  // Two percent of 1,000,000,000,000 is 20,000,000,000, more than 10 GiB (10,737,418,240). Of
  // 100,000,000,000 it is 2,000,000,000, so there the 10 GiB count.
  EXPECT_EQ(default_reserve(1'000'000'000'000), 20'000'000'000u);
  EXPECT_EQ(default_reserve(100'000'000'000), 10 * GiB);

  qor_testkit::TempDir dir("qor-setup");
  const std::string path = dir.str();
  struct Case {
    // The pairs sit on the border: free space equal to the reserve passes and one byte less is
    // refused. On 4 GiB the reserve of 10 GiB could never be met; there 1.5 GiB free passes and 1
    // GiB does not.
    std::uint64_t total, free;
    bool refused;
  } cases[] = {
      {1'000'000'000'000, 20'000'000'000, false},
      {1'000'000'000'000, 19'999'999'999, true},
      {100'000'000'000, 10 * GiB, false},
      {100'000'000'000, 10 * GiB - 1, true},
      {0, 0, false},  // a total the system did not give is never refused
      // A volume smaller than the reserve keeps what the guard keeps on it.
      {4 * GiB, GiB + GiB / 2, false},
      {4 * GiB, GiB, true},
  };
  for (const auto& c : cases) {
    const auto r = setup_folder_check(path, probe_with(c.total, c.free));
    // The result converts to false on a refusal, so !r is compared with what the case expects.
    EXPECT_EQ(!r, c.refused) << c.total << " " << c.free;
    if (!r) {
      EXPECT_EQ(r.error().status(), 507);
      EXPECT_EQ(r.error().code(), "disk_full");
      EXPECT_EQ(r.error().message(),
                "less free space on this drive than Quorrel always leaves free");
    }
  }
}

TEST(FolderCheckAnswer, BlankAndRelativePaths) {
  // Sizes of 0 are not refused for space, so the path is the sole thing judged here.
  const Probe p = probe_with(0, 0);
  for (const char* blank : {"", "   ", " \t\n "}) {
    const auto r = setup_folder_check(blank, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 422);
    EXPECT_EQ(r.error().message(), "path is required");
    EXPECT_EQ(*r.error().details(),
              (json{{"fields", {{{"field", "path"}, {"problem", "required"}}}}}));
  }
  // The tilde is not expanded, and a drive letter does not make a full path where paths start with
  // a slash, so all four count as relative.
  for (const char* relative : {"Photos", " ./Photos", "~/Photos", "C:\\Family Photos"}) {
    const auto r = setup_folder_check(relative, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 422);
    EXPECT_EQ(r.error().message(), "path must be a full path, like C:\\Family Photos");
    EXPECT_EQ(*r.error().details(),
              (json{{"fields", {{{"field", "path"}, {"problem", "not_absolute"}}}}}));
  }
}

TEST(FolderCheckAnswer, KeysAndTheTextAsSent) {
  qor_testkit::TempDir dir("qor-setup");
  // The blanks come back in path exactly as sent, yet the folder is judged without them: it does
  // not exist but could be written.
  const std::string sent = "  " + dir.str() + "/New Photos \t";
  const auto r = setup_folder_check(sent, probe_with(0, 0));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (json{{"path", sent},
                      {"exists", false},
                      {"writable", true},
                      {"free_bytes", 0},
                      {"file_system", "ext4"},
                      {"hard_links", true},
                      {"refused", nullptr},
                      {"warnings", json::array()},
                      {"existing_family", nullptr}}));
  // The temp dir itself is there, unlike the New Photos folder inside it.
  EXPECT_EQ(setup_folder_check(dir.str(), probe_with(0, 0))->at("exists"), true);
  // A NUL byte would have the system read the path cut short, as the
  // folder before it: it is refused, not judged.
  const auto nul = setup_folder_check(dir.str() + std::string("\0", 1), probe_with(0, 0));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().status(), 422);
  EXPECT_EQ(*nul.error().details(),
            (json{{"fields", {{{"field", "path"}, {"problem", "not_allowed_characters"}}}}}));
}

TEST(FolderCheckAnswer, TheFamilyAlreadyInTheFolder) {
  qor_testkit::TempDir dir("qor-setup");
  const fs::path lib = dir.path() / "Family Photos";
  write_family_json(lib, family_json_text());
  fs::create_directories(lib / ".qor" / "log");
  // Five files, of which three end in .log; the .txt and the .log.tmp are not counted, which gives
  // the 3 devices below.
  for (const char* name : {"a.log", "b.log", "c.log", "notes.txt", "d.log.tmp"})
    std::ofstream(lib / ".qor" / "log" / name);

  const auto r = setup_folder_check(lib.string(), probe_with(0, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("existing_family"), (json{{"devices", 3},
                                            {"family_id", "fabcdefghijklmnopqrstuvwxyz"},
                                            {"family_name", "The Okafors"}}));

  // A log "folder" that is a file cannot be listed: 0 devices.
  fs::remove_all(lib / ".qor" / "log");
  std::ofstream(lib / ".qor" / "log") << "x";
  // The family is still reported, as its family.json is good; just the count falls to 0.
  EXPECT_EQ(existing_family(lib).at("devices"), 0);

  // A family.json that is not JSON, has wrong types, is of a newer
  // version, or is a folder: no family.
  for (const std::string& bad : {std::string("not json"), std::string("{\"v\":1,\"family\":7}"),
                                 std::string("[1,2]"), std::string("{\"v\":2}"), std::string("")}) {
    write_family_json(lib, bad);
    EXPECT_TRUE(existing_family(lib).is_null()) << bad;
  }
  // Tests a missing file first, and frees the name for the folder made next.
  fs::remove(lib / ".qor" / "family.json");
  EXPECT_TRUE(existing_family(lib).is_null());
  fs::create_directory(lib / ".qor" / "family.json");
  EXPECT_TRUE(existing_family(lib).is_null());
}

// Turns the SVG into a PNG and has zbarimg read it. With --raw it prints the bare content and a
// line break, which the caller adds to the link it compares.
std::string decode_qr(const std::string& svg) {
  qor_testkit::TempDir dir("qor-setup");
  qor_testkit::write_file(dir.path() / "c.svg", svg);
  const auto png = (dir.path() / "c.png").string();
  qor_testkit::run_command("rsvg-convert -o '" + png + "' '" + (dir.path() / "c.svg").string() +
                           "'");
  return qor_testkit::run_command("zbarimg -q --raw '" + png + "'").out;
}

TEST(ReconnectCode, OnlyAPhotoHomeWithAnAddress) {
  ScriptedHost host;
  auto r = reconnect_code(host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 412);

  auto node = std::make_shared<ScriptedNode>();
  node->family.bytes.fill(0x11);
  node->device.bytes.fill(0x22);
  // The host shares this node, so the changes made to it below are seen by the next call without
  // setting it again.
  host.node = node;
  for (std::optional<std::uint8_t> role :
       {std::optional<std::uint8_t>(1), std::optional<std::uint8_t>(2),
        std::optional<std::uint8_t>()}) {
    // A node that is no Photo home is refused with 403 for its role, before its lack of addresses
    // comes up.
    r = reconnect_code(host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 403);
    EXPECT_EQ(r.error().code(), "role_not_allowed");
    EXPECT_EQ(r.error().message(), "only a Photo home shows the reconnect code");
    node->role = role;
  }

  // With the role right, the addresses are the next thing to fail: both are there, but neither may
  // go into a link.
  node->role = 0;
  // Loopback and link-local addresses cannot go into a link.
  node->addrs = {qor_crypto::qr::SocketAddress::v4({127, 0, 0, 1}, 47801),
                 qor_crypto::qr::SocketAddress::v4({169, 254, 1, 2}, 47801)};
  r = reconnect_code(host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 409);
  EXPECT_EQ(r.error().code(), "conflict");
  EXPECT_EQ(r.error().message(), "this computer has no address a phone could dial");
  EXPECT_EQ(*r.error().details(), (json{{"reason", "no_address"}}));

  // Added to the two unusable addresses, not put in their place, so the link must leave those out
  // and carry this one.
  node->addrs.push_back(qor_crypto::qr::SocketAddress::v4({192, 168, 1, 20}, 47801));
  r = reconnect_code(host);
  ASSERT_TRUE(r) << r.error().message();
  const std::string link = r->at("link");
  EXPECT_NE(link.find("192.168.1.20"), std::string::npos);
  EXPECT_EQ(link.find("127.0.0.1"), std::string::npos);
  const std::string svg = r->at("qr_svg");
  EXPECT_TRUE(svg.starts_with("<svg role=\"img\" aria-label=\"QR code\""));
  // Reading the picture back needs two outside programs. Without them this step is left out and
  // the checks on the link and the SVG's start still count.
  if (qor_testkit::have_tool("/usr/bin/zbarimg") &&
      qor_testkit::have_tool("/usr/bin/rsvg-convert")) {
    EXPECT_EQ(decode_qr(svg), link + "\n");
  }
}

}  // namespace
}  // namespace qor_api::routes_setup
