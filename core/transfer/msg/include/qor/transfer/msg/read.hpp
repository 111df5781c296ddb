#pragma once
// The shorthand of every transfer message reader: each field either lands
// in its member or ends the reader with its MsgError.

#include <expected>
#include <utility>

// `target = *expr`, or return expr's error from the enclosing function.
#define QOR_TRANSFER_READ(target, expr)                                          \
  do {                                                                           \
    auto qor_transfer_read_ = (expr);                                            \
    if (!qor_transfer_read_) return std::unexpected(qor_transfer_read_.error()); \
    target = std::move(*qor_transfer_read_);                                     \
  } while (0)
