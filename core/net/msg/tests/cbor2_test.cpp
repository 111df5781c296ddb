// An independent implementation reads what we write, and writes what we
// must refuse: python3-cbor2 decodes every written message and re-encodes
// it canonically to the same bytes; maps it encodes non-canonically are
// refused by the frame reader with the matching CBOR fault.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "qor/net/frame/frame.hpp"
#include "qor/net/frame/memory_stream.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "samples.hpp"

namespace qor_net::msg {
namespace {

const std::string kScript =
    std::string(qor_testing::source_dir() + "/core/net/msg/data") + "/cbor2_check.py";

// Debian's interpreter, which python3-cbor2 is installed for (a python3
// earlier on PATH may not have it).
int python(const std::string& mode, const qor_testkit::TempDir& dir) {
  const std::string cmd = "/usr/bin/python3 '" + kScript + "' " + mode + " '" + dir.str() + "'";
  return std::system(cmd.c_str());
}

TEST(Cbor2, ReadsEveryWrittenMessageBackCanonically) {
  qor_testkit::TempDir dir("qor-net-cbor2");
  std::vector<Map> maps;
  for (const Common& c : testing::sample_messages()) maps.push_back(c.to_map());
  // Beyond the messages: nesting, negative numbers, text keys in nested
  // maps, and the largest frame.
  maps.push_back(
      Map{}.with(0, 17).with(3, Map{}.with(-1, 1).with("b", 2).with("aa", 3).with(Bytes{1}, 4)));
  maps.push_back(Map{}
                     .with(0, 1)
                     .with(24, std::uint64_t{1} << 32)
                     .with(300, ~0ull)
                     .with(65536, Bytes(256, 7)));
  maps.push_back(Map{}.with(0, 1).with(1, Bytes(frame::max_frame - 9, 0x42)));
  for (std::size_t i = 0; i < maps.size(); ++i) {
    frame::MemoryWriter w;
    ASSERT_TRUE(frame::run_here(frame::write_frame(w, maps[i])));
    std::ofstream out(dir.path() / ("m" + std::to_string(100 + i) + ".frame"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(w.bytes().data()),
              static_cast<std::streamsize>(w.bytes().size()));
  }
  EXPECT_EQ(python("check", dir), 0);
}

TEST(Cbor2, NonCanonicalMapsAreRefusedWithTheirCborFault) {
  qor_testkit::TempDir dir("qor-net-cbor2");
  ASSERT_EQ(python("make", dir), 0);
  std::istringstream manifest(qor_testkit::read_file(dir.path() / "manifest"));
  std::string name, fault;
  int cases = 0;
  while (manifest >> name >> fault) {
    ++cases;
    const std::string text = qor_testkit::read_file(dir.path() / name);
    const Bytes wire(text.begin(), text.end());
    frame::MemoryReader r(wire);
    auto got = frame::run_here(frame::read_frame(r, frame::max_frame));
    ASSERT_FALSE(got) << name;
    if (fault == "not_map") {
      EXPECT_EQ(got.error(), frame::FrameError::not_map()) << name;
    } else {
      ASSERT_TRUE(got.error().cbor_error().has_value()) << name << ": " << got.error();
      EXPECT_EQ(got.error().cbor_error()->code(), fault) << name;
    }
    EXPECT_EQ(got.error().error_code(), codes::ErrorCode::malformed);
  }
  EXPECT_EQ(cases, 12);
}

}  // namespace
}  // namespace qor_net::msg
