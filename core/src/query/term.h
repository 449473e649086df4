#pragma once
// The query of one term in one field, and the optional index-wide statistics it can carry.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"
#include "query/query.h"
#include "query/term_scorer.h"
#include "schema.h"
#include "util/siphash.h"

namespace kavori {

// Off the read path: held by TermQuery after with_global_stats(); no module query reaches it.
// Index-wide statistics that override a segment's own: per-term idf under the key
// "<field name>:<term>" (matched by exact bytes) and one average field length. Immutable
// once built; shared read-only between queries.
class GlobalStats {
 public:
  struct TermStats {
    float idf = 0.0f;
  };
  using TermMap = std::unordered_map<std::string, TermStats, SeededStringHash, std::equal_to<>>;

  GlobalStats(TermMap terms, float avg_field_len)
      : terms_(std::move(terms)), avg_field_len_(avg_field_len) {}

  // The idf stored under "<field_name>:<term>", or nothing.
  [[nodiscard]] std::optional<float> get_idf(std::string_view field_name,
                                             std::string_view term) const;
  [[nodiscard]] float avg_field_len() const { return avg_field_len_; }

 private:
  TermMap terms_;
  float avg_field_len_;
};

class TermQuery final : public Query {
 public:
  // The term is lower-cased as a whole with the full Unicode mapping (a capital sigma at
  // the end of a word becomes the final sigma); no tokenizer runs, so a term with spaces
  // stays one term. Never fails.
  TermQuery(Field field, std::string_view term);

  // The same query scored with index-wide statistics; `field_name` is the first part of
  // the statistics' keys.
  [[nodiscard]] TermQuery with_global_stats(std::string field_name,
                                            std::shared_ptr<const GlobalStats> stats) &&;

  [[nodiscard]] Field field() const { return field_; }
  // The lower-cased term, as looked up.
  [[nodiscard]] const std::string& term() const { return term_; }

  // EmptyScorer when the term does not occur in the segment; otherwise a TermScorer with
  // the segment's (or the global) statistics. A lookup error is returned unchanged.
  [[nodiscard]] Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader) const override;
  // Exact: the term's document count in the segment (0 when absent).
  [[nodiscard]] Result<std::uint32_t> count_estimate(const SegmentReader& reader) const override;

  [[nodiscard]] const TermQuery* as_term_query() const override { return this; }

  // The cursor and weight of this term in the segment (an exhausted cursor when the term
  // does not occur), for an evaluation that drives the postings itself. The lookup is the
  // one scorer() makes; its error is returned unchanged.
  [[nodiscard]] Result<TermClause> clause(const SegmentReader& reader) const;

  // The scorer over a posting list already looked up, with the segment's document count and
  // the field's statistics (nullptr: none).
  [[nodiscard]] std::unique_ptr<TermScorer> make_scorer(const BlockPostingList& list,
                                                        std::uint32_t num_docs,
                                                        const FieldStats* field_stats) const;

 private:
  [[nodiscard]] Bm25Weight weight(const BlockPostingList& list, std::uint32_t num_docs,
                                  const FieldStats* field_stats) const;

  std::string term_;
  std::optional<std::string> field_name_;
  std::shared_ptr<const GlobalStats> global_stats_;
  Field field_;
};

}  // namespace kavori
