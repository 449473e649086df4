#include "query/term_scorer.h"

#include <cmath>
#include <limits>

#include "query/collector.h"

namespace kavori {

float bm25_idf(std::uint32_t num_docs, std::uint32_t doc_freq) {
  const float n = static_cast<float>(num_docs);
  const float df = static_cast<float>(doc_freq);
  const float numerator = (n - df) + 0.5f;
  const float denominator = df + 0.5f;
  return std::log(numerator / denominator + 1.0f);
}

float average_field_length(const FieldStats* stats) {
  if (stats == nullptr || stats->docs_with_field == 0) return 0.0f;
  return static_cast<float>(stats->total_tokens) / static_cast<float>(stats->docs_with_field);
}

namespace {

// The steps of Bm25Weight::bm25, inline so that the table's fill runs four or eight
// frequencies per instruction: each lane does the same single-precision operations in the
// same order, so the bits are those of the scalar steps.
inline float bm25_steps(float tf, float len_norm, float idf) {
  const float tb = tf * Bm25Weight::BOOST;
  const float numerator = (1.0f + Bm25Weight::K1) * tb;
  const float norm = (tf / len_norm) * Bm25Weight::B + (1.0f - Bm25Weight::B);
  const float denominator = norm * Bm25Weight::K1 + tb;
  return (numerator / denominator) * idf;
}

}  // namespace

Bm25Weight::Bm25Weight(float idf, float avg_len)
    : idf_(idf), avg_len_(avg_len), len_norm_(avg_len > 1.0f ? avg_len : 1.0f) {
  const float len_norm = len_norm_;
  for (std::uint32_t tf = 0; tf < SCORE_TABLE_LEN; ++tf) {
    table_[tf] = bm25_steps(static_cast<float>(tf), len_norm, idf);
  }
}

float Bm25Weight::bm25(float tf) const { return bm25_steps(tf, len_norm_, idf_); }

std::optional<double> Bm25Weight::max_score() const {
  // Relative rounding bounds hold for normal floats only: a subnormal idf rounds scores to a
  // few multiples of the smallest float (a score of 2 units against a real value of 1.75),
  // and a bound above FLT_MAX belongs to scores that can overflow to infinity.
  if (!(idf_ >= std::numeric_limits<float>::min()) || !std::isfinite(idf_)) return std::nullopt;
  // In real arithmetic (with the f32 constants), bm25(tf) = c1 * idf / ((b / len_norm +
  // (1 - b) / tf) * k1 + 1) rises with tf towards c1 * idf / (1 + k1 * b / len_norm). The f32
  // steps round the numerator up at most once, the denominator down at most five times,
  // then the quotient and the product once each: within (1 + u)^3 / (1 - u)^5 < 1 + 9u of the
  // real value (u = 2^-24), well inside the margin of 2^-18. len_norm >= 1 (or infinite),
  // so the division is sound. Those relative bounds need normal values: the product is one
  // (for tf >= 1 the quotient is about 1 or more, and the idf is normal), and tf / len_norm,
  // which can underflow for a huge average, is added to 1 - b, beside which its error is
  // far below u.
  const double c1 = static_cast<double>(1.0f + K1);
  const double limit = c1 * static_cast<double>(idf_) /
                       (1.0 + static_cast<double>(K1) * static_cast<double>(B) / len_norm_);
  const double bound = limit * (1.0 + 0x1p-18);
  if (!(bound >= static_cast<double>(std::numeric_limits<float>::min()) &&
        bound <= static_cast<double>(std::numeric_limits<float>::max()))) {
    return std::nullopt;
  }
  return bound;
}

void TermScorer::collect_all(TopKCollector& collector) {
  for (std::uint32_t d = postings_.doc(); d != TERMINATED; d = postings_.advance()) {
    collector.collect(d, weight_.score(postings_.term_freq()));
  }
}

}  // namespace kavori
