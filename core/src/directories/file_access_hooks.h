#pragma once
// The file-access layer's test hooks: a lower whole-file limit, and an observer told of every
// file operation. Both cost one relaxed load when unused. Set them only while no other thread
// does file work.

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

}  // namespace kavori::file_access
