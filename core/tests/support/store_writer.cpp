/*
 * Builds a `.store` file in memory. Records are length-prefixed into `pending_`, and
 * compress_pending turns that buffer into one block of zstd frames appended to `data_`, recording
 * its index entry. finish then appends the optional dictionary, the block count and index entries,
 * and the footer. Every call that shapes blocks (end_block, skip_to, add_raw_block,
 * add_compressed_block, finish) first flushes the pending block, so a block never mixes sources
 * and `next_doc_` only moves forward through those calls.
 */
#include "support/store_writer.h"

#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/byte_builder.h"

namespace kavori::testing {

namespace {

constexpr std::uint32_t MAGIC = 0x53544F52;
constexpr std::uint32_t VERSION = 2;

// Lowest byte first, so 5 becomes 05 00 00 00.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void check_zstd(std::size_t code) {
  // A writer failure is a broken test setup, not a case under test.
  if (ZSTD_isError(code)) std::abort();
}

}  // namespace

std::vector<std::uint8_t> zstd_frame(std::span<const std::uint8_t> content,
                                     const std::vector<std::uint8_t>* dictionary, int level) {
  // Sized to ZSTD_compressBound so one-shot compression has room for any input; trimmed to the
  // real length once it is known.
  std::vector<std::uint8_t> out(ZSTD_compressBound(content.size()));
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  const std::size_t n =
      dictionary
          ? ZSTD_compress_usingDict(cctx.get(), out.data(), out.size(), content.data(),
                                    content.size(), dictionary->data(), dictionary->size(), level)
          : ZSTD_compressCCtx(cctx.get(), out.data(), out.size(), content.data(), content.size(),
                              level);
  check_zstd(n);
  out.resize(n);
  return out;
}

StoreWriter::StoreWriter(StoreWriterOptions options) : options_(std::move(options)) {
  // With both counts at least 1, compress_pending's frame count is never zero when it divides by
  // it.
  options_.docs_per_block = std::max<std::uint32_t>(options_.docs_per_block, 1);
  options_.frames_per_block = std::max<std::uint32_t>(options_.frames_per_block, 1);
}

StoreWriter& StoreWriter::add(std::string_view json) {
  return add_record(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

StoreWriter& StoreWriter::add_record(std::span<const std::uint8_t> bytes) {
  // A record is its 4-byte length then its bytes; the block is flushed as soon as `docs_per_block`
  // records are pending.
  append_u32(pending_, static_cast<std::uint32_t>(bytes.size()));
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  ++pending_docs_;
  if (pending_docs_ >= options_.docs_per_block) compress_pending();
  return *this;
}

StoreWriter& StoreWriter::end_block() {
  compress_pending();
  return *this;
}

StoreWriter& StoreWriter::skip_to(std::uint32_t first_doc) {
  compress_pending();
  // The footer's document count is `next_doc_`, so ids skipped here are still counted there.
  next_doc_ = first_doc;
  return *this;
}

StoreWriter& StoreWriter::add_raw_block(std::span<const std::uint8_t> content,
                                        std::uint32_t num_docs) {
  compress_pending();
  // The content is compressed as given, with no length prefixes added, and `num_docs` is recorded
  // whatever the content holds; empty content with zero documents writes no block at all.
  pending_.assign(content.begin(), content.end());
  pending_docs_ = num_docs;
  compress_pending();
  return *this;
}

StoreWriter& StoreWriter::add_compressed_block(std::span<const std::uint8_t> bytes,
                                               std::uint32_t num_docs) {
  compress_pending();
  // `data_` becomes the start of the file in finish, so offsets into it are file offsets.
  blocks_.push_back(
      WrittenBlock{next_doc_, data_.size(), static_cast<std::uint32_t>(bytes.size()), num_docs});
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  next_doc_ += num_docs;
  return *this;
}

void StoreWriter::compress_pending() {
  // Only a block with neither bytes nor documents is skipped; documents without bytes, or bytes
  // without documents, still make a block.
  if (pending_docs_ == 0 && pending_.empty()) return;
  const std::uint64_t offset = data_.size();
  const std::vector<std::uint8_t>* dict = options_.dictionary ? &*options_.dictionary : nullptr;
  // Split the content into frames of about equal size; each frame is complete on its own.
  const std::size_t frames =
      std::min<std::size_t>(options_.frames_per_block, std::max<std::size_t>(pending_.size(), 1));
  // Example: 10 bytes and frames_per_block 3 give step 4 and frames of 4, 4 and 2 bytes; 2 bytes
  // and frames_per_block 5 give 2 frames of 1 byte.
  const std::size_t step = (pending_.size() + frames - 1) / frames;
  std::size_t pos = 0;
  // The do-while writes at least one frame, so empty content with documents gets a single frame of
  // nothing (step 0).
  do {
    const std::size_t n = std::min(step, pending_.size() - pos);
    auto frame = zstd_frame(std::span(pending_).subspan(pos, n), dict, options_.level);
    data_.insert(data_.end(), frame.begin(), frame.end());
    pos += n;
  } while (pos < pending_.size());
  // `compressed_len` spans all frames of the block together.
  blocks_.push_back(WrittenBlock{next_doc_, offset,
                                 static_cast<std::uint32_t>(data_.size() - offset), pending_docs_});
  next_doc_ += pending_docs_;
  pending_.clear();
  pending_docs_ = 0;
}

std::vector<std::uint8_t> StoreWriter::finish() {
  compress_pending();
  ByteBuilder out;
  out.raw(data_);
  // With a dictionary, this computed offset equals dict_offset, since the dictionary sits between
  // the data region and the block count.
  const std::uint64_t index_offset = data_.size();
  std::uint64_t dict_offset = 0;
  if (options_.dictionary) {
    dict_offset = out.size();
    // The dictionary is stored as its 4-byte length then its bytes.
    out.u32_le(static_cast<std::uint32_t>(options_.dictionary->size())).raw(*options_.dictionary);
  }
  out.u32_le(static_cast<std::uint32_t>(blocks_.size()));
  for (const WrittenBlock& b : blocks_) {
    out.u32_le(b.first_doc).u64_le(b.offset).u32_le(b.compressed_len).u32_le(b.num_docs);
  }
  const auto& o = overrides_;
  // Each footer field takes the override when one is set, else the computed value; has_dict is 1
  // or 0.
  out.u64_le(o.index_offset.value_or(index_offset))
      .u64_le(o.dict_offset.value_or(dict_offset))
      .u32_le(o.num_docs.value_or(next_doc_))
      .u32_le(o.has_dict.value_or(options_.dictionary ? 1 : 0))
      .u32_le(o.version.value_or(VERSION))
      .u32_le(o.magic.value_or(MAGIC));
  return out.take();
}

std::vector<std::uint8_t> write_store(std::span<const std::string> records,
                                      const StoreWriterOptions& options) {
  StoreWriter writer(options);
  for (const std::string& r : records) writer.add(r);
  return writer.finish();
}

std::vector<std::uint8_t> train_dictionary(std::span<const std::string> samples,
                                           std::size_t capacity) {
  // The samples are concatenated and their sizes listed, the form ZDICT_trainFromBuffer takes.
  std::vector<std::uint8_t> joined;
  std::vector<std::size_t> sizes;
  for (const std::string& s : samples) {
    joined.insert(joined.end(), s.begin(), s.end());
    sizes.push_back(s.size());
  }
  std::vector<std::uint8_t> dict(capacity);
  const std::size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), joined.data(), sizes.data(),
                                              static_cast<unsigned>(sizes.size()));
  // A training error yields an empty result rather than aborting; write_segment then writes the
  // store without a dictionary.
  if (ZDICT_isError(n)) return {};
  dict.resize(n);
  return dict;
}

}  // namespace kavori::testing
