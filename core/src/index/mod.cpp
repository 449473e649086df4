/*
 * Opens an index directory and keeps its list of segment readers current. open decodes
 * schema.json, loads the segments through load_segments, creates the thread pool and hands
 * everything to the constructor; reload runs the same load_segments and swaps the new list in
 * under the writer lock. doc, num_docs, num_segments and segment_readers take the shared lock only
 * to walk or copy the list, so they run alongside each other and each sees either the old list or
 * the new one, never a mix.
 */
#include "index/mod.h"

#include <mutex>
#include <utility>

#include "json/json.h"

namespace kavori {

Index::Index(Private, IndexConfig config, std::shared_ptr<const FsDirectory> directory,
             std::shared_ptr<const Schema> schema, std::shared_ptr<CacheBudget> cache_budget,
             SegmentList segments, std::unique_ptr<ThreadPool> pool,
             std::vector<Field> default_fields, std::shared_ptr<TokenizerRegistry> tokenizers)
    : default_fields_(std::move(default_fields)),
      config_(std::move(config)),
      directory_(std::move(directory)),
      schema_(std::move(schema)),
      cache_budget_(std::move(cache_budget)),
      tokenizers_(std::move(tokenizers)),
      thread_pool_(std::move(pool)),
      segments_(std::move(segments)) {}

// The settings are always the defaults; `path` goes unchanged into the directory.
Result<std::shared_ptr<Index>> Index::open(std::string path) {
  IndexConfig config = IndexConfig::default_();
  auto directory = std::make_shared<const FsDirectory>(std::move(path));

  KV_ASSIGN_OR_RETURN(LoadedFile schema_file, directory->open_read("schema.json"));
  const OwnedBytes schema_bytes = schema_file.read_bytes();
  auto decoded = json::from_json_slice<Schema>(schema_bytes.as_slice());
  // The JSON error text, which already carries line and column, becomes the message of a
  // serialization error.
  if (!decoded) return std::unexpected(Error::serialization(std::move(decoded.error().message)));
  auto schema = std::make_shared<const Schema>(std::move(*decoded));

  // The one budget made here is used for the first load and kept in the Index, so every later
  // reload draws on the same budget.
  auto cache_budget = make_cache_budget();
  KV_ASSIGN_OR_RETURN(SegmentList segments,
                      load_segments(*directory, schema, config, cache_budget));

  // The pool is sized by num_threads; failing to create it ends the open, and the segments already
  // loaded are dropped with this frame.
  auto pool = ThreadPool::create(config.num_threads);
  if (!pool) return std::unexpected(std::move(pool).error());

  std::vector<Field> default_fields = schema->default_search_fields();
  auto tokenizers = TokenizerRegistry::default_();

  // Private{} can be built only inside Index, so this public constructor is reachable only through
  // open, while make_shared can still call it.
  return std::make_shared<Index>(Private{}, std::move(config), std::move(directory),
                                 std::move(schema), std::move(cache_budget), std::move(segments),
                                 std::move(*pool), std::move(default_fields),
                                 std::move(tokenizers));
}

Result<SegmentList> Index::load_segments(const FsDirectory& dir,
                                         const std::shared_ptr<const Schema>& schema,
                                         const IndexConfig& config,
                                         const std::shared_ptr<CacheBudget>& cache_budget) {
  SegmentList segments;
  // A directory without segments.json opens as an index with no segments, not as an error.
  if (!dir.exists("segments.json")) return segments;

  KV_ASSIGN_OR_RETURN(LoadedFile file, dir.open_read("segments.json"));
  const OwnedBytes bytes = file.read_bytes();
  auto ids = json::from_json_slice<std::vector<std::string>>(bytes.as_slice());
  if (!ids) return std::unexpected(Error::serialization(std::move(ids.error().message)));

  // Each reader is opened with the count of documents before it: segments of 100 and 50 documents
  // get offsets 0 and 100.
  std::uint32_t offset = 0;
  VectorFileCache vector_files;  // each codebook or centroids file read once for all segments
  for (const std::string& text : *ids) {
    std::optional<SegmentId> id = parse_segment_id(text);
    // The first id that does not parse ends the whole load; readers opened before it are dropped
    // with `segments`.
    if (!id) return std::unexpected(Error::corruption("Invalid segment ID: " + text));
    KV_ASSIGN_OR_RETURN(SegmentReader reader,
                        SegmentReader::open(dir, *id, schema, offset, config.cache_blocks,
                                            cache_budget, &vector_files));
    offset += reader.num_docs();
    segments.push_back(std::make_shared<const SegmentReader>(std::move(reader)));
  }
  return segments;
}

SegmentList Index::segment_readers() const {
  std::shared_lock lock(segments_mutex_);
  return segments_;
}

Status Index::reload() {
  // Everything is loaded before the lock is taken, so no file work happens under it, and a failure
  // returns before the current list is touched.
  KV_ASSIGN_OR_RETURN(SegmentList fresh,
                      load_segments(*directory_, schema_, config_, cache_budget_));
  SegmentList old;
  {
    std::unique_lock lock(segments_mutex_);
    // The swap moves the old readers into `old` rather than dropping them, so releasing them
    // happens after the lock is let go.
    old.swap(segments_);
    segments_ = std::move(fresh);
  }
  // The index's references to the old readers go once the lock is let go: the last one of a
  // reader closes its files, which is file work. A reader that a snapshot still holds lives
  // on.
  old.clear();
  return {};
}

// Example: segments of 100 and 50 documents and doc_id 120; the first ends at 100, so base becomes
// 100; the second ends at 150, so it holds the id and is asked for local id 20.
Result<std::optional<Document>> Index::doc(std::uint32_t doc_id) const {
  // Only the segment that holds the id is kept from the snapshot (the lock is held for the
  // walk alone, never for the fetch).
  std::shared_ptr<const SegmentReader> segment;
  std::uint32_t base = 0;
  {
    std::shared_lock lock(segments_mutex_);
    for (const auto& candidate : segments_) {
      const std::uint32_t end = base + candidate->num_docs();
      if (doc_id < end) {
        segment = candidate;
        break;
      }
      base = end;
    }
  }
  // An id at or past the total document count is an empty result, not an error.
  if (!segment) return std::optional<Document>();
  return segment->doc(doc_id - base);
}

std::uint32_t Index::num_docs() const {
  std::shared_lock lock(segments_mutex_);
  std::uint32_t total = 0;
  // Counted under the shared lock so the sum is over one list, not partly over a list that reload
  // swaps in.
  for (const auto& segment : segments_) total += segment->num_docs();
  return total;
}

std::size_t Index::num_segments() const {
  std::shared_lock lock(segments_mutex_);
  return segments_.size();
}

}  // namespace kavori
