#pragma once
// Test-only writer of posting lists: the serialised lists of a segment's `.post` file, and
// the TermInfo that points a term at its postings (inline in the term dictionary for short
// lists, else a byte range of `.post`). Encodes independently of the reader it tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "structures/postings/posting.h"
#include "structures/sstable.h"

namespace kavori::testing {

using Posting = std::pair<std::uint32_t, std::uint32_t>;  // (doc, term frequency)

// One posting list in its serialised form, in blocks of `block_size` postings (0 behaves
// as POSTING_BLOCK_SIZE).
[[nodiscard]] std::vector<std::uint8_t> serialize_postings(
    std::span<const Posting> postings, std::size_t block_size = POSTING_BLOCK_SIZE);

// The inline TermInfo of the postings, or nothing when they do not fit (more than 255
// postings, or a payload of more than 16 bytes).
[[nodiscard]] std::optional<TermInfo> inline_term_info(std::span<const Posting> postings);

struct PostingsWriterOptions {
  // Lists of at most this many postings go inline when their payload fits; 0: never.
  std::size_t max_inline = 8;
  std::size_t block_size = POSTING_BLOCK_SIZE;
};

// Builds the bytes of a `.post` file one term at a time.
class PostingsWriter {
 public:
  explicit PostingsWriter(PostingsWriterOptions options = {}) : options_(options) {}

  // The TermInfo for a term with these postings: inline when allowed and fitting, else the
  // list is appended to the file and an external TermInfo names its range.
  TermInfo add(std::span<const Posting> postings);
  // Appends a list (or any bytes) and returns the external TermInfo of its range.
  TermInfo add_external(std::span<const std::uint8_t> serialized);

  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  [[nodiscard]] std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  PostingsWriterOptions options_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kavori::testing
