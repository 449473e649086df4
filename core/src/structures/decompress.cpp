#include "structures/decompress.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace kavori {

// A reader's dictionary, digested once. Loading raw dictionary bytes into a fresh context for
// every 4 KiB block measured ~130 us a block; a digested dictionary referenced by a reused
// context, ~11 us.
struct DecompressionDictionary::Prepared {
  std::once_flag once;
  ZSTD_DDict* ddict = nullptr;  // null for an empty dictionary (nothing to load)
  bool failed = false;
  // Set when the dictionary could not be digested. A cached digest is only sound if loading
  // the bytes into a context would fail the same way every time.
  std::string error;
  // Loading failed for a reason that may pass (the context could not be made); every
  // decompression then loads the bytes itself.
  bool load_per_call = false;

  ~Prepared() { ZSTD_freeDDict(ddict); }
};

namespace {

const char* zstd_error_text(std::size_t code) { return ZSTD_getErrorName(code); }

IoError context_error() { return other_error(ZSTD_getErrorString(ZSTD_error_memory_allocation)); }

// One decompression context per thread, reused for every block that thread decodes. Each use
// starts with a full reset, so nothing of one call (parameters, dictionary) reaches the next.
class ThreadContext {
 public:
  ThreadContext() : dctx_(ZSTD_createDCtx()) {}
  ~ThreadContext() { ZSTD_freeDCtx(dctx_); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  // A context in its default state, or null when none could be made.
  ZSTD_DCtx* fresh() {
    if (dctx_ == nullptr) dctx_ = ZSTD_createDCtx();
    if (dctx_ != nullptr) ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_and_parameters);
    return dctx_;
  }

 private:
  ZSTD_DCtx* dctx_;
};

ZSTD_DCtx* thread_context() {
  thread_local ThreadContext context;
  return context.fresh();
}

// The first output buffer: the first frame's announced size when it has one, but never more
// than a bound that any input may claim, so a lying header costs at most that much.
std::size_t initial_capacity(std::span<const std::uint8_t> input) {
  constexpr std::size_t MIN = 256;
  constexpr std::size_t MAX_FROM_HEADER = 256 * 1024;
  const unsigned long long announced = ZSTD_getFrameContentSize(input.data(), input.size());
  if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR) {
    return static_cast<std::size_t>(
        std::clamp<unsigned long long>(announced, MIN, MAX_FROM_HEADER));
  }
  return std::clamp<std::size_t>(input.size() * 4, MIN, MAX_FROM_HEADER);
}

// Decodes `input` as complete frames back to back with a prepared context. `cut_kind` is the
// kind reported when the input ends inside a frame.
IoResult<std::vector<std::uint8_t>> decode_frames(ZSTD_DCtx* dctx,
                                                  std::span<const std::uint8_t> input,
                                                  IoErrorKind cut_kind) {
  if (input.empty()) return std::unexpected(IoError{cut_kind, "incomplete frame", 0});
  std::vector<std::uint8_t> out(initial_capacity(input));
  std::size_t filled = 0;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer ob{out.data(), out.size(), filled};
    const std::size_t ret = ZSTD_decompressStream(dctx, &ob, &in);
    filled = ob.pos;
    if (ZSTD_isError(ret)) return std::unexpected(other_error(zstd_error_text(ret)));
    if (ret == 0) {
      // A frame ended and is fully flushed.
      if (in.pos == in.size) break;
      ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
      continue;
    }
    // Mid-frame: with room left in the output, zstd stopped because it needs more input.
    if (in.pos == in.size && ob.pos < ob.size) {
      return std::unexpected(IoError{cut_kind, "incomplete frame", 0});
    }
  }
  out.resize(filled);
  // Blocks stay cached: return doubling slack rather than hold it for the block's life.
  if (out.capacity() - filled > 4096 && out.capacity() - filled > filled / 4) out.shrink_to_fit();
  return out;
}

}  // namespace

IoResult<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input) {
  ZSTD_DCtx* dctx = thread_context();
  if (dctx == nullptr) return std::unexpected(context_error());
  return decode_frames(dctx, input, IoErrorKind::Other);
}

DecompressionDictionary::DecompressionDictionary(std::vector<std::uint8_t> bytes)
    : bytes_(std::move(bytes)), prepared_(std::make_unique<Prepared>()) {}

DecompressionDictionary::~DecompressionDictionary() = default;

IoResult<std::vector<std::uint8_t>> decompress_with_dictionary(
    std::span<const std::uint8_t> input, const DecompressionDictionary& dictionary) {
  DecompressionDictionary::Prepared& p = *dictionary.prepared_;
  const std::vector<std::uint8_t>& bytes = dictionary.bytes_;
  std::call_once(p.once, [&] {
    if (bytes.empty()) return;  // loading zero bytes loads nothing
    p.ddict = ZSTD_createDDict(bytes.data(), bytes.size());
    if (p.ddict != nullptr) return;
    // Find out what loading the bytes into a context reports: that is the error of every
    // decompression with this dictionary.
    ZSTD_DCtx* probe = ZSTD_createDCtx();
    if (probe == nullptr) {
      p.load_per_call = true;
      return;
    }
    const std::size_t rc = ZSTD_DCtx_loadDictionary(probe, bytes.data(), bytes.size());
    ZSTD_freeDCtx(probe);
    if (ZSTD_isError(rc)) {
      p.failed = true;
      p.error = zstd_error_text(rc);
    } else {
      p.load_per_call = true;
    }
  });
  if (p.failed) return std::unexpected(other_error(p.error));

  ZSTD_DCtx* dctx = thread_context();
  if (dctx == nullptr) return std::unexpected(context_error());
  if (p.ddict != nullptr) {
    const std::size_t rc = ZSTD_DCtx_refDDict(dctx, p.ddict);
    if (ZSTD_isError(rc)) return std::unexpected(other_error(zstd_error_text(rc)));
  } else if (p.load_per_call) {
    const std::size_t rc = ZSTD_DCtx_loadDictionary(dctx, bytes.data(), bytes.size());
    if (ZSTD_isError(rc)) return std::unexpected(other_error(zstd_error_text(rc)));
  }
  auto result = decode_frames(dctx, input, IoErrorKind::UnexpectedEof);
  // Drop the reference now, so the thread's context never outlives a dictionary it points to.
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  return result;
}

}  // namespace kavori
