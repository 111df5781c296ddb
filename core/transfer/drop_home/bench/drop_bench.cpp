// One phone's drop of a 1 GiB photo over QUIC on loopback into a library on
// this disk: MB/s, CPU seconds and peak RSS. The phone's side streams its
// sealed file from disk in 1 MiB pieces, so the process holds about what the
// receiver holds (one batch and a read buffer). Beside it, in the same run,
// `b3sum` of the plaintext, as a time ratio (ours over b3sum's).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "bench_family.hpp"
#include "qor/async/async.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/hasher.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/phone/drop.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/drop_home/receiver.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = qor_async;
namespace lib = qor_library::core;
namespace ph = qor_testkit::phone;
using namespace qor_transfer::drop_home;
using qor_net::testfamily::TestFamily;
using Clock = std::chrono::steady_clock;

// Has to be a whole multiple of kChunk: the sealing loop counts 1024 full pieces and marks the
// last of them.
constexpr std::uint64_t kSize = 1ull << 30;
constexpr std::size_t kChunk = 1 << 20;

// User and system time of this process over all its threads, so the phone's side and the receiver
// are counted together. Child processes such as b3sum are not in it.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Linux gives ru_maxrss in KiB, so 262144 becomes 256. It is the highest value since the process
// started and never falls, so the setup is part of it too.
double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Fills whole 8-byte words, so a length that is not a multiple of 8 would end in zero bytes;
// kChunk is 131072 words. The generator is passed by reference, so each piece carries on where the
// last one stopped.
std::vector<std::uint8_t> piece_of(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t w = rng();
    std::memcpy(out.data() + i, &w, 8);
  }
  return out;
}

// Writes the plaintext and its sealed file chunk by chunk; the upload.
std::vector<std::uint8_t> seal_to_disk(const ph::DropSealer& sealer, const DeviceId& home,
                                       const fs::path& plain_path, const fs::path& sealed_path) {
  // The plaintext is written and hashed in a first pass, because its hash goes into the metadata
  // that is sealed ahead of the content.
  qor_record::crypto::Hasher hasher;
  {
    // A fixed seed gives the same bytes on each run. The block closes the file at its end, so all
    // of it is written out before it is read back.
    std::mt19937_64 rng(7);
    std::ofstream plain(plain_path, std::ios::binary);
    for (std::uint64_t at = 0; at < kSize; at += kChunk) {
      const auto p = piece_of(rng, kChunk);
      hasher.update(p);
      plain.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
  }
  qor_transfer::msg::ManifestItem item = ph::drop_item({});
  item.size = kSize;
  item.hash = hasher.finalize();
  const auto metadata = qor_cbor::Value(item.to_value()).encode();
  const auto sealed_metadata = sealer.seal_metadata(metadata);
  // Adds up the sealed bytes as they are written, since the envelope made at the end states this
  // length.
  std::uint64_t total = 0;
  {
    std::ofstream out(sealed_path, std::ios::binary);
    // Made with no content, so it holds only what comes before the pieces. These follow one at a
    // time, and the whole file is never in memory.
    auto head = sealer.file(sealed_metadata, {});
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    total += head.size();
    std::ifstream plain(plain_path, std::ios::binary);
    std::vector<std::uint8_t> buf(kChunk);
    const std::uint64_t chunks = kSize / kChunk;
    for (std::uint64_t i = 0; i < chunks; ++i) {
      plain.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
      // Pieces are numbered from 1, and only number 1024 carries the final mark.
      const auto sealed = sealer.seal_piece(i + 1, i + 1 == chunks, buf);
      out.write(reinterpret_cast<const char*>(sealed.data()),
                static_cast<std::streamsize>(sealed.size()));
      total += sealed.size();
    }
  }
  const auto clock = qor_clock::SystemClock::shared();
  return sealer.upload_envelope(qor_crypto::ids::PublicKey::from_device_id(home), total,
                                qor_crypto::sign::Purpose::drop_upload,
                                [&](qor_cbor::Map& body) { body.insert(6, clock->wall_ms()); });
}

// Plays the phone: sends the framed upload and gives back the receiver's one answer byte, or
// nothing if a step on the way fails. The parameters are values, so the coroutine owns them while
// it is suspended.
qa::asio::awaitable<std::optional<std::uint8_t>> send_from_disk(
    qor_quic::Endpoint phone, DeviceId home, std::vector<qor_quic::SocketAddr> to,
    std::vector<std::uint8_t> upload, fs::path sealed_path) {
  auto conn = co_await phone.connect(home, to, std::string(ph::kDropAlpn));
  if (!conn) co_return std::nullopt;
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::nullopt;
  // Length, envelope, sealed length: written in place (g++ 12 misreads
  // an insert after push_back as out of bounds).
  std::vector<std::uint8_t> head(2 + upload.size() + 8);
  // The envelope's length goes out in two bytes, high byte first, so it must stay below 65536. A
  // length of 300 is sent as 1 and 44.
  head[0] = static_cast<std::uint8_t>(upload.size() >> 8);
  head[1] = static_cast<std::uint8_t>(upload.size());
  std::copy(upload.begin(), upload.end(), head.begin() + 2);
  const std::uint64_t total = fs::file_size(sealed_path);
  // Eight bytes, highest first: i = 0 shifts by 56 and i = 7 by 0.
  for (int i = 0; i < 8; ++i)
    head[2 + upload.size() + i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  if (!co_await bi->send.write_all(head)) co_return std::nullopt;
  std::ifstream in(sealed_path, std::ios::binary);
  std::vector<std::uint8_t> buf(kChunk);
  // The last read usually comes up short and puts the stream in a failed state, but its bytes are
  // still counted by gcount() and sent before the loop ends.
  while (in) {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (!co_await bi->send.write_all(std::span(buf).first(n))) co_return std::nullopt;
  }
  (void)bi->send.finish();
  std::array<std::uint8_t, 1> answer{};
  // Waits for the receiver's verdict, so the time measured by the caller covers the receiver's
  // work up to its answer and not just the sending.
  auto r = co_await bi->recv.read_some(answer);
  conn->close(0, "");
  // Covers both a failed read and one that brought no byte.
  if (!r || !*r) co_return std::nullopt;
  co_return answer[0];
}

void BM_DropOneGiB(benchmark::State& state) {
  for (auto _ : state) {
    // Library, keys, sealed file and endpoints are set up with the timer paused, so sealing 1 GiB
    // does not count toward the drop.
    state.PauseTiming();
    qor_testkit::TempDir dir("qor-drop-bench");
    TestFamily fam;
    const auto home = TestFamily::id(fam.home);
    const fs::path root = dir.path() / "Photos";
    const qor_library::qordir::QorPaths paths(root);
    fs::create_directories(paths.root);
    auto clock = qor_clock::SystemClock::shared();
    // The family file has to be in place before the library is opened on this folder.
    if (!qor_files::SafeFs::make(clock).write_json(paths.family_json,
                                                   lib::bench::bench_family(home))) {
      return state.SkipWithError("family.json");
    }
    lib::LibraryConfig config;
    config.photo_folder = root;
    config.engine_version = "bench";
    config.device = home;
    config.known = true;
    config.host = "bench";
    auto opened = lib::Library::open_with(config, {}, false);
    if (!opened) return state.SkipWithError("open");

    ph::DropSealer sealer(fam.phone, fam.genesis->family(),
                          {{qor_crypto::ids::PublicKey(fam.home_keys->public_key()),
                            fam.home_keys->x25519_public()}});
    const fs::path plain = dir.path() / "plain.bin";
    const fs::path sealed = dir.path() / "sealed.bin";
    // Leaves two files of about 1 GiB each in the temporary folder, next to the library that
    // receives the photo, so the disk needs room for all three.
    auto upload = seal_to_disk(sealer, home, plain, sealed);

    qa::Runtime rt({.workers = 4, .blocking_threads = 8});
    qor_net::shared::SharedRecord record{fam.record_for(home)};
    auto c = qor_net::endpoint::free_builder(*fam.home_keys, true, {"qor/drop/1"}, clock);
    c.ipv4 = qor_quic::SocketAddr(qa::asio::ip::make_address("127.0.0.1"), 0);
    auto endpoint = *qor_quic::Endpoint::bind(rt.executor(), c);
    auto pc = qor_net::endpoint::free_builder(*fam.phone_keys, false, {}, clock);
    pc.ipv4 = qor_quic::SocketAddr(qa::asio::ip::make_address("127.0.0.1"), 0);
    auto phone = *qor_quic::Endpoint::bind(rt.executor(), pc);
    auto receiver = DropReceiver::make(opened->library, clock, fam.home_keys);
    state.ResumeTiming();

    // Taken after the setup, so the difference further down holds the CPU time of the drop alone.
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    // Captures nothing and takes its arguments as parameters, which live in the coroutine frame.
    // The endpoint is passed as a pointer and must stay in place until the task has been waited
    // for.
    auto serve = [](qor_quic::Endpoint* ep, DropReceiver r, DeviceId me,
                    qor_record::ids::FamilyId f,
                    qor_net::shared::SharedRecord rec) -> qa::asio::awaitable<void> {
      auto in = co_await ep->accept();
      if (!in) co_return;
      auto accepted = co_await in->handshake();
      if (!accepted) co_return;
      co_await r.serve(accepted->connection, me, f, rec);
    };
    // Runs on the worker threads while block_on() holds this thread for the phone's side.
    auto served = rt.spawn(serve(&endpoint, receiver, home, fam.genesis->family(), record));
    auto answer =
        rt.block_on(send_from_disk(phone, home, endpoint.local_addrs(), std::move(upload), sealed));
    // Read as soon as the answer is in; waiting for the receiver's task to finish comes after both
    // measurements.
    const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    (void)served.wait_blocking();
    // Unwraps two layers, the outer result of block_on() and the optional byte, before comparing
    // the byte; 0 is the answer for a stored drop.
    if (!answer || !*answer || **answer != 0) return state.SkipWithError("the drop was not stored");

    state.PauseTiming();
    // Measures the whole command, including the start of its process. The plaintext was written
    // moments ago, so it may well be read from the page cache and not from disk.
    const auto b0 = Clock::now();
    const auto b3 = qor_testkit::run_command("b3sum '" + plain.string() + "' > /dev/null");
    const double b3sum = std::chrono::duration<double>(Clock::now() - b0).count();
    // Counts in units of 1,000,000 bytes: 1 GiB in 2 s gives about 537.
    state.counters["MB_per_s"] = static_cast<double>(kSize) / 1e6 / ours;
    state.counters["cpu_s"] = cpu;
    state.counters["peak_rss_MB"] = peak_rss_mb();
    // Without a working b3sum the two comparison counters are left out and the benchmark still
    // reports its own.
    if (b3.status == 0) {
      state.counters["b3sum_MB_per_s"] = static_cast<double>(kSize) / 1e6 / b3sum;
      // A ratio of times, so 1.5 means the drop took half as long again as b3sum.
      state.counters["drop_vs_b3sum"] = ours / b3sum;
    }
    // Both endpoints are closed before the runtime they were bound on is shut down, which gets up
    // to 5 s to finish.
    phone.close();
    endpoint.close();
    rt.shutdown(std::chrono::seconds(5));
    state.ResumeTiming();
  }
}

// One iteration is fixed, since the library would otherwise choose the count itself, and each one
// repeats the setup with its gigabytes of files.
BENCHMARK(BM_DropOneGiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
