#pragma once
// BM25 scoring of one term in one segment, and the scorer that walks the term's postings.
//
// The score of a posting depends on its term frequency alone once the term's idf and the
// field's average length are known:
//   score = ((1 + k1) * tf) / ((tf / max(avg_len, 1)) * b + (1 - b)) * k1 + tf) * idf
// The term frequency stands where the document length stands in the usual formula: the
// index keeps no per-document lengths. Every step is a single-precision operation in a
// fixed order, so scores are the same bits on every platform; this file is compiled
// without floating-point contraction for that reason.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "query/query.h"
#include "segment/meta.h"
#include "structures/postings/posting.h"

namespace kavori {

// ln(((N - df) + 0.5) / (df + 0.5) + 1), each step in f32: N and df are first rounded to
// f32. df above N is no error; the idf is then negative.
[[nodiscard]] float bm25_idf(std::uint32_t num_docs, std::uint32_t doc_freq);

// total_tokens / docs_with_field in f32 (each rounded to f32, then one division); 0 for a
// field without statistics or with docs_with_field 0.
[[nodiscard]] float average_field_length(const FieldStats* stats);

// The per-term part of BM25: everything but the term frequency, fixed when built.
class Bm25Weight {
 public:
  static constexpr float K1 = 1.2f;
  static constexpr float B = 0.75f;
  static constexpr float BOOST = 1.0f;
  // Frequencies below this are scored from a table filled by bm25(); its bits are the same.
  static constexpr std::uint32_t SCORE_TABLE_LEN = 64;

  Bm25Weight(float idf, float avg_len);

  [[nodiscard]] float score(std::uint32_t tf) const {
    if (tf < SCORE_TABLE_LEN) [[likely]]
      return table_[tf];
    return bm25(static_cast<float>(tf));
  }
  // The score of a term frequency, step by step in f32.
  [[nodiscard]] float bm25(float tf) const;

  [[nodiscard]] float idf() const { return idf_; }
  [[nodiscard]] float avg_len() const { return avg_len_; }

  // A bound that no score(tf) exceeds, for any tf, or nothing unless the idf and the bound
  // are normal, positive floats (otherwise scores can be negative, not numbers, infinite,
  // or rounded beyond any relative margin, and nothing bounds a sum).
  [[nodiscard]] std::optional<double> max_score() const;

 private:
  float idf_;
  float avg_len_;
  float len_norm_;  // max(avg_len, 1), and 1 when avg_len is NaN
  std::array<float, SCORE_TABLE_LEN> table_;
};

// One term of one segment as a boolean evaluation holds it: the cursor over its postings
// (exhausted when the term does not occur) and its BM25 weight, by value.
struct TermClause {
  BlockPostingIterator postings;
  Bm25Weight weight;
};

// The scorer of a term: the cursor over its postings plus its BM25 weight. The cursor
// keeps docs strictly ascending on any data, which gives this scorer the scorer contract.
class TermScorer final : public Scorer {
 public:
  TermScorer(BlockPostingIterator postings, float idf, float avg_len)
      : postings_(std::move(postings)), weight_(idf, avg_len) {}
  // The same with a weight already built (its score table is copied, not filled again).
  TermScorer(BlockPostingIterator postings, const Bm25Weight& weight)
      : postings_(std::move(postings)), weight_(weight) {}

  [[nodiscard]] std::uint32_t doc() const override { return postings_.doc(); }
  // 0 when exhausted (the cursor reports frequency 0 there).
  [[nodiscard]] float score() override { return weight_.score(postings_.term_freq()); }
  std::uint32_t advance() override { return postings_.advance(); }
  std::uint32_t seek(std::uint32_t target) override { return postings_.seek(target); }
  [[nodiscard]] std::uint32_t size_hint() const override { return 0; }

  // Measured on 1,000,000 postings: 3.3 ns per posting, against 5.3 ns for the loop of
  // virtual calls.
  void collect_all(TopKCollector& collector) override;

  [[nodiscard]] const Bm25Weight& weight() const { return weight_; }

 private:
  BlockPostingIterator postings_;
  Bm25Weight weight_;
};

}  // namespace kavori
