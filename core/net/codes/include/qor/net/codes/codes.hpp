#pragma once
// The vocabularies every peer conversation shares.

#include "qor/net/codes/abort_reason.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/codes/path_class.hpp"
