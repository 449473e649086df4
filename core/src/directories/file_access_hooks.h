#pragma once
// The file-access layer's test hooks: a lower whole-file limit, an observer told of every file
// operation, and one told of the way each open reached its file. Each costs one relaxed load
// when unused. Set them only while no other thread does file work.

#include <atomic>
#include <cstdint>
#include <string>

#include "directories/file_access.h"

namespace kavori::file_access {

// The limit of whole-file reads in force: WHOLE_FILE_LIMIT unless a test lowered it.
inline std::atomic<std::uint64_t> g_whole_file_limit{WHOLE_FILE_LIMIT};
inline void set_whole_file_limit(std::uint64_t limit) { g_whole_file_limit.store(limit); }

// When set, called before every file operation with the operation's name ("exists",
// "read_whole", "identity" for file_identity, "open" for FileHandle::open, "read_at" for
// FileHandle::read_exact_at, "read_range" for read_range_into), the path and, for "read_at" and
// "read_range", the byte range [start, end). Null by default.
using Observer = void (*)(const char* op, const std::string& path, std::uint64_t start,
                          std::uint64_t end);
inline std::atomic<Observer> g_observer{nullptr};
inline void set_observer(Observer observer) { g_observer.store(observer); }
// Called by the layer before each operation.
inline void observe(const char* op, const std::string& path, std::uint64_t start = 0,
                    std::uint64_t end = 0) {
  if (Observer o = g_observer.load(std::memory_order_relaxed)) [[unlikely]]
    o(op, path, start, end);
}

// When set, told the path through which an open reached the file it looked at, when it went
// through /proc (Linux: "/proc/thread-self/fd/N" or "/proc/self/fd/N") and found there the file
// looked at; an open that takes another way tells nothing. Null by default.
using RouteObserver = void (*)(const char* through);
inline std::atomic<RouteObserver> g_route_observer{nullptr};
inline void set_route_observer(RouteObserver observer) { g_route_observer.store(observer); }
// Called by the layer once an open has gone through /proc.
inline void observe_route(const char* through) {
  if (RouteObserver o = g_route_observer.load(std::memory_order_relaxed)) [[unlikely]]
    o(through);
}

}  // namespace kavori::file_access
