#pragma once
// The process-wide register of endpoints held to relayed paths: which
// device's endpoint, on which local port, dials its peers through the relay
// alone. Nothing enters it until relay-only dialling does; a node that
// stops takes its endpoint out, so that a node started after it on the
// same port does not inherit the hold.

#include <cstddef>
#include <cstdint>

#include "qor/record/formats/ids.hpp"

namespace qor_net::relay {

void hold_forced(const qor_record::ids::DeviceId& device, std::uint16_t port);
// Takes the endpoint out; nothing when it was not held.
void clear_forced(const qor_record::ids::DeviceId& device, std::uint16_t port);
bool is_forced(const qor_record::ids::DeviceId& device, std::uint16_t port);
std::size_t forced_count();

}  // namespace qor_net::relay
