#include "structures/zstd_memory.h"

#include <zstd_errors.h>

#include <new>

namespace kavori {
namespace {

void* allocate(void* opaque, std::size_t size) {
  void* p = ::operator new(size, std::nothrow);
  if (p == nullptr && opaque != nullptr) static_cast<AllocationWatch*>(opaque)->failed = true;
  return p;
}

void release(void*, void* address) { ::operator delete(address); }

}  // namespace

ZSTD_customMem library_memory(AllocationWatch* watch) {
  return ZSTD_customMem{allocate, release, watch};
}

ZSTD_DCtx* new_decompression_context() {
  // Nothing watched: a context allocates again later (a streamed frame's buffers), and
  // making one fails for want of memory alone.
  ZSTD_DCtx* dctx = ZSTD_createDCtx_advanced(library_memory());
  if (dctx == nullptr) throw std::bad_alloc();
  return dctx;
}

IoError zstd_error(std::size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  return IoError{IoErrorKind::Other, IoMessage::literal(ZSTD_getErrorName(code)), 0};
}

}  // namespace kavori
