// A phone's diag_report from any bytes: one CBOR value read strictly, then
// the report's reader. A report it takes is never blank nor over the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/cbor/decode.hpp"
#include "qor/text/properties.hpp"
#include "qor/transfer/diag/diag.hpp"

using namespace qor_transfer::diag;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = qor_cbor::decode(std::span(data, size));
  if (!value) return 0;
  const auto* map = value->as_map();
  if (map == nullptr) return 0;
  auto report = DiagReport::from_map(*map);
  if (!report) return 0;
  if (report->text.size() > kMaxText) std::abort();
  if (qor_text::trim_white_space(report->text).empty()) std::abort();
  const auto again = DiagReport::from_map(report->to_map());
  if (!again || again->text != report->text) std::abort();
  return 0;
}
