// Fuzzes opening the record folder over a hostile directory: author logs,
// lost branches, set-aside and membership singles, tags, ".tagsdone"
// marks, marks of appends under way, the note of lost own entries,
// leftover temporary files, odd names, folders where files belong and
// links between files, built fresh for every input. Whatever the folder
// held, the record opens over what was read, and opening the folder again
// afterwards must succeed and give back the chains the record holds.
//
// Input: up to 24 files, each [kind][device][seq][length: 2 bytes][bytes].

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "../tests/support/signed_entries.hpp"
#include "frames.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/store/dir.hpp"
#include "qor/record/formats/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_record;

struct Family {
  testing::TestSigner root{0x01};
  testing::TestSigner home{0x02};
  testing::TestSigner mirror{0x03};
  testing::TestSigner phone{0x05};
  qor_clock::ManualClock clock;
  record::RecordIdentity identity;
  // In memory where the system offers it: the waits for stable storage
  // only slow the search down.
  fs::path base =
      (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
      ("qor-fuzz-record-dir-" + std::to_string(::getpid()));

  Family() {
    auto g = record::make_genesis(root, "The Smiths", clock);
    if (!g) std::abort();
    identity = {false, g->family(), g->hash(), home.id()};
  }
  ids::DeviceId device(std::uint8_t pick) const {
    const testing::TestSigner* all[] = {&root, &home, &mirror, &phone};
    return all[pick % 4]->id();
  }
};

// A name of one path component from the input, never leaving the folder.
std::string plain_name(std::span<const std::uint8_t> bytes) {
  std::string name;
  for (std::uint8_t c : bytes.first(std::min<std::size_t>(bytes.size(), 40))) {
    if (c == 0) break;
    name += (c == '/') ? '_' : static_cast<char>(c);
  }
  if (name.empty() || name == "." || name == "..") name = "x";
  return name;
}

void write(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void build(const Family& f, const fs::path& dir, std::span<const std::uint8_t> in) {
  for (int files = 0; in.size() >= 5 && files < 24; ++files) {
    const std::uint8_t kind = in[0];
    const std::uint8_t pick = in[1];
    const std::string dev = f.device(in[1]).text();
    const std::string seq = std::to_string(in[2]);
    const std::size_t len = std::min<std::size_t>((std::size_t{in[3]} << 8) | in[4], in.size() - 5);
    const auto body = in.subspan(5, len);
    in = in.subspan(5 + len);
    const auto hash = crypto::blake3_256(body);
    const std::string hash8 = ids::hex(std::span(hash.bytes).first(4));
    const std::string place = dev + "-" + seq + "-" + hash8;
    std::error_code ec;
    switch (kind % 14) {
      case 0: write(dir / (dev + ".log"), body); break;
      case 1: write(dir / "forks" / (place + ".log"), body); break;
      case 2: write(dir / "forks" / (place + ".entry"), body); break;
      case 3: write(dir / "forks" / (place + ".tag"), body); break;
      case 4: write(dir / "membership" / (dev + "-" + seq + ".entry"), body); break;
      case 5: write(dir / "membership" / (place + ".tag"), body); break;
      case 6: write(dir / "membership" / (dev + ".tagsdone"), body); break;
      case 7: write(dir / "bad" / (dev + ".log." + seq), body); break;
      case 8: write(dir / (dev + ".log.tmp"), body); break;
      case 9: {
        static const char* folders[] = {"", "forks", "membership", "bad"};
        write(dir / folders[(pick >> 2) % 4] / plain_name(body), body);
        break;
      }
      case 12: write(dir / (dev + ".appending"), body); break;
      case 13: write(dir / "own.lost", body); break;
      case 10:
        fs::create_directories(dir / ((pick >> 2) % 2 ? "membership" : "") / (dev + ".log"), ec);
        break;
      default: {
        std::filesystem::create_directories(dir, ec);
        fs::create_symlink(plain_name(body), dir / (dev + ".log"), ec);
        break;
      }
    }
  }
}

const Family& family() {
  static const Family f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Family& f = family();
  const fs::path dir = f.base / "log";
  std::error_code ec;
  fs::remove_all(f.base, ec);
  fs::create_directories(dir, ec);
  build(f, dir, {data, size});

  // Each author's chain by hash.
  auto hashes = [](const auto& chains) {
    std::map<ids::DeviceId, std::vector<ids::Hash32>> out;
    for (const auto& [author, chain] : chains) {
      for (const auto& e : chain) out[author].push_back(e.hash());
    }
    return out;
  };
  auto first = store::DirStorage::open(dir.string(), f.identity.family, f.home.id(), f.clock);
  if (first) {
    // Opening the record may write (singles its chains reach join them):
    // what it then holds is what the folder must give back.
    const auto rec = record::FamilyRecord::open(f.identity, std::move(first->storage),
                                                std::move(first->loaded), f.clock.wall_ms());
    auto again = store::DirStorage::open(dir.string(), f.identity.family, f.home.id(), f.clock);
    if (!again || hashes(again->loaded.chains) != hashes(rec.chains())) std::abort();
  }
  fs::remove_all(f.base, ec);
  return 0;
}
