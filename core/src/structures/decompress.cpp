#include "structures/decompress.h"

#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <string>

#include "structures/decode_context.h"
#include "structures/dictionary_access.h"
#include "structures/zstd_memory.h"

namespace kavori {
namespace {

using Bytes = std::vector<std::uint8_t>;

IoError limit_error(std::size_t limit) {
  return invalid_data("Decompressed block exceeds the limit of " + std::to_string(limit) +
                      " bytes");
}

// A frame announcing at most this many bytes is decoded in one pass into a buffer of the
// announced size: every real block (a term-dictionary block of a few KiB, a store block of
// tens of KiB), at a cost that no header can raise past this figure. Any other frame is
// streamed into output that grows as it arrives.
constexpr std::size_t ONE_PASS_MAX = std::size_t{256} << 10;

struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, FreeDCtx>;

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
    if (!ctx) return std::unexpected(other_error(ZSTD_getErrorString(ZSTD_error_GENERIC)));
    ZSTD_DCtx* dctx = ctx->dctx;
    grow_to(filled_ + size, limit_);
    std::uint8_t none = 0;  // a destination for frames of no content
    std::uint8_t* dst = size == 0 ? &none : out_.data() + filled_;
    const std::size_t n =
        dict_.ddict != nullptr
            ? ZSTD_decompress_usingDDict(dctx, dst, size, frame.data(), frame.size(), dict_.ddict)
            : ZSTD_decompress_usingDict(dctx, dst, size, frame.data(), frame.size(), nullptr, 0);
    ctx->state.decoded(dict_);
    give_back(std::move(ctx));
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
    DCtxPtr dctx(new_decompression_context());
    if (dict_.ddict != nullptr) {
      const std::size_t rc = ZSTD_DCtx_refDDict(dctx.get(), dict_.ddict);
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

IoResult<Bytes> decompress(std::span<const std::uint8_t> input) {
  return detail::decompress_limited(input, nullptr, MAX_BLOCK_OUTPUT);
}

IoResult<Bytes> decompress_with_dictionary(std::span<const std::uint8_t> input,
                                           const DecompressionDictionary& dictionary) {
  return detail::decompress_limited(input, &dictionary, MAX_BLOCK_OUTPUT);
}

}  // namespace kavori
