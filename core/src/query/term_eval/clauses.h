#pragma once
// The clauses of a boolean query of terms as the term evaluation holds them (each one's
// cursor and BM25 weight by value), and the cursor steps that its algorithms share.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "query/term_scorer.h"

namespace kavori::term_eval {

using Clauses = std::vector<TermClause>;

// True when a clause holds `doc`: each is sought to it in order, up to the first that does
// (BooleanScorer's exclusion by must-not clauses).
inline bool any_holds(Clauses& clauses, std::uint32_t doc) {
  for (auto& c : clauses) {
    if (c.postings.seek(doc) == doc) return true;
  }
  return false;
}

// Seeks every cursor below `doc` to it.
inline void bring_up(Clauses& clauses, std::uint32_t doc) {
  for (auto& c : clauses) {
    if (c.postings.doc() < doc) c.postings.seek(doc);
  }
}

// The cursors of a list of clauses as the match steps of query/match_steps.h take them
// (Cursors), their count fixed at compile time for the common must lists (N = 1 or 2) or
// not (N = 0), so that the loops over them unroll.
template <std::size_t N>
class ClauseCursors {
 public:
  explicit ClauseCursors(Clauses& clauses)
      : data_(clauses.data()), n_(N == 0 ? clauses.size() : N) {}
  [[nodiscard]] std::size_t size() const { return N == 0 ? n_ : N; }
  [[nodiscard]] TermClause& operator[](std::size_t i) const { return data_[i]; }
  [[nodiscard]] TermClause* begin() const { return data_; }
  [[nodiscard]] TermClause* end() const { return data_ + size(); }

  [[nodiscard]] std::uint32_t doc(std::size_t i) const { return data_[i].postings.doc(); }
  std::uint32_t seek(std::size_t i, std::uint32_t target) const {
    return data_[i].postings.seek(target);
  }
  void advance(std::size_t i) const { data_[i].postings.advance(); }

 private:
  TermClause* data_;
  std::size_t n_;
};

}  // namespace kavori::term_eval
