/*
 * Encodes posting lists: serialize_postings writes a header, a skip table and block data as
 * independent encoder output, inline_term_info packs short lists into a TermInfo, and
 * PostingsWriter::add tries the inline form first and otherwise appends the serialised list to its
 * growing `.post` bytes.
 */
#include "support/postings_writer.h"

#include <algorithm>

#include "support/byte_builder.h"

namespace kavori::testing {

std::vector<std::uint8_t> serialize_postings(std::span<const Posting> postings,
                                             std::size_t block_size) {
  if (block_size == 0) block_size = POSTING_BLOCK_SIZE;
  ByteBuilder data;
  ByteBuilder skips;
  std::uint32_t num_blocks = 0;
  // Each block adds a 12-byte skip entry (first doc, last doc, offset of the block within the data
  // region), then a varint count and (doc delta, tf) varint pairs; `prev` restarts at 0 per block,
  // so docs 3, 5 encode as deltas 3, 2.
  for (std::size_t start = 0; start < postings.size(); start += block_size) {
    const auto run = postings.subspan(start, std::min(block_size, postings.size() - start));
    skips.u32_le(run.front().first)
        .u32_le(run.back().first)
        .u32_le(static_cast<std::uint32_t>(data.size()));
    ++num_blocks;
    data.vint(run.size());
    std::uint32_t prev = 0;
    for (const auto& [doc, tf] : run) {
      data.vint(static_cast<std::uint32_t>(doc - prev)).vint(tf);
      prev = doc;
    }
  }
  // Layout: total postings, block count, skip table, data length, data; an empty list is just four
  // zero u32s.
  return ByteBuilder()
      .u32_le(static_cast<std::uint32_t>(postings.size()))
      .u32_le(num_blocks)
      .raw(skips.bytes())
      .u32_le(static_cast<std::uint32_t>(data.size()))
      .raw(data.bytes())
      .take();
}

std::optional<TermInfo> inline_term_info(std::span<const Posting> postings) {
  // The count is stored in one byte, hence 255.
  if (postings.size() > 255) return std::nullopt;
  ByteBuilder payload;
  std::uint32_t prev = 0;
  for (const auto& [doc, tf] : postings) {
    payload.vint(static_cast<std::uint32_t>(doc - prev)).vint(tf);
    prev = doc;
  }
  if (payload.size() > TERM_INFO_INLINE_CAPACITY) return std::nullopt;
  return TermInfo::make_inline(static_cast<std::uint8_t>(postings.size()), payload.bytes());
}

TermInfo PostingsWriter::add(std::span<const Posting> postings) {
  if (options_.max_inline > 0 && postings.size() <= options_.max_inline) {
    if (auto info = inline_term_info(postings)) return *info;
  }
  return add_external(serialize_postings(postings, options_.block_size));
}

TermInfo PostingsWriter::add_external(std::span<const std::uint8_t> serialized) {
  // The offset is where the list starts in the file, taken before the append.
  const std::uint64_t offset = bytes_.size();
  bytes_.insert(bytes_.end(), serialized.begin(), serialized.end());
  return TermInfo::make_external(0, offset, static_cast<std::uint32_t>(serialized.size()));
}

}  // namespace kavori::testing
