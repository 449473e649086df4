#pragma once
// The clauses of a boolean query of terms as the term evaluation holds them (each one's
// cursor and BM25 weight by value), and their cursors as the steps of query/match_steps.h
// take them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "query/match_steps.h"
#include "query/term_scorer.h"

namespace kavori::term_eval {

using Clauses = std::vector<TermClause>;

// The cursors of a list of clauses (Cursors), their count fixed at compile time for the
// common must lists (N = 1 or 2) or not (N = 0), so that the loops over them unroll. A view:
// the list keeps the clauses.
template <std::size_t N>
class ClauseCursors {
 public:
  explicit ClauseCursors(Clauses& clauses)
      : data_(clauses.data()), n_(N == 0 ? clauses.size() : N) {}
  // The same cursors with their count known only at run time.
  template <std::size_t M>
  explicit ClauseCursors(const ClauseCursors<M>& other) requires(N == 0)
      : data_(other.begin()), n_(other.size()) {}

  [[nodiscard]] std::size_t size() const { return N == 0 ? n_ : N; }
  [[nodiscard]] TermClause& operator[](std::size_t i) const { return data_[i]; }
  [[nodiscard]] TermClause* begin() const { return data_; }
  [[nodiscard]] TermClause* end() const { return data_ + size(); }

  [[nodiscard]] std::uint32_t doc(std::size_t i) const { return data_[i].postings.doc(); }
  std::uint32_t seek(std::size_t i, std::uint32_t target) const {
    return data_[i].postings.seek(target);
  }
  void advance(std::size_t i) const { data_[i].postings.advance(); }
  [[nodiscard]] float score(std::size_t i) const {
    return data_[i].weight.score(data_[i].postings.term_freq());
  }

 private:
  TermClause* data_;
  std::size_t n_;
};

// A list of clauses of any length.
using AnyClauses = ClauseCursors<0>;

static_assert(Cursors<ClauseCursors<0>> && Cursors<ClauseCursors<1>> && Cursors<ClauseCursors<2>>);

}  // namespace kavori::term_eval
