#pragma once
// The score of a document under a boolean query: the f32 sum of its clause scores.

namespace kavori {

// Starts from +0.0 and adds the scores of the clauses that hold the document in clause
// order (the must clauses, then the should clauses, each in the order added), one f32
// rounding per addition. f32 addition is not associative, and +0.0 plus -0.0 is +0.0, so
// the order and the start are part of the score's bits: every evaluation of a boolean
// query, the generic one and the term evaluation's algorithms, adds through this type, so
// they give the same bits.
class ClauseScoreSum {
 public:
  void add(float score) { sum_ += score; }
  [[nodiscard]] float value() const { return sum_; }
  // The sum, and back to +0.0 for the next document.
  float take() {
    const float sum = sum_;
    sum_ = 0.0f;
    return sum;
  }

 private:
  float sum_ = 0.0f;
};

}  // namespace kavori
