#pragma once
// Block decompression over zstd: with the files it uses (decompression_dictionary.cpp, the
// dictionary's digest; decode_context, the reused contexts and their dictionary state;
// zstd_memory, the memory zstd is given), the only code that calls the zstd library.
//
// The input is decoded as one or more complete frames in a row. Every result and every error
// is a function of the input bytes (and the dictionary) alone, the same on every call: each
// frame is decoded by a context brought into one fixed state for its dictionary first (the
// dictionary loaded and warm), so nothing of an earlier block, of another thread's work or of
// a dictionary's first use reaches it. Good frames decode as on a new zstd context; the error
// of a damaged frame with a dictionary can differ from the one a new context would report.
//
// Output sizing: memory follows what a frame actually produces, not what its header claims.
// A frame announcing at most 256 KiB (every real block) is decoded in one pass into a buffer
// of exactly that size; any other frame (no size announced, or a larger one) is streamed into
// a buffer that starts at a few times its compressed length (at most 256 KiB) and doubles as
// output arrives, never beyond the announced size while the frame keeps to it. (zstd sizes its
// own window buffer for such a frame from the header, but only touches it as it decodes.)
// A block (all frames of one input) never decompresses to more than MAX_BLOCK_OUTPUT bytes: a
// header announcing more is refused before anything is allocated, and output that passes it
// is refused as it arrives.
//
// Memory: zstd allocates through the library's allocator (::operator new, nothrow form), and
// a shortage of memory anywhere in a decompression throws std::bad_alloc, as any failed
// allocation of the library does; it is never returned as an error, so no failure returned
// here passes with time: each recurs on every call with the same input.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error.h"

namespace kavori {

// The most one block may decompress to, far above any real term-dictionary or store block,
// and also the byte budget that all the block caches of an index share (BLOCK_CACHE_BUDGET), so
// that every block that decompresses can be kept. Beyond it: kind InvalidData, "Decompressed
// block exceeds the limit of 67108864 bytes".
inline constexpr std::size_t MAX_BLOCK_OUTPUT = std::size_t{64} << 20;

// Without a dictionary. The limit aside, every failure is kind Other: "incomplete frame"
// when the input ends inside a frame (empty input included), else zstd's name for the error
// ("Unknown frame descriptor", ...).
[[nodiscard]] IoResult<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input);

// A zstd dictionary kept by a reader (term dictionary or document store) and digested once,
// on first use, for all its blocks (a use that runs out of memory while digesting it leaves
// it to the next use). A dictionary that cannot be loaded fails every decompression that
// needs it, never the reader's open. Thread-safe.
class DecompressionDictionary {
 public:
  explicit DecompressionDictionary(std::vector<std::uint8_t> bytes);
  ~DecompressionDictionary();
  DecompressionDictionary(const DecompressionDictionary&) = delete;
  DecompressionDictionary& operator=(const DecompressionDictionary&) = delete;

  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  friend struct DictionaryAccess;
  struct Prepared;
  std::vector<std::uint8_t> bytes_;
  mutable std::unique_ptr<Prepared> prepared_;  // the digest, made on first use
};

// With a dictionary. A dictionary that does not load: kind Other, "Dictionary is corrupted";
// a cut frame: "incomplete frame" of kind UnexpectedEof; the limit: kind InvalidData;
// any other zstd error: kind Other with its name ("Dictionary mismatch", ...).
[[nodiscard]] IoResult<std::vector<std::uint8_t>> decompress_with_dictionary(
    std::span<const std::uint8_t> input, const DecompressionDictionary& dictionary);

namespace detail {
// The two operations above with another output limit in place of MAX_BLOCK_OUTPUT, so that
// tests can reach it without producing 64 MiB. `dictionary` may be null.
[[nodiscard]] IoResult<std::vector<std::uint8_t>> decompress_limited(
    std::span<const std::uint8_t> input, const DecompressionDictionary* dictionary,
    std::size_t limit);

// How many decompressions (calls of the operations above) the calling thread has made, so
// that tests can tell a cached answer from a decoded one.
[[nodiscard]] std::uint64_t decompressions_on_this_thread();
}  // namespace detail

}  // namespace kavori
