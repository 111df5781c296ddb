// Independent readers of the record and pairing messages: python3-cbor2
// re-encodes every written map canonically to the same bytes, and the
// summary digest is checked against b3sum over an array cbor2 wrote.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "qor/net/frame/frame.hpp"
#include "qor/net/frame/memory_stream.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/hex.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "wire_samples.hpp"

namespace qor_net::msg {
namespace {

using qor_testkit::run_command;
using qor_testkit::to_hex;

const std::string kData = std::string(qor_testing::source_dir() + "/core/net/msg/data");

// Debian's interpreter, which python3-cbor2 is installed for.
const std::string kPython = "/usr/bin/python3";

// The 64 hex digits b3sum prints for a file.
std::string b3sum_of(const std::string& path) {
  auto r = run_command("b3sum --no-names '" + path + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

TEST(RecordCbor2, CborTwoReadsEveryWrittenMapBackCanonically) {
  qor_testkit::TempDir dir("qor-net-msg-cbor2");
  std::vector<Map> maps;
  for (const RecordMsg& m : testing::sample_record_messages()) maps.push_back(m.to_map());
  for (const PairMsg& m : testing::sample_pair_messages()) maps.push_back(m.to_map());
  for (std::size_t i = 0; i < maps.size(); ++i) {
    frame::MemoryWriter w;
    ASSERT_TRUE(frame::run_here(frame::write_frame(w, maps[i])));
    std::ofstream out(dir.path() / ("m" + std::to_string(100 + i) + ".frame"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(w.bytes().data()),
              static_cast<std::streamsize>(w.bytes().size()));
  }
  auto r = run_command(kPython + " '" + kData + "/cbor2_check.py' check '" + dir.str() + "'");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(RecordCbor2, EmptySummaryDigestIsB3sumOfAnEmptyArray) {
  auto r = run_command("printf '\\200' | b3sum --no-names");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 64), to_hex(summary_digest({})));
  EXPECT_EQ(r.out.substr(0, 64), to_hex(Summary::make({}, 1).digest));
}

TEST(RecordCbor2, TwoLineSummaryDigestIsB3sumOfTheArrayCborTwoWrites) {
  qor_testkit::TempDir dir("qor-net-msg-cbor2");
  const std::vector<SummaryLog> lines = {testing::line(0xf2, 5, 0xaa),
                                         testing::line(0x01, 1ull << 40, 0xbb)};
  std::string args;
  for (const SummaryLog& l : lines) {
    args += " " + to_hex(l.log.bytes) + ":" + std::to_string(l.count) + ":" + to_hex(l.head.bytes);
  }
  const std::string path = (dir.path() / "logs.cbor").string();
  auto r = run_command(kPython + " '" + kData + "/summary_array.py' '" + path + "'" + args);
  ASSERT_EQ(r.status, 0) << r.err;

  const Summary s = Summary::make(lines, Summary::kind_all_logs);
  const Map m = s.to_map();
  EXPECT_EQ(to_hex(*m.get_u(2)->as_bytes()), b3sum_of(path));
  const std::string theirs = qor_testkit::read_file(path);
  EXPECT_EQ(m.get_u(1)->encode(), Bytes(theirs.begin(), theirs.end()));
}

// The fuzz seeds were written by cbor2 (the Summary's digest by b3sum):
// each is read as the message its name says, and written back to the
// same bytes.
TEST(RecordCbor2, SeedsCborTwoWroteAreReadAndWrittenBackUnchanged) {
  namespace fs = std::filesystem;
  int seen = 0;
  for (const std::string kind : {"record_msg", "pair_msg"}) {
    for (const auto& entry : fs::directory_iterator(kData + "/../fuzz/seeds/" + kind)) {
      const std::string text = qor_testkit::read_file(entry.path());
      const Bytes body(text.begin(), text.end());
      auto map = frame::decode_body(body);
      ASSERT_TRUE(map) << entry.path();
      Map again;
      if (kind == "record_msg") {
        auto msg = RecordMsg::decode(*map);
        ASSERT_TRUE(msg) << msg.error() << " in " << entry.path();
        again = msg->to_map();
        if (const auto* s = std::get_if<Summary>(&msg->msg)) {
          EXPECT_EQ(s->digest, summary_digest(s->logs));
        }
      } else {
        auto msg = PairMsg::decode(*map);
        ASSERT_TRUE(msg) << msg.error() << " in " << entry.path();
        // The seed's key 40 is ignored and not written back.
        again = msg->to_map().with_opt(40, std::optional<std::uint64_t>(map->get_uint(40)));
      }
      EXPECT_EQ(qor_cbor::Value(again).encode(), body) << entry.path();
      ++seen;
    }
  }
  EXPECT_EQ(seen, 15);
}

}  // namespace
}  // namespace qor_net::msg
