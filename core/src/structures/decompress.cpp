#include "structures/decompress.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "util/idle_objects.h"

namespace kavori {

// A reader's dictionary, digested once. Loading raw dictionary bytes into a fresh context for
// every 4 KiB block measured ~130 us a block; a digested dictionary referenced by a reused
// context, ~11 us.
struct DecompressionDictionary::Prepared {
  // Never 0 and never given twice in a process: tells a context which digest it last used.
  const std::uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  std::once_flag once;
  ZSTD_DDict* ddict = nullptr;  // null for an empty dictionary (nothing to load)
  bool failed = false;
  // Set when the dictionary could not be digested. A cached digest is only sound if loading
  // the bytes into a context would fail the same way every time.
  std::string error;
  // Digesting failed for a reason that may pass (memory); every decompression then loads
  // the bytes itself.
  bool load_per_call = false;

  ~Prepared() { ZSTD_freeDDict(ddict); }

  static constinit std::atomic<std::uint64_t> next_id;
};

constinit std::atomic<std::uint64_t> DecompressionDictionary::Prepared::next_id{1};

// What one decompression uses of a dictionary: a digest, raw bytes to load, or nothing.
struct DictionaryUse {
  const ZSTD_DDict* ddict = nullptr;
  std::uint64_t ddict_id = 0;  // the digest's Prepared::id, when ddict is set
  std::span<const std::uint8_t> raw;
};

struct DictionaryAccess {
  static IoResult<DictionaryUse> prepare(const DecompressionDictionary& dictionary);
};

namespace {

using Bytes = std::vector<std::uint8_t>;

// zstd's error names are static strings.
IoError zstd_error(std::size_t code) {
  return IoError{IoErrorKind::Other, IoMessage::literal(ZSTD_getErrorName(code)), 0};
}

IoError context_error() { return other_error(ZSTD_getErrorString(ZSTD_error_memory_allocation)); }

IoError limit_error(std::size_t limit) {
  return invalid_data("Decompressed block exceeds the limit of " + std::to_string(limit) +
                      " bytes");
}

// A frame announcing at most this many bytes is decoded in one pass into a buffer of the
// announced size: every real block (a term-dictionary block of a few KiB, a store block of
// tens of KiB), at a cost that no header can raise past this figure. Any other frame is
// streamed into output that grows as it arrives.
constexpr std::size_t ONE_PASS_MAX = std::size_t{256} << 10;

// A frame of one compressed block with one sequence and tables of its own, made by zstd from
// "b" and 31 "a"s.
constexpr std::uint8_t NEUTRAL_FRAME[] = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x20, 0x45, 0x00, 0x00,
                                          0x10, 0x62, 0x61, 0x01, 0x00, 0x22, 0xC0, 0x02};
constexpr std::size_t NEUTRAL_CONTENT = 32;

// Decompression contexts are reused for every one-pass frame. zstd keeps state across calls
// on a context that changes which error a damaged frame reports, and even whether it is
// accepted: a digested dictionary counts as "cold" (and takes another sequence decoder)
// unless the previous call on the context used it too, and a call without one inherits the
// flag. So each frame is decoded by a context in one fixed state for its dictionary: with
// its own digested dictionary warm, or (a frame without one, or with its dictionary loaded
// raw for each call) with the flag clear. Its result and error are then a function of the
// frame and its dictionary alone, whatever the context decoded before. (An error can differ
// from what a new context with the dictionary cold would report; it is the same on every
// call.) A new context per frame would cost ~4.5 us (zstd probes the CPU for each).
//
// A context reaches that state by decoding NEUTRAL_FRAME with the frame's own digested
// dictionary (or with none); that costs a set of tables and is done only when the context
// is not in the state already, as DictionaryState tracks.
struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, FreeDCtx>;

// What a reused context is known to hold, from the calls made on it, of what zstd keeps
// across calls. zstd compares a digest's end with that of the dictionary the context last
// began a frame with, and calls the digest cold when they differ; only a call with a digest
// ever sets the flag, and any frame that reaches a compressed block clears it. So:
//   Clear     nothing with a digest since the context was made or last decoded NEUTRAL_FRAME
//             without a dictionary: the flag is clear, and a frame without a digest (none, or
//             raw bytes loaded for the call) finds it so; such frames leave it Clear.
//   Warm(D)   NEUTRAL_FRAME decoded with digest D, then frames of D only: the context last
//             began a frame with D, which it finds warm.
//   Spent     a frame of a digest decoded on a Clear context (NEUTRAL_FRAME did not decode
//             with the digest, so the context was cleared instead): the flag may be set and
//             the digest may be warm. Ready for nothing.
// A frame of digest D on a Warm(D) context leaves it Warm(D) however it ends: one that fails
// before its first compressed block may leave the flag set, which only a frame without a
// digest would meet, and such a frame needs a Clear context; the dictionary stays the one
// the context began the frame with.
class DictionaryState {
 public:
  // Whether a frame of `dict` decodes in its fixed state on the context as it is.
  [[nodiscard]] bool ready_for(const DictionaryUse& dict) const {
    // warm_for_ is 0 outside Warm, and no digest's id is 0.
    if (dict.ddict != nullptr) return warm_for_ == dict.ddict_id;
    return kind_ == Kind::Clear;
  }
  // NEUTRAL_FRAME decoded with the digest `ddict_id`.
  void warmed(std::uint64_t ddict_id) {
    kind_ = Kind::Warm;
    warm_for_ = ddict_id;
  }
  // NEUTRAL_FRAME decoded without a dictionary.
  void cleared() {
    kind_ = Kind::Clear;
    warm_for_ = 0;
  }
  // A frame of `dict` was decoded on the context, or failed, after ready_for(dict) or one of
  // the transitions above; a frame without a digest changes nothing.
  void decoded(const DictionaryUse& dict) {
    if (dict.ddict != nullptr && kind_ == Kind::Clear) kind_ = Kind::Spent;
  }

 private:
  enum class Kind : std::uint8_t { Clear, Warm, Spent };
  Kind kind_ = Kind::Clear;     // a new context
  std::uint64_t warm_for_ = 0;  // the Prepared::id of D in Warm(D); 0 otherwise
};

struct DecodeContext {
  ZSTD_DCtx* dctx = nullptr;
  DictionaryState state;

  ~DecodeContext() { ZSTD_freeDCtx(dctx); }
};
using ContextPtr = std::unique_ptr<DecodeContext>;

constinit IdleObjects<DecodeContext> idle_contexts;

bool decode_neutral(ZSTD_DCtx* ctx, const ZSTD_DDict* ddict) {
  std::uint8_t scratch[NEUTRAL_CONTENT];
  const std::size_t rc =
      ddict != nullptr ? ZSTD_decompress_usingDDict(ctx, scratch, sizeof scratch, NEUTRAL_FRAME,
                                                    sizeof NEUTRAL_FRAME, ddict)
                       : ZSTD_decompress_usingDict(ctx, scratch, sizeof scratch, NEUTRAL_FRAME,
                                                   sizeof NEUTRAL_FRAME, nullptr, 0);
  return rc == NEUTRAL_CONTENT;
}

// Brings `ctx` into the fixed state for frames of `dict`; false if it cannot. Should
// NEUTRAL_FRAME not decode with the digest, it is decoded without one, which leaves the
// digest cold for the frame, the same every time as well.
bool make_ready(DecodeContext& ctx, const DictionaryUse& dict) {
  if (ctx.state.ready_for(dict)) return true;
  if (dict.ddict != nullptr && decode_neutral(ctx.dctx, dict.ddict)) {
    ctx.state.warmed(dict.ddict_id);
    return true;
  }
  if (!decode_neutral(ctx.dctx, nullptr)) return false;
  ctx.state.cleared();
  return true;
}

// A context in the fixed state for frames of `dict`, or null when none could be made.
ContextPtr ready_context(const DictionaryUse& dict) {
  ContextPtr ctx = idle_contexts.take();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ctx) {
      ZSTD_DCtx* dctx = ZSTD_createDCtx();
      if (dctx == nullptr) return nullptr;
      ctx = std::make_unique<DecodeContext>();
      ctx->dctx = dctx;
    }
    if (make_ready(*ctx, dict)) return ctx;
    // Not expected from any zstd; start again from a context made anew.
    ctx.reset();
  }
  return nullptr;
}

// Calls of decompress_limited made by this thread (a plain integer: nothing to destroy).
thread_local std::uint64_t calls_on_this_thread = 0;

class FrameDecoder {
 public:
  FrameDecoder(DictionaryUse dict, IoErrorKind cut_kind, std::size_t limit)
      : dict_(dict), cut_kind_(cut_kind), limit_(limit) {}

  IoResult<Bytes> run(std::span<const std::uint8_t> input) {
    if (input.empty()) return std::unexpected(cut());
    std::size_t pos = 0;
    while (pos < input.size()) {
      const std::span<const std::uint8_t> rest = input.subspan(pos);
      // The frame's extent from its block headers; a frame cut short is found here, before
      // any of it is decoded.
      const std::size_t frame_len = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
      if (ZSTD_isError(frame_len)) {
        if (ZSTD_getErrorCode(frame_len) == ZSTD_error_srcSize_wrong) {
          return std::unexpected(cut());
        }
        return std::unexpected(zstd_error(frame_len));
      }
      const std::span<const std::uint8_t> frame = rest.first(frame_len);
      const std::size_t budget = limit_ - filled_;
      const unsigned long long announced = ZSTD_getFrameContentSize(frame.data(), frame.size());
      const bool known =
          announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR;
      if (known && announced > budget) return std::unexpected(limit_error(limit_));
      if (known && announced <= ONE_PASS_MAX) {
        KV_TRY(one_pass(frame, static_cast<std::size_t>(announced)));
        pos += frame_len;
      } else {
        // Within the budget, so it fits a size_t; SIZE_MAX: not announced.
        const std::size_t expected = known ? static_cast<std::size_t>(announced) : SIZE_MAX;
        KV_ASSIGN_OR_RETURN(const std::size_t used, streamed(frame, expected));
        pos += used;
      }
    }
    out_.resize(filled_);
    // Blocks stay cached: return growth slack rather than hold it for the block's life.
    if (out_.capacity() - filled_ > 4096 && out_.capacity() - filled_ > filled_ / 4) {
      out_.shrink_to_fit();
    }
    return std::move(out_);
  }

 private:
  IoError cut() const { return IoError{cut_kind_, IoMessage::literal("incomplete frame"), 0}; }

  // Sizes the output to `n` bytes (n <= ceiling <= limit_), reserving geometrically but never
  // beyond `ceiling`.
  void grow_to(std::size_t n, std::size_t ceiling) {
    if (n > out_.capacity()) out_.reserve(std::max(n, std::min(ceiling, out_.capacity() * 2)));
    out_.resize(n);
  }

  // Decodes one whole frame straight into `size` bytes appended to the output.
  IoResult<void> one_pass(std::span<const std::uint8_t> frame, std::size_t size) {
    ContextPtr ctx = ready_context(dict_);
    if (!ctx) return std::unexpected(context_error());
    ZSTD_DCtx* dctx = ctx->dctx;
    grow_to(filled_ + size, limit_);
    std::uint8_t none = 0;  // a destination for frames of no content
    std::uint8_t* dst = size == 0 ? &none : out_.data() + filled_;
    const std::size_t n =
        dict_.ddict != nullptr
            ? ZSTD_decompress_usingDDict(dctx, dst, size, frame.data(), frame.size(), dict_.ddict)
            : ZSTD_decompress_usingDict(dctx, dst, size, frame.data(), frame.size(),
                                        dict_.raw.data(), dict_.raw.size());
    ctx->state.decoded(dict_);
    idle_contexts.give_back(std::move(ctx));
    if (ZSTD_isError(n)) return std::unexpected(zstd_error(n));
    filled_ += n;  // == size: zstd checks the content against the announced size
    return {};
  }

  // Decodes one frame into output that grows as it arrives, up to the limit; returns the
  // count of input bytes the frame took. `expected` is the size the frame announces (at most
  // the budget left), or SIZE_MAX when it announces none: the output starts at the smaller of
  // it and a few times the frame's compressed length (at most ONE_PASS_MAX), and doubles
  // while output keeps coming, up to the announced size (beyond it only if the frame lies and
  // zstd has not yet noticed) and never past the limit. So a header claiming megabytes costs
  // nothing until the bytes arrive. Rare (frames without an announced size, or above
  // ONE_PASS_MAX), so its context is made for it and freed after: a stream context reused
  // keeps buffers sized by earlier frames, which changes how damage is reported.
  IoResult<std::size_t> streamed(std::span<const std::uint8_t> frame, std::size_t expected) {
    DCtxPtr dctx(ZSTD_createDCtx());
    if (!dctx) return std::unexpected(context_error());
    if (dict_.ddict != nullptr) {
      const std::size_t rc = ZSTD_DCtx_refDDict(dctx.get(), dict_.ddict);
      if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
    } else if (!dict_.raw.empty()) {
      const std::size_t rc =
          ZSTD_DCtx_loadDictionary(dctx.get(), dict_.raw.data(), dict_.raw.size());
      if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
    }
    const std::size_t first = std::clamp<std::size_t>(
        frame.size() > ONE_PASS_MAX / 4 ? ONE_PASS_MAX : frame.size() * 4, 256, ONE_PASS_MAX);
    // Where the frame's announced content ends in the output (the limit when none is).
    const std::size_t frame_end = expected <= limit_ - filled_ ? filled_ + expected : limit_;
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    for (;;) {
      if (filled_ == out_.size() && out_.size() < limit_) {
        // Doubles (from `first`), short of the frame's announced end while below it, and
        // short of the limit.
        const std::size_t ceiling = filled_ < frame_end ? frame_end : limit_;
        const std::size_t more = std::min(std::max(first, out_.size()), ceiling - filled_);
        grow_to(filled_ + more, ceiling);
      }
      const bool had_room = filled_ < out_.size();
      ZSTD_outBuffer ob{out_.data(), out_.size(), filled_};
      const std::size_t ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
      filled_ = ob.pos;
      if (ZSTD_isError(ret)) return std::unexpected(zstd_error(ret));
      if (ret == 0) return in.pos;  // the frame ended and is fully flushed
      // Mid-frame: at the limit it wants to write more; otherwise, with room left, zstd
      // stopped because it needs more input.
      if (!had_room) return std::unexpected(limit_error(limit_));
      if (in.pos == in.size && ob.pos < ob.size) return std::unexpected(cut());
    }
  }

  DictionaryUse dict_;
  IoErrorKind cut_kind_;
  std::size_t limit_;
  Bytes out_;
  std::size_t filled_ = 0;
};

}  // namespace

IoResult<DictionaryUse> DictionaryAccess::prepare(const DecompressionDictionary& dictionary) {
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
      p.error = ZSTD_getErrorName(rc);
    } else {
      p.load_per_call = true;
    }
  });
  if (p.failed) return std::unexpected(other_error(p.error));
  DictionaryUse use;
  use.ddict = p.ddict;
  use.ddict_id = p.id;
  if (p.load_per_call) use.raw = bytes;
  return use;
}

namespace detail {

IoResult<Bytes> decompress_limited(std::span<const std::uint8_t> input,
                                   const DecompressionDictionary* dictionary, std::size_t limit) {
  ++calls_on_this_thread;
  if (dictionary == nullptr) {
    return FrameDecoder(DictionaryUse{}, IoErrorKind::Other, limit).run(input);
  }
  KV_ASSIGN_OR_RETURN(const DictionaryUse use, DictionaryAccess::prepare(*dictionary));
  return FrameDecoder(use, IoErrorKind::UnexpectedEof, limit).run(input);
}

std::uint64_t decompressions_on_this_thread() { return calls_on_this_thread; }

}  // namespace detail

bool is_memory_shortage(const IoError& error) {
  return error.message == ZSTD_getErrorString(ZSTD_error_memory_allocation);
}

IoResult<Bytes> decompress(std::span<const std::uint8_t> input) {
  return detail::decompress_limited(input, nullptr, MAX_BLOCK_OUTPUT);
}

DecompressionDictionary::DecompressionDictionary(std::vector<std::uint8_t> bytes)
    : bytes_(std::move(bytes)), prepared_(std::make_unique<Prepared>()) {}

DecompressionDictionary::~DecompressionDictionary() = default;

IoResult<Bytes> decompress_with_dictionary(std::span<const std::uint8_t> input,
                                           const DecompressionDictionary& dictionary) {
  return detail::decompress_limited(input, &dictionary, MAX_BLOCK_OUTPUT);
}

}  // namespace kavori
