#pragma once
// A seam for the multi-node harness alone: every accepted record
// conversation's port passes through the installed wrapper, so the harness
// can cut an answer part-way. Nothing else installs one; with none, the
// session's own port is used as it is.

#include <functional>
#include <memory>

#include "qor/net/recordsync/port.hpp"

namespace qor_net::node::detail {

using RecordPortWrap = std::function<std::unique_ptr<recordsync::MessagePort>(
    std::unique_ptr<recordsync::MessagePort>)>;

// Process-wide; an empty function takes the wrapper away.
void set_record_port_wrap(RecordPortWrap wrap);

}  // namespace qor_net::node::detail
