/*
 * Turns a term into per-segment scoring. Each entry point looks up the term's postings through the
 * reader, and an absent term is not an error. The weight takes its idf from the global statistics
 * when the query carries them together with a field name and the key is present; otherwise it uses
 * the segment's document count and the term's document count. The average field length comes from
 * the global statistics whenever they are set.
 */
#include "query/term.h"

#include <utility>

#include "segment/reader.h"
#include "tokenizer/lowercase.h"

namespace kavori {

std::optional<float> GlobalStats::get_idf(std::string_view field_name,
                                          std::string_view term) const {
  // An empty map answers at once, without building a key.
  if (terms_.empty()) return std::nullopt;
  // The key is built as field name, ':', term, to match the "<field name>:<term>" form of the
  // stored keys.
  std::string key;
  key.reserve(field_name.size() + 1 + term.size());
  key.append(field_name).push_back(':');
  key.append(term);
  const auto it = terms_.find(std::string_view(key));
  if (it == terms_.end()) return std::nullopt;
  return it->second.idf;
}

TermQuery::TermQuery(Field field, std::string_view term)
    : term_(to_lowercase_full(term)), field_(field) {}

TermQuery TermQuery::with_global_stats(std::string field_name,
                                       std::shared_ptr<const GlobalStats> stats) && {
  field_name_ = std::move(field_name);
  global_stats_ = std::move(stats);
  // Rvalue-qualified: the query moves itself, stats attached, into the result.
  return std::move(*this);
}

Bm25Weight TermQuery::weight(const BlockPostingList& list, std::uint32_t num_docs,
                             const FieldStats* field_stats) const {
  std::optional<float> idf;
  // The term is well-formed UTF-8 already (lower-casing replaces ill-formed sequences), so
  // its bytes serve as the key's text unchanged.
  if (global_stats_ && field_name_) idf = global_stats_->get_idf(*field_name_, term_);
  // Falls back when there are no global stats, no field name, or no entry for this key.
  if (!idf) idf = bm25_idf(num_docs, list.doc_count());
  // The average length does not follow the idf's source: global stats set it even when the idf
  // fell back.
  const float avg_len =
      global_stats_ ? global_stats_->avg_field_len() : average_field_length(field_stats);
  return Bm25Weight(*idf, avg_len);
}

std::unique_ptr<TermScorer> TermQuery::make_scorer(const BlockPostingList& list,
                                                   std::uint32_t num_docs,
                                                   const FieldStats* field_stats) const {
  const Bm25Weight w = weight(list, num_docs, field_stats);
  return std::make_unique<TermScorer>(list.iterator(), w);
}

namespace {

// nullptr when the segment records no statistics for the field.
const FieldStats* field_stats_of(const SegmentReader& reader, Field field) {
  const auto& stats = reader.meta().field_stats;
  const auto it = stats.find(field);
  return it == stats.end() ? nullptr : &it->second;
}

}  // namespace

Result<std::unique_ptr<Scorer>> TermQuery::scorer(const SegmentReader& reader) const {
  KV_ASSIGN_OR_RETURN(std::optional<BlockPostingList> list, reader.get_postings(field_, term_));
  if (!list) return std::make_unique<EmptyScorer>();
  return make_scorer(*list, reader.meta().num_docs, field_stats_of(reader, field_));
}

Result<TermClause> TermQuery::clause(const SegmentReader& reader) const {
  KV_ASSIGN_OR_RETURN(std::optional<BlockPostingList> list, reader.get_postings(field_, term_));
  // An absent term gets a default cursor, which the header calls exhausted, and a zero weight, so
  // it never matches.
  if (!list) return TermClause{BlockPostingIterator(), Bm25Weight(0.0f, 0.0f)};
  return TermClause{list->iterator(),
                    weight(*list, reader.meta().num_docs, field_stats_of(reader, field_))};
}

Result<std::uint32_t> TermQuery::count_estimate(const SegmentReader& reader) const {
  KV_ASSIGN_OR_RETURN(std::optional<BlockPostingList> list, reader.get_postings(field_, term_));
  return list ? list->doc_count() : 0u;
}

}  // namespace kavori
