// What each admission reads under the record lock, on a family record of
// 100,000 entries under the real rules: the certificate chain of one
// device with its role, and the parts of that work (the family's roots,
// one certificate found by walking the entries). The record's own
// certificate check of the chain (qor_record::cert::check_chain, what the
// receiving side runs) is measured beside it as the reference.

#include <benchmark/benchmark.h>

#include "qor/net/family/membership.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/rules/cert_record.hpp"
#include "qor/record/formats/cert.hpp"

namespace {

using qor_net::testfamily::TestFamily;
namespace family = qor_net::family;

constexpr std::size_t kEntries = 100'000;

// The members write ordinary entries until the record holds 100,000.
struct Big {
  TestFamily f;
  Big() {
    std::size_t have = 0;
    for ([[maybe_unused]] const auto& e : f.whole().all_entries()) ++have;
    const std::size_t rest = kEntries - have;
    f.bulk(f.home, rest / 3);
    f.bulk(f.mirror, rest / 3);
    f.bulk(f.viewer, rest - 2 * (rest / 3));
  }
};

Big& big() {
  static Big b;
  return b;
}

void BM_ChainAndRole(benchmark::State& state) {
  const auto& record = big().f.whole();
  const auto phone = TestFamily::id(big().f.phone);
  for (auto _ : state) {
    auto chain = family::cert_chain(record, phone);
    auto role = family::member_role(record, phone);
    benchmark::DoNotOptimize(chain);
    benchmark::DoNotOptimize(role);
  }
  state.counters["entries"] = static_cast<double>(kEntries);
}
BENCHMARK(BM_ChainAndRole)->Unit(benchmark::kMicrosecond);

void BM_FamilyRoots(benchmark::State& state) {
  const auto& record = big().f.whole();
  for (auto _ : state) benchmark::DoNotOptimize(family::family_roots(record));
}
BENCHMARK(BM_FamilyRoots)->Unit(benchmark::kMicrosecond);

void BM_MemberCert(benchmark::State& state) {
  const auto& record = big().f.whole();
  const auto phone = TestFamily::id(big().f.phone);
  for (auto _ : state) benchmark::DoNotOptimize(family::member_cert(record, phone));
}
BENCHMARK(BM_MemberCert)->Unit(benchmark::kMicrosecond);

// The reference: checking the same chain as a peer does, with the state.
void BM_CheckChainReference(benchmark::State& state) {
  const auto& record = big().f.whole();
  const auto chain = *family::cert_chain(record, TestFamily::id(big().f.phone));
  const qor_record::rules::membership::StateCertRecord certs(record.state());
  const qor_record::cert::ChainContext cx{family::family_roots(record), record.identity().family,
                                          &certs};
  for (auto _ : state) benchmark::DoNotOptimize(qor_record::cert::check_chain(chain, cx));
}
BENCHMARK(BM_CheckChainReference)->Unit(benchmark::kMicrosecond);

}  // namespace
