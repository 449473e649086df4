/*
 * Keeps the process-wide level filter, starting at Off, and the sink, starting null, as
 * function-local atomics that set_logger overwrites.
 */
#include "util/logging.h"

namespace kavori::log {

std::atomic<Level>& max_level() {
  static std::atomic<Level> level{Level::Off};
  return level;
}

std::atomic<Sink>& sink() {
  static std::atomic<Sink> s{nullptr};
  return s;
}

void set_logger(Sink s, Level level) {
  sink().store(s);
  max_level().store(level);
}

}  // namespace kavori::log
