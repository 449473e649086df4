/*
 * Writes a term dictionary file: entries are cut into runs of entries_per_block, each
 * prefix-compressed by encode_block_into and compressed as one zstd frame, with an optional
 * trained or raw dictionary. After the frames come a block index, a sparse index, an optional
 * Bloom region, the optional dictionary and a fixed footer holding their offsets. write_term_files
 * first passes every term through a PostingsWriter so each entry carries its TermInfo, and
 * TermsFile writes the bytes into its own directory and reopens them as an SSTable.
 */
#include "support/sstable_writer.h"

#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "directories/directory.h"
#include "support/byte_builder.h"
#include "support/store_files.h"
#include "support/store_writer.h"

namespace kavori::testing {
namespace {

std::size_t shared_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // On raw pointers: the checked element access of a debug build made this most of the time
  // of writing long keys.
  const std::uint8_t* const pa = a.data();
  const std::uint8_t* const pb = b.data();
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && pa[i] == pb[i]) ++i;
  // Length of the common leading bytes; an empty `a`, as for the first key of a block, gives 0.
  return i;
}

// The same 7-bit varint as ByteBuilder::vint, appended to a plain vector.
void append_vint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Each training sample is one entry's key followed by its encoded TermInfo, with its length
// recorded in `sizes`; the trainer writes at most `capacity` bytes and the result is trimmed to
// the size it returns.
std::vector<std::uint8_t> train(std::span<const TermEntry> entries, std::size_t capacity) {
  std::vector<std::uint8_t> joined;
  std::vector<std::size_t> sizes;
  for (const TermEntry& e : entries) {
    const std::size_t before = joined.size();
    joined.insert(joined.end(), e.key.begin(), e.key.end());
    append_term_info(joined, e.info);
    sizes.push_back(joined.size() - before);
  }
  std::vector<std::uint8_t> dict(capacity);
  const std::size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), joined.data(), sizes.data(),
                                              static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(n)) {
    // A test asked for a trained dictionary over too few entries: a broken setup.
    std::fprintf(stderr, "sstable_writer: dictionary training failed: %s\n", ZDICT_getErrorName(n));
    std::abort();
  }
  dict.resize(n);
  return dict;
}

// Frames of the blocks, from one compression context for the whole file: a context made
// per block cost most of the time of writing a dictionary of many small blocks. The bytes are
// those of zstd_frame.
class BlockCompressor {
 public:
  // `dictionary` must outlive the compressor; null selects compression with no dictionary.
  BlockCompressor(const std::vector<std::uint8_t>* dictionary, int level)
      : dictionary_(dictionary), level_(level) {}
  // The frame of `content`, valid until the next call.
  std::span<const std::uint8_t> frame(std::span<const std::uint8_t> content) {
    const std::size_t bound = ZSTD_compressBound(content.size());
    // The buffer grows to the worst-case bound so a frame always fits and is never shrunk, which
    // is why each returned span is overwritten by the next call.
    if (out_.size() < bound) out_.resize(bound);
    const std::size_t n =
        dictionary_ ? ZSTD_compress_usingDict(cctx_.get(), out_.data(), out_.size(), content.data(),
                                              content.size(), dictionary_->data(),
                                              dictionary_->size(), level_)
                    : ZSTD_compressCCtx(cctx_.get(), out_.data(), out_.size(), content.data(),
                                        content.size(), level_);
    if (ZSTD_isError(n)) std::abort();  // a broken setup, not a case under test
    return std::span(out_).first(n);
  }

 private:
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx_{ZSTD_createCCtx(), ZSTD_freeCCtx};
  std::vector<std::uint8_t> out_;
  const std::vector<std::uint8_t>* dictionary_;
  int level_;
};

}  // namespace

// The field id as four little-endian bytes, then the term: field 1 and "ab" give 01 00 00 00 61
// 62.
std::vector<std::uint8_t> term_key(std::uint32_t field, std::string_view term) {
  std::vector<std::uint8_t> key(4 + term.size());
  for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(field >> (8 * i));
  std::copy(term.begin(), term.end(), key.begin() + 4);
  return key;
}

void append_term_info(std::vector<std::uint8_t>& out, const TermInfo& info) {
  // Inline: tag, count, length, then only the first `len` bytes of data; external: tag then three
  // varints.
  if (info.is_inline()) {
    out.push_back(TERM_INFO_INLINE);
    out.push_back(info.count);
    out.push_back(info.len);
    out.insert(out.end(), info.data.begin(), info.data.begin() + info.len);
  } else {
    out.push_back(TERM_INFO_EXTERNAL);
    append_vint(out, info.opaque_u32);
    append_vint(out, info.postings_offset);
    append_vint(out, info.postings_len);
  }
}

namespace {

// encode_block into `out` (cleared first), whose room serves block after block.
void encode_block_into(std::span<const TermEntry> entries, std::vector<std::uint8_t>& out) {
  // Per entry: varint shared-prefix length with the previous key of the block, varint suffix
  // length, suffix bytes, TermInfo. `prev` starts empty in every block, so its first key is stored
  // whole; "apple" then "apply" gives 4, 1, "y".
  out.clear();
  std::size_t key_bytes = 0;
  for (const TermEntry& e : entries) key_bytes += e.key.size();
  // A size hint only; the vector still grows if an entry needs more.
  out.reserve(key_bytes + 32 * entries.size());  // keys, lengths and TermInfo in one room
  std::span<const std::uint8_t> prev;
  for (const TermEntry& e : entries) {
    const std::size_t shared = shared_prefix(prev, e.key);
    append_vint(out, shared);
    append_vint(out, e.key.size() - shared);
    out.insert(out.end(), e.key.begin() + static_cast<std::ptrdiff_t>(shared), e.key.end());
    append_term_info(out, e.info);
    prev = e.key;
  }
}

}  // namespace

std::vector<std::uint8_t> encode_block(std::span<const TermEntry> entries) {
  std::vector<std::uint8_t> out;
  encode_block_into(entries, out);
  return out;
}

// Two 64-bit hashes of each key set bit (h1 + i*h2) mod num_bits for i below num_hashes; the
// filter has at least 64 bits, so 3 keys at 10 bits per key get 64 bits in one word and 100 keys
// get 1000 bits in 16 words.
std::vector<std::uint8_t> bloom_region(std::span<const std::vector<std::uint8_t>> keys,
                                       std::uint32_t bits_per_key, std::uint32_t num_hashes) {
  const std::uint64_t num_bits = std::max<std::uint64_t>(64, keys.size() * bits_per_key);
  std::vector<std::uint64_t> words((num_bits + 63) / 64);
  for (const auto& key : keys) {
    std::uint64_t h1 = 0xcbf29ce484222325ULL;
    std::uint64_t h2 = 0x84222325cbf29ce4ULL;
    for (const std::uint8_t b : key) {
      h1 = (h1 ^ b) * 0x100000001b3ULL;
      h2 = (h2 * 0x100000001b3ULL) ^ b;
    }
    for (std::uint32_t i = 0; i < num_hashes; ++i) {
      const std::uint64_t bit = h1 % num_bits;
      words[bit / 64] |= std::uint64_t{1} << (bit % 64);
      h1 += h2;
    }
  }
  ByteBuilder b;
  b.u32_le(static_cast<std::uint32_t>(num_bits))
      .u32_le(num_hashes)
      .u32_le(static_cast<std::uint32_t>(words.size()));
  for (const std::uint64_t w : words) b.u64_le(w);
  return b.take();
}

WrittenTerms write_sstable(std::span<const TermEntry> entries,
                           const SSTableWriterOptions& options) {
  // entries_per_block of 0 is treated as 1.
  const std::size_t per_block = std::max<std::size_t>(1, options.entries_per_block);
  std::vector<std::uint8_t> dictionary;
  switch (options.dictionary) {
    case BlockDictionary::None:
      break;
    case BlockDictionary::Trained:
      dictionary = train(entries, options.trained_dictionary_size);
      break;
    case BlockDictionary::Raw:
      dictionary = options.raw_dictionary;
      if (dictionary.empty()) {
        // With no raw dictionary given, the first key of every block is concatenated instead.
        for (std::size_t i = 0; i < entries.size(); i += per_block) {
          dictionary.insert(dictionary.end(), entries[i].key.begin(), entries[i].key.end());
        }
      }
      break;
  }

  WrittenTerms out;
  std::vector<std::uint8_t>& file = out.bytes;
  // The local dictionary outlives the compressor, so the pointer stays valid for every frame.
  BlockCompressor compressor(options.dictionary == BlockDictionary::None ? nullptr : &dictionary,
                             options.level);
  std::vector<std::uint8_t> plain;
  for (std::size_t start = 0; start < entries.size(); start += per_block) {
    const auto run = entries.subspan(start, std::min(per_block, entries.size() - start));
    encode_block_into(run, plain);
    const auto frame = compressor.frame(plain);
    // Each block records its first key, the frame's offset in the file and its compressed length.
    out.blocks.push_back(
        BlockIndexEntry{run.front().key, file.size(), static_cast<std::uint32_t>(frame.size())});
    file.insert(file.end(), frame.begin(), frame.end());
  }

  out.index_offset = file.size();
  ByteBuilder index;
  // The index holds a block count, then each block's first key prefix-compressed against the
  // previous block's first key, with offset and length as varints.
  index.u32_le(static_cast<std::uint32_t>(out.blocks.size()));
  std::span<const std::uint8_t> prev;
  for (const BlockIndexEntry& b : out.blocks) {
    const std::size_t shared = shared_prefix(prev, b.first_key);
    index.vint(shared)
        .vint(b.first_key.size() - shared)
        .raw(std::span(b.first_key).subspan(shared))
        .vint(b.offset)
        .vint(b.length);
    prev = b.first_key;
  }
  std::vector<std::size_t> sparse;
  if (options.sparse_every != 0) {
    // Samples blocks 0, n, 2n and so on; 10 blocks at every 4 gives 0, 4, 8, and 0 writes an empty
    // sparse index.
    for (std::size_t i = 0; i < out.blocks.size(); i += options.sparse_every) sparse.push_back(i);
  }
  index.u32_le(static_cast<std::uint32_t>(sparse.size()));
  for (const std::size_t i : sparse) {
    const auto& key = out.blocks[i].first_key;
    if (key.size() > 0xFFFF) {
      // A sparse entry stores its key behind a u16 length: a test sampled a block whose
      // first key is longer, a broken setup.
      std::fprintf(stderr, "sstable_writer: sparse key of %zu bytes sampled\n", key.size());
      std::abort();
    }
    // A sparse entry is a u16 key length, the key, then the u32 block number.
    index.u16_le(static_cast<std::uint16_t>(key.size()))
        .raw(key)
        .u32_le(static_cast<std::uint32_t>(i));
  }
  file.insert(file.end(), index.bytes().begin(), index.bytes().end());

  if (options.bloom) {
    std::vector<std::vector<std::uint8_t>> keys;
    keys.reserve(entries.size());
    for (const TermEntry& e : entries) keys.push_back(e.key);
    const auto region = bloom_region(keys, options.bloom_bits_per_key, options.bloom_hashes);
    // bloom_offset is set only when the region is written.
    out.bloom_offset = file.size();
    file.insert(file.end(), region.begin(), region.end());
  }
  if (options.dictionary != BlockDictionary::None) {
    // Written for Trained and Raw alike as a u32 length then the bytes, even when the dictionary
    // is empty.
    out.dict_offset = file.size();
    const auto head = ByteBuilder().u32_le(static_cast<std::uint32_t>(dictionary.size())).take();
    file.insert(file.end(), head.begin(), head.end());
    file.insert(file.end(), dictionary.begin(), dictionary.end());
  }

  // The footer is always the last 37 bytes: four u64 fields, one byte, then the magic.
  const auto footer = ByteBuilder()
                          .u64_le(out.index_offset)
                          .u64_le(options.opaque_u64)
                          .u64_le(out.bloom_offset)
                          .u64_le(out.dict_offset)
                          .u8(options.opaque_u8)
                          .u32_le(SSTABLE_MAGIC)
                          .take();
  file.insert(file.end(), footer.begin(), footer.end());
  return out;
}

TermFiles write_term_files(std::span<const TermWithPostings> terms,
                           const SSTableWriterOptions& terms_options,
                           const PostingsWriterOptions& postings_options) {
  PostingsWriter postings(postings_options);
  std::vector<TermEntry> entries;
  entries.reserve(terms.size());
  // Entries keep the order given; write_sstable does not sort them, and each TermInfo comes from
  // PostingsWriter::add in that same order.
  for (const TermWithPostings& t : terms) entries.push_back({t.key, postings.add(t.postings)});
  return TermFiles{write_sstable(entries, terms_options).bytes, postings.take()};
}

// path_ is built from dir_ in the initialiser, so dir_ must be constructed first, which member
// declaration order decides.
TermsFile::TermsFile(const std::vector<std::uint8_t>& bytes) : path_(dir_.path() / "seg.terms") {
  write_bytes_to_file(path_, bytes);
}

IoResult<std::shared_ptr<SSTable>> TermsFile::open(std::size_t cache_blocks) const {
  // The file is opened lazily through the filesystem directory, and an open error is returned
  // unchanged.
  auto handle = FsDirectory(dir_.str()).open_lazy("seg.terms");
  if (!handle) return std::unexpected(handle.error());
  return SSTable::open(*handle, cache_blocks);
}

// Removes only the terms file, not its directory.
void TermsFile::remove() const { std::filesystem::remove(path_); }

}  // namespace kavori::testing
