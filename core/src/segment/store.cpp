#include "segment/store.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "byte_reader.h"
#include "json/json.h"

namespace kavori {

IoResult<StoreFooter> StoreFooter::decode(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  StoreFooter footer;
  KV_ASSIGN_OR_RETURN(footer.index_offset, reader.read_u64_le());
  KV_ASSIGN_OR_RETURN(footer.dict_offset, reader.read_u64_le());
  KV_ASSIGN_OR_RETURN(footer.num_docs, reader.read_u32_le());
  KV_ASSIGN_OR_RETURN(footer.has_dict, reader.read_u32_le());
  KV_ASSIGN_OR_RETURN(footer.version, reader.read_u32_le());
  KV_ASSIGN_OR_RETURN(footer.magic, reader.read_u32_le());
  if (footer.magic != STORE_MAGIC) return std::unexpected(invalid_data("Invalid store magic"));
  if (footer.version != STORE_VERSION) {
    return std::unexpected(
        invalid_data("Unsupported store version: " + std::to_string(footer.version)));
  }
  return footer;
}

IoResult<StoreBlockEntry> StoreBlockEntry::decode(ByteReader& reader) {
  StoreBlockEntry e;
  KV_ASSIGN_OR_RETURN(e.first_doc, reader.read_u32_le());
  KV_ASSIGN_OR_RETURN(e.offset, reader.read_u64_le());
  KV_ASSIGN_OR_RETURN(e.compressed_len, reader.read_u32_le());
  KV_ASSIGN_OR_RETURN(e.num_docs, reader.read_u32_le());
  return e;
}

StoreBlockEntry StoreBlockIndex::operator[](std::size_t i) const {
  const std::uint8_t* p = entries_ + i * StoreBlockEntry::LEN;
  return StoreBlockEntry{load_u32_le(p), load_u64_le(p + 4), load_u32_le(p + 12),
                         load_u32_le(p + 16)};
}

std::size_t StoreBlockIndex::find(std::uint32_t doc) const {
  if (ascending_) {
    // In ascending entries the search ends on the one entry whose first_doc <= doc while
    // the next one's (if any) is greater, so a guess with that property is its answer.
    // Blocks of a sound store hold the same number of documents but the last, so the guess
    // from the first block's length is that entry, found in one or two cache lines.
    const std::uint32_t per_block = load_u32_le(entries_ + 16);
    if (per_block != 0) {
      const std::size_t guess = std::min<std::size_t>(doc / per_block, size_ - 1);
      if (first_doc(guess) <= doc && (guess + 1 == size_ || doc < first_doc(guess + 1))) {
        return guess;
      }
    }
  }
  std::size_t size = size_;
  std::size_t base = 0;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (!(doc < first_doc(mid))) base = mid;
    size -= half;
  }
  return base;
}

IoResult<StoreBlockIndex> decode_block_index(OwnedBytes region) {
  const std::span<const std::uint8_t> bytes = region.as_slice();
  if (bytes.size() < 4) return std::unexpected(fill_buffer_eof());
  const std::uint32_t n = load_u32_le(bytes.data());
  // Entries that the bytes cannot hold fail as the first one they end in would.
  if (n > (bytes.size() - 4) / StoreBlockEntry::LEN) return std::unexpected(fill_buffer_eof());
  // Only the count and the entries are kept: bytes after them (of a damaged store, whose
  // region may span most of the file) are dropped with the region they came in.
  const std::size_t used = 4 + std::size_t{n} * StoreBlockEntry::LEN;
  if (bytes.size() > used) region = OwnedBytes::lent_copy(bytes.first(used));
  StoreBlockIndex index;
  index.entries_ = region.as_slice().data() + 4;
  index.size_ = n;
  bool ascending = true;
  for (std::size_t i = 1; i < index.size_; ++i) {
    ascending &= index.first_doc(i - 1) <= index.first_doc(i);
  }
  index.ascending_ = ascending;
  index.region_ = std::move(region);
  return index;
}

IoResult<std::span<const std::uint8_t>> find_record(std::span<const std::uint8_t> block,
                                                    std::uint32_t skip) {
  // Walks the length prefixes from the block's start: there is no per-record offset table.
  ByteReader reader(block);
  for (std::uint32_t i = 0;; ++i) {
    KV_ASSIGN_OR_RETURN(const std::uint32_t len, reader.read_u32_le());
    if (len > reader.remaining()) [[unlikely]] {
      return std::unexpected(invalid_data("Invalid doc length"));
    }
    if (i == skip) return reader.rest().first(len);
    KV_TRY(reader.skip(len));
  }
}

IoResult<Document> decode_document(std::span<const std::uint8_t> bytes, const Schema& schema) {
  (void)schema;  // documents are read without the schema; consumers skip unknown field ids
  auto doc = json::from_json_slice<Document>(bytes);
  if (!doc) return std::unexpected(invalid_data(std::move(doc.error().message)));
  return std::move(*doc);
}

StoreReader::StoreReader(Token, StoreBlockIndex block_index,
                         std::shared_ptr<const DecompressionDictionary> dictionary,
                         FileSlice data_slice, std::size_t cache_blocks,
                         std::shared_ptr<CacheBudget> cache_budget, std::uint32_t num_docs)
    : block_index_(std::move(block_index)),
      dictionary_(std::move(dictionary)),
      data_slice_(std::move(data_slice)),
      block_cache_(cache_blocks, std::move(cache_budget)),
      num_docs_(num_docs) {}

IoResult<std::shared_ptr<StoreReader>> StoreReader::open(
    LazyFileHandle file, std::size_t cache_blocks, std::shared_ptr<CacheBudget> cache_budget) {
  const std::uint64_t size = file.file_size();
  if (size < StoreFooter::LEN) return std::unexpected(invalid_data("Store too small"));
  const std::uint64_t footer_start = size - StoreFooter::LEN;
  std::array<std::uint8_t, StoreFooter::LEN> footer_bytes;
  KV_TRY(file.read_exact_at(footer_start, footer_bytes));
  KV_ASSIGN_OR_RETURN(const StoreFooter footer, StoreFooter::decode(footer_bytes));

  std::shared_ptr<const DecompressionDictionary> dictionary;
  std::uint64_t index_start = footer.index_offset;
  if (footer.has_dict != 0 && footer.dict_offset != 0) {
    // Offsets are added with wrapping: a damaged offset gives a range whose end lies before
    // its start, which the file layer refuses before touching the file.
    const std::uint64_t dict_start = footer.dict_offset + 4;
    std::array<std::uint8_t, 4> len_bytes;
    KV_TRY(file.read_exact_at(footer.dict_offset, len_bytes));
    const std::uint32_t dict_len = load_u32_le(len_bytes.data());
    const std::uint64_t dict_end = dict_start + dict_len;
    // Read straight into the bytes the dictionary keeps, once the range has passed the checks.
    std::vector<std::uint8_t> dict_bytes;
    KV_TRY(file.read_range_into(dict_start, dict_end, [&](std::size_t n) {
      dict_bytes.resize(n);
      return dict_bytes.data();
    }));
    dictionary = std::make_shared<const DecompressionDictionary>(std::move(dict_bytes));
    index_start = dict_end;
  }

  // A start beyond the footer (damaged index_offset or dictionary record) is a range whose
  // end precedes its start, refused by the file layer. The region's buffer, in lent memory,
  // is the index.
  OwnedBytes index_bytes;
  KV_TRY(file.read_range_into(index_start, footer_start, [&](std::size_t n) {
    std::span<std::uint8_t> fill;
    index_bytes = OwnedBytes::lent(n, fill);
    return fill.data();
  }));
  KV_ASSIGN_OR_RETURN(StoreBlockIndex block_index, decode_block_index(std::move(index_bytes)));

  FileSlice data_slice(file, 0, footer.index_offset);
  return std::make_shared<StoreReader>(Token{}, std::move(block_index), std::move(dictionary),
                                       std::move(data_slice), cache_blocks, std::move(cache_budget),
                                       footer.num_docs);
}

IoResult<Block> StoreReader::load_block(std::size_t position, const StoreBlockEntry& entry) const {
  // Wraps for a damaged offset near 2^64; the slice then refuses the reversed range.
  return block_cache_.load(static_cast<std::uint32_t>(position), data_slice_, entry.offset,
                           entry.offset + entry.compressed_len, dictionary_.get());
}

IoResult<std::optional<Document>> StoreReader::get(std::uint32_t doc, const Schema& schema) const {
  if (doc >= num_docs_) return std::nullopt;
  if (block_index_.empty()) return std::unexpected(invalid_data("Doc not found in index"));

  const std::size_t position = block_index_.find(doc);
  const StoreBlockEntry entry = block_index_[position];
  const std::uint32_t block_end = entry.first_doc + entry.num_docs;  // u32, wrapping
  if (doc < entry.first_doc || doc >= block_end) {
    return std::unexpected(invalid_data("Doc not found in index"));
  }

  KV_ASSIGN_OR_RETURN(const Block block, load_block(position, entry));
  KV_ASSIGN_OR_RETURN(const auto record, find_record(*block, doc - entry.first_doc));
  KV_ASSIGN_OR_RETURN(Document document, decode_document(record, schema));
  return document;
}

}  // namespace kavori
