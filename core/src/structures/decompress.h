#pragma once
// Block decompression over zstd: the only code that calls the zstd library.
//
// The input is decoded as one or more complete frames in a row; the output grows as it
// arrives (a size announced in a frame header is never trusted for an allocation).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error.h"

namespace kavori {

// Without a dictionary. Every failure is kind Other: "incomplete frame" when the input
// ends inside a frame (empty input included), else zstd's name for the error
// ("Unknown frame descriptor", ...).
[[nodiscard]] IoResult<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input);

// A zstd dictionary kept by a reader (term dictionary or document store) and prepared once,
// on first use, for all its blocks. A dictionary that cannot be loaded fails every
// decompression that needs it, never the reader's open. Thread-safe.
class DecompressionDictionary {
 public:
  explicit DecompressionDictionary(std::vector<std::uint8_t> bytes);
  ~DecompressionDictionary();
  DecompressionDictionary(const DecompressionDictionary&) = delete;
  DecompressionDictionary& operator=(const DecompressionDictionary&) = delete;

  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  friend IoResult<std::vector<std::uint8_t>> decompress_with_dictionary(
      std::span<const std::uint8_t>, const DecompressionDictionary&);
  struct Prepared;
  std::vector<std::uint8_t> bytes_;
  mutable std::unique_ptr<Prepared> prepared_;  // built once, on first use
};

// With a dictionary. Failing to load the dictionary: kind Other with zstd's name for the
// error; a cut frame: "incomplete frame" of kind UnexpectedEof; any other zstd error: kind
// Other with its name ("Dictionary mismatch", ...).
[[nodiscard]] IoResult<std::vector<std::uint8_t>> decompress_with_dictionary(
    std::span<const std::uint8_t> input, const DecompressionDictionary& dictionary);

}  // namespace kavori
