#pragma once
// A logging facade with levels and targets. No part of the system installs a logger or
// raises the level filter, so records are never emitted; a disabled record costs one
// relaxed load and formats nothing.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavori::log {

enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

using Sink = void (*)(Level level, std::string_view target, const std::string& message);

// The highest level admitted; Off by default.
std::atomic<Level>& max_level();
std::atomic<Sink>& sink();

inline bool enabled(Level level) {
  return level <= max_level().load(std::memory_order_relaxed) &&
         sink().load(std::memory_order_relaxed) != nullptr;
}

// Installs a logger and admits records up to `level` (tests only).
void set_logger(Sink s, Level level);

}  // namespace kavori::log

// KV_LOG_DEBUG("kavori_core::segment::reader", "found term " + std::to_string(n));
// The message expression is evaluated only when a logger admits debug records.
#define KV_LOG_DEBUG(target, message_expr)                                                         \
  do {                                                                                             \
    if (::kavori::log::max_level().load(std::memory_order_relaxed) >= ::kavori::log::Level::Debug) \
        [[unlikely]] {                                                                             \
      if (::kavori::log::Sink kv_sink_ = ::kavori::log::sink().load()) {                           \
        kv_sink_(::kavori::log::Level::Debug, (target), (message_expr));                           \
      }                                                                                            \
    }                                                                                              \
  } while (0)
