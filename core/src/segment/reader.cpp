/*
 * Opens one segment's files into a SegmentReader and answers document and posting lookups from
 * them. `open` fills the members one file at a time, and the first error returns at once. `doc`
 * passes the local id straight to the store. `get_postings` builds a dictionary key from the field
 * and term, then either rebuilds inline postings or reads the external byte range from the
 * postings file.
 */
#include "segment/reader.h"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/logging.h"

namespace kavori {
namespace {

constexpr const char* LOG_TARGET = "kavori_core::segment::reader";

}  // namespace

Result<SegmentReader> SegmentReader::open(const FsDirectory& dir, SegmentId segment_id,
                                          std::shared_ptr<const Schema> schema,
                                          std::uint32_t doc_offset, std::size_t cache_blocks,
                                          std::shared_ptr<CacheBudget> cache_budget,
                                          VectorFileCache* vector_files) {
  const SegmentFiles files = SegmentFiles::make(segment_id);
  SegmentReader reader;
  // Replaced before the first use, so the dictionary and the store both get this one budget
  // object.
  if (!cache_budget) cache_budget = make_cache_budget();

  {
    // Scoped so the loaded meta file and its bytes are released once deserialized, before the
    // other files are opened.
    KV_ASSIGN_OR_RETURN(LoadedFile meta_file, dir.open_read(files.meta_path));
    const OwnedBytes meta_bytes = meta_file.read_bytes();
    KV_ASSIGN_OR_RETURN(reader.meta_, SegmentMeta::deserialize(meta_bytes.as_slice()));
  }

  KV_ASSIGN_OR_RETURN(LazyFileHandle terms, dir.open_lazy(files.terms_path));
  KV_ASSIGN_OR_RETURN(reader.term_dict_,
                      SSTable::open(std::move(terms), cache_blocks, cache_budget));

  KV_ASSIGN_OR_RETURN(reader.postings_, dir.open_lazy(files.postings_path));

  KV_ASSIGN_OR_RETURN(LazyFileHandle store, dir.open_lazy(files.store_path));
  // This is the last use of cache_budget: the dictionary took its copy above, so moving it here
  // leaves neither consumer with a null budget.
  KV_ASSIGN_OR_RETURN(reader.store_,
                      StoreReader::open(std::move(store), cache_blocks, std::move(cache_budget)));

  // Needs `*schema` here, so it must run before `schema` is moved into the reader below.
  KV_ASSIGN_OR_RETURN(LoadedVectorIndexes vectors,
                      load_vector_indexes(dir, files.vectors_path, *schema, vector_files));
  reader.vector_indexes_ = std::move(vectors.vector_indexes);
  reader.coarse_centroids_ = std::move(vectors.coarse_centroids);

  reader.schema_ = std::move(schema);
  reader.doc_offset_ = doc_offset;
  return reader;
}

Result<std::optional<Document>> SegmentReader::doc(std::uint32_t local_id) const {
  KV_ASSIGN_OR_RETURN(auto document, store_->get(local_id, *schema_));
  return document;
}

Result<std::optional<BlockPostingList>> SegmentReader::get_postings(Field field,
                                                                    std::string_view term) const {
  KV_LOG_DEBUG(LOG_TARGET, "SegmentReader::get_postings field=" + std::to_string(field) +
                               " term_len=" + std::to_string(term.size()));
  // The key: the field id as 4 little-endian bytes, then the term. Most terms fit on the
  // stack; a longer one takes one allocation of exactly its size.
  std::array<std::uint8_t, 64> small;
  std::vector<std::uint8_t> large;
  std::uint8_t* key_data = small.data();
  // The key is 4 bytes plus the term. A 60-byte term gives 64 bytes and stays on the stack; a
  // 61-byte term gives 65 bytes and goes to the heap.
  if (4 + term.size() > small.size()) {
    large.resize(4 + term.size());
    key_data = large.data();
  }
  // Low byte first. For example, field 0x00000102 gives the bytes 02 01 00 00.
  key_data[0] = static_cast<std::uint8_t>(field);
  key_data[1] = static_cast<std::uint8_t>(field >> 8);
  key_data[2] = static_cast<std::uint8_t>(field >> 16);
  key_data[3] = static_cast<std::uint8_t>(field >> 24);
  std::copy(term.begin(), term.end(), key_data + 4);
  const std::span<const std::uint8_t> key(key_data, 4 + term.size());

  KV_ASSIGN_OR_RETURN(std::optional<TermInfo> info, term_dict_->get(key));
  if (!info) {
    KV_LOG_DEBUG(LOG_TARGET, std::string("SegmentReader::get_postings term not found"));
    return std::optional<BlockPostingList>();
  }
  KV_LOG_DEBUG(LOG_TARGET, std::string("SegmentReader::get_postings found term_info"));

  if (info->is_inline()) {
    std::optional<InlinePostings> inline_postings = info->inline_postings();
    if (!inline_postings) {
      return std::unexpected(Error::corruption("TermInfo has neither inline nor external data"));
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    // Pairs only as many entries as both arrays hold, so a doc without a frequency (or the
    // reverse) is dropped rather than indexed past its array's end.
    const std::size_t n =
        std::min(inline_postings->docs.size(), inline_postings->term_freqs.size());
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      pairs.emplace_back(inline_postings->docs[i], inline_postings->term_freqs[i]);
    }
    return std::optional<BlockPostingList>(BlockPostingList::from_postings(pairs, meta_.num_docs));
  }

  const std::uint64_t offset = info->postings_offset;
  const std::uint64_t len = info->postings_len;
  // The first test catches a wrapping sum. For example, offset 2^64-1 with len 2 would wrap to 1
  // and pass the size test alone.
  if (offset > UINT64_MAX - len || offset + len > postings_.file_size()) {
    return std::unexpected(Error::corruption("Posting offset out of bounds"));
  }
  // The list is read into a lent scratch buffer and keeps it: its bytes are viewed where they
  // were read, and the buffer goes back idle, for the lookups that follow, once the list and
  // its cursors are gone.
  auto scratch = std::make_shared<ScratchLease>();
  std::span<const std::uint8_t> bytes;
  // The callback receives the range's length, reserves that many bytes in the scratch buffer and
  // records them as `bytes`. So `bytes` is set only if the read gets that far.
  KV_TRY(postings_.read_range_into(offset, offset + len, [&](std::size_t n) {
    std::uint8_t* out = scratch->reserve(n);
    bytes = std::span<const std::uint8_t>(out, n);
    return out;
  }));
  // The scratch lease moves into the list, so the viewed bytes stay valid for as long as the list
  // does.
  KV_ASSIGN_OR_RETURN(BlockPostingList list,
                      BlockPostingList::view(bytes, std::move(scratch), meta_.num_docs));
  return std::optional<BlockPostingList>(std::move(list));
}

}  // namespace kavori
