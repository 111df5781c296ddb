#pragma once
// A record folder in a temporary folder, opened through a file layer whose
// steps a test can make fail, with two authors' test keys.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "../support/faulty_disk.hpp"
#include "../support/signed_entries.hpp"
#include "../support/temp_dir.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/record/family/store/dir.hpp"

namespace qor_record::testing {

class DirFixture : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string folder = (tmp.path() / "log").string();
  qor_clock::ManualClock clock;
  std::shared_ptr<FaultyDisk> disk = std::make_shared<FaultyDisk>();
  TestSigner alice{1};  // this device
  TestSigner bob{2};
  ids::FamilyId family = test_family();

  store::OpenedDir open() {
    disk->disarm();
    auto r = store::DirStorage::open(folder, family, alice.id(), clock, disk->fs());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) throw std::runtime_error("open failed");
    return std::move(*r);
  }

  std::filesystem::path path(const std::string& rel) const {
    return std::filesystem::path(folder) / rel;
  }
  std::string log_name(const TestSigner& s) const { return s.id().text() + ".log"; }

  std::vector<std::uint8_t> read(const std::string& rel) const {
    // One read of the whole file: a byte at a time through a stream buffer
    // costs more than the receives when a test digests a folder each step.
    std::ifstream in(path(rel), std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
  }
  void write(const std::string& rel, std::span<const std::uint8_t> bytes) const {
    std::filesystem::create_directories(path(rel).parent_path());
    std::ofstream out(path(rel), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  void write_text(const std::string& rel, std::string_view text) const {
    write(rel, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // An author log file of these entries, as the storage writes it.
  std::vector<std::uint8_t> log_file(const TestSigner& s,
                                     std::span<const entry::Entry> entries) const {
    logfile::LogHeader h;
    h.family = family;
    h.author = s.id();
    return logfile::encode_file(h, entries);
  }

  static std::vector<ids::Hash32> hashes(std::span<const entry::Entry> entries) {
    std::vector<ids::Hash32> out;
    for (const auto& e : entries) out.push_back(e.hash());
    return out;
  }
};

}  // namespace qor_record::testing
