#pragma once
// Test-only writer of `.store` files: documents given as JSON text records, packed into
// zstd-compressed blocks of a chosen number of documents, optionally with a dictionary,
// followed by the block index and the footer. The layout is the one segment/store.h reads;
// the hooks below (explicit block starts, raw blocks, footer overrides) make the damaged
// files that reader tests need.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavori::testing {

struct StoreWriterOptions {
  std::uint32_t docs_per_block = 16;  // 0 behaves as 1
  // Compress every block with this zstd dictionary and write it into the file.
  std::optional<std::vector<std::uint8_t>> dictionary;
  int level = 3;
  // Each block is written as this many zstd frames back to back (0 behaves as 1).
  std::uint32_t frames_per_block = 1;
};

// Values written into the footer in place of the computed ones.
struct StoreFooterOverrides {
  std::optional<std::uint64_t> index_offset;
  std::optional<std::uint64_t> dict_offset;
  std::optional<std::uint32_t> num_docs;
  std::optional<std::uint32_t> has_dict;
  std::optional<std::uint32_t> version;
  std::optional<std::uint32_t> magic;
};

// A block index entry as written.
struct WrittenBlock {
  std::uint32_t first_doc;
  std::uint64_t offset;
  std::uint32_t compressed_len;
  std::uint32_t num_docs;
};

class StoreWriter {
 public:
  explicit StoreWriter(StoreWriterOptions options = {});

  // One document, as its JSON text record.
  StoreWriter& add(std::string_view json);
  // One record of arbitrary bytes; its length prefix is the bytes' length.
  StoreWriter& add_record(std::span<const std::uint8_t> bytes);
  // Ends the current block; the next document starts a new one.
  StoreWriter& end_block();
  // Ends the current block; the next block starts at `first_doc`, leaving the ids in
  // between without a block.
  StoreWriter& skip_to(std::uint32_t first_doc);
  // A whole block from its uncompressed content, claiming `num_docs` documents.
  StoreWriter& add_raw_block(std::span<const std::uint8_t> content, std::uint32_t num_docs);
  // A block whose compressed bytes are given as they are (not necessarily zstd).
  StoreWriter& add_compressed_block(std::span<const std::uint8_t> bytes, std::uint32_t num_docs);
  StoreFooterOverrides& footer() { return overrides_; }

  // The blocks written so far (call after finish() for the complete list).
  [[nodiscard]] const std::vector<WrittenBlock>& blocks() const { return blocks_; }
  // The whole file.
  [[nodiscard]] std::vector<std::uint8_t> finish();

 private:
  void compress_pending();

  StoreWriterOptions options_;
  StoreFooterOverrides overrides_;
  std::vector<std::uint8_t> data_;     // the data region written so far
  std::vector<std::uint8_t> pending_;  // records of the open block
  std::uint32_t pending_docs_ = 0;
  std::uint32_t next_doc_ = 0;  // local id of the next document
  std::vector<WrittenBlock> blocks_;
};

// A whole store of the given JSON records.
[[nodiscard]] std::vector<std::uint8_t> write_store(std::span<const std::string> records,
                                                    const StoreWriterOptions& options = {});

// A zstd dictionary of at most `capacity` bytes trained from sample records; empty when the
// samples are too few to train from.
[[nodiscard]] std::vector<std::uint8_t> train_dictionary(std::span<const std::string> samples,
                                                         std::size_t capacity);

// Bytes of zstd frames of `content`, optionally compressed with a dictionary.
[[nodiscard]] std::vector<std::uint8_t> zstd_frame(
    std::span<const std::uint8_t> content, const std::vector<std::uint8_t>* dictionary = nullptr,
    int level = 3);

}  // namespace kavori::testing
