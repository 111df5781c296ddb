#pragma once
// The QUIC connection layer: endpoints, connections, streams and paths.

#include "qor/quic/connection.hpp"
#include "qor/quic/endpoint.hpp"
#include "qor/quic/error.hpp"
#include "qor/quic/stream.hpp"
#include "qor/quic/types.hpp"
