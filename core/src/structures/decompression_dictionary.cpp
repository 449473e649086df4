// DecompressionDictionary (structures/decompress.h) and its digest (dictionary_access.h).

#include <zstd_errors.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "structures/dictionary_access.h"
#include "structures/zstd_memory.h"

namespace kavori {

// A reader's dictionary, digested once. Loading raw dictionary bytes into a fresh context for
// every 4 KiB block measured ~130 us a block; a digested dictionary referenced by a reused
// context, ~11 us.
struct DecompressionDictionary::Prepared {
  // Never 0 and never given twice in a process: tells a context which digest it last used.
  const std::uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  // Set (release) once the fields below are final; until then they are written only under
  // `mutex`, by a call that makes the digest. A call that runs out of memory while making it
  // leaves them as they were, unsettled.
  std::atomic<bool> settled{false};
  std::mutex mutex;
  ZSTD_DDict* ddict = nullptr;  // null for an empty dictionary (nothing to load)
  bool failed = false;
  // Set when the bytes do not load. A kept failure is only sound when the bytes fail the
  // same way every time: a shortage of memory is never kept.
  std::string error;

  ~Prepared() { ZSTD_freeDDict(ddict); }

  // Makes the digest, or finds that the bytes do not load; throws std::bad_alloc when memory
  // runs short, leaving every field as it was.
  void settle(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return;  // loading zero bytes loads nothing
    AllocationWatch watch;
    ZSTD_DDict* made = ZSTD_createDDict_advanced(bytes.data(), bytes.size(), ZSTD_dlm_byCopy,
                                                 ZSTD_dct_auto, library_memory(&watch));
    if (made != nullptr) {
      ddict = made;
      return;
    }
    if (watch.failed) throw std::bad_alloc();
    // No allocation failed, so the bytes do not load: their entropy tables are damaged. zstd
    // reports that as an allocation error when it loads them into a context; the reader
    // hears zstd's name for a damaged dictionary, never a shortage of memory.
    error = ZSTD_getErrorString(ZSTD_error_dictionary_corrupted);
    failed = true;
  }

  static constinit std::atomic<std::uint64_t> next_id;
};

constinit std::atomic<std::uint64_t> DecompressionDictionary::Prepared::next_id{1};

IoResult<DictionaryUse> DictionaryAccess::prepare(const DecompressionDictionary& dictionary) {
  DecompressionDictionary::Prepared& p = *dictionary.prepared_;
  if (!p.settled.load(std::memory_order_acquire)) {
    std::lock_guard lock(p.mutex);
    if (!p.settled.load(std::memory_order_relaxed)) {
      p.settle(dictionary.bytes_);
      p.settled.store(true, std::memory_order_release);
    }
  }
  if (p.failed) return std::unexpected(other_error(p.error));
  return DictionaryUse{p.ddict, p.id};
}

DecompressionDictionary::DecompressionDictionary(std::vector<std::uint8_t> bytes)
    : bytes_(std::move(bytes)), prepared_(std::make_unique<Prepared>()) {}

DecompressionDictionary::~DecompressionDictionary() = default;

}  // namespace kavori
