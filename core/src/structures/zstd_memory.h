#pragma once
// What the decompression files give zstd of the library's memory, and what they take back
// from it of its memory errors. Included by structures/decompress*.cpp and
// structures/decode_context.cpp only: no other header sees zstd.
//
// Every allocation zstd makes for the library (its contexts, a digested dictionary, the
// window and buffers of a streamed frame) goes through ::operator new(std::nothrow), the
// library's own allocator, so that a process which replaces it (a test failing allocations,
// an allocator of its own) sees them too. A failed one is a shortage of memory like any
// other: it becomes std::bad_alloc where zstd reports it, never an I/O error, so nothing
// keeps it as the answer of an input, and the caller hears of it as of any failed
// allocation.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_customMem and the *_advanced constructors
#include <zstd.h>

#include <cstddef>

#include "error.h"

namespace kavori {

// Told whether an allocation of zstd's failed while it was given: for a zstd call whose
// null result does not say why (ZSTD_createDDict_advanced: memory, or bytes that do not
// load). Only for objects that allocate nothing after the call that was watched.
struct AllocationWatch {
  bool failed = false;
};

// The allocator to give zstd; `watch`, when not null, must outlive every allocation made
// through it.
[[nodiscard]] ZSTD_customMem library_memory(AllocationWatch* watch = nullptr);

// A new decompression context whose allocations, now and later, go through the library's
// allocator. Throws std::bad_alloc when it cannot be made; never null.
[[nodiscard]] ZSTD_DCtx* new_decompression_context();

// The I/O error for zstd's error `code` (kind Other, zstd's name for it: a static string);
// zstd's memory-allocation error throws std::bad_alloc instead.
[[nodiscard]] IoError zstd_error(std::size_t code);

}  // namespace kavori
