#pragma once
// A Viewer's library in a temporary folder whose carry folder a phone's
// backup fills through the library's own placing.

#include <optional>
#include <string>

#include "qor/library/incoming/transfer_id.hpp"
#include "store_fixture.hpp"

namespace carry_test {

using namespace library_test;
using qor_record::ids::DeviceId;

class CarryTest : public StoreTest {
 protected:
  // A photo the phone `from` gave while the Photo home was away.
  Hash32 carry(const std::string& bytes, std::optional<std::int64_t> taken_ms,
               const DeviceId& from) {
    std::optional<incoming::PartCapture> capture;
    if (taken_ms) capture = taken(*taken_ms);
    incoming::Finished f = part(bytes, "IMG_1.JPG", std::nullopt, capture);
    f.device = from;
    f.meta.transfer = incoming::item_transfer_id(incoming::kKindOriginal, "item-" + f.hash.text());
    f.meta.purpose = "carry";
    f.meta.source = from.text();
    f.meta.expected_size = f.size;
    f.meta.expected_hash = f.hash.text();
    f.meta.kind = "original";
    const Hash32 hash = f.hash;
    auto placed = lib->carry_place(std::move(f));
    EXPECT_TRUE(placed.has_value()) << (placed ? std::string() : placed.error().debug());
    return hash;
  }
  Hash32 carry(const std::string& bytes) { return carry(bytes, std::nullopt, phone); }
};

}  // namespace carry_test
