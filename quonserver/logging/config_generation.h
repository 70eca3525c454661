// SPDX-License-Identifier: Apache-2.0
// The generation of the logging configuration: loggers cache which levels would reach a handler
// and recompute that when the generation moves on.
#pragma once

#include <atomic>
#include <cstdint>

namespace quonserver::logging {

namespace detail {

inline constinit std::atomic<std::uint32_t> generation{1};

// Bumped by every change that can alter which records some handler would emit.
inline void configChanged() {
  generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace detail

}  // namespace quonserver::logging
