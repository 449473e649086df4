#include "query/boolean.h"

#include <algorithm>
#include <utility>

#include "query/match_steps.h"
#include "query/term.h"
#include "query/term_eval/term_boolean.h"

namespace kavori {

namespace {

// Child scorers as the match steps take them (Cursors): the list's start and length as they
// stand when a step takes it.
class ChildScorers {
 public:
  explicit ChildScorers(BooleanScorer::Scorers& scorers)
      : data_(scorers.data()), n_(scorers.size()) {}

  [[nodiscard]] std::size_t size() const { return n_; }
  [[nodiscard]] std::uint32_t doc(std::size_t i) const { return data_[i]->doc(); }
  std::uint32_t seek(std::size_t i, std::uint32_t target) const { return data_[i]->seek(target); }
  void advance(std::size_t i) const { data_[i]->advance(); }
  [[nodiscard]] float score(std::size_t i) const { return data_[i]->score(); }

 private:
  std::unique_ptr<Scorer>* data_;
  std::size_t n_;
};

[[nodiscard]] bool all_terms(const std::vector<std::unique_ptr<Query>>& clauses) {
  return std::all_of(clauses.begin(), clauses.end(),
                     [](const auto& c) { return c->as_term_query() != nullptr; });
}

// The three lists of a scorer, one entry per clause.
template <typename List>
struct ClauseLists {
  List must;
  List should;
  List must_not;
};

// Builds `build(clause)` for every must clause in order, then every should clause, then
// every must-not clause. The first error is returned unchanged and no later clause is
// asked.
template <typename List, typename Build>
[[nodiscard]] Result<ClauseLists<List>> build_lists(const BooleanQuery& query, const Build& build) {
  ClauseLists<List> lists;
  const std::pair<const std::vector<std::unique_ptr<Query>>*, List*> parts[] = {
      {&query.must_clauses(), &lists.must},
      {&query.should_clauses(), &lists.should},
      {&query.must_not_clauses(), &lists.must_not}};
  for (const auto& [clauses, out] : parts) {
    out->reserve(clauses->size());
    for (const auto& clause : *clauses) {
      KV_ASSIGN_OR_RETURN(auto built, build(*clause));
      out->push_back(std::move(built));
    }
  }
  return lists;
}

}  // namespace

Result<std::unique_ptr<Scorer>> BooleanQuery::scorer(const SegmentReader& reader) const {
  if (!all_terms(must_) || !all_terms(should_) || !all_terms(must_not_)) {
    return generic_scorer(reader);
  }
  // The same lookups in the same order as the clause scorers make them.
  KV_ASSIGN_OR_RETURN(auto lists,
                      build_lists<TermBooleanScorer::Clauses>(*this, [&](const Query& clause) {
                        return clause.as_term_query()->clause(reader);
                      }));
  return std::make_unique<TermBooleanScorer>(std::move(lists.must), std::move(lists.should),
                                             std::move(lists.must_not), pruning_);
}

Result<std::unique_ptr<Scorer>> BooleanQuery::generic_scorer(const SegmentReader& reader) const {
  KV_ASSIGN_OR_RETURN(auto lists,
                      build_lists<BooleanScorer::Scorers>(
                          *this, [&](const Query& clause) { return clause.scorer(reader); }));
  return std::make_unique<BooleanScorer>(std::move(lists.must), std::move(lists.should),
                                         std::move(lists.must_not));
}

Result<std::uint32_t> BooleanQuery::count_estimate(const SegmentReader& reader) const {
  if (!must_.empty()) {
    std::uint32_t smallest = TERMINATED;
    for (const auto& clause : must_) {
      KV_ASSIGN_OR_RETURN(std::uint32_t n, clause->count_estimate(reader));
      smallest = std::min(smallest, n);
    }
    return smallest;
  }
  std::uint32_t sum = 0;  // unsigned: wraps at 2^32
  for (const auto& clause : should_) {
    KV_ASSIGN_OR_RETURN(std::uint32_t n, clause->count_estimate(reader));
    sum += n;
  }
  return sum;
}

// The child scorers as the match steps take them (ClauseLists).
struct BooleanScorer::Lists {
  BooleanScorer& scorer;

  [[nodiscard]] ChildScorers must() const { return ChildScorers(scorer.must_); }
  [[nodiscard]] ChildScorers should() const { return ChildScorers(scorer.should_); }
  [[nodiscard]] ChildScorers must_not() const { return ChildScorers(scorer.must_not_); }
};

BooleanScorer::BooleanScorer(Scorers must, Scorers should, Scorers must_not)
    : must_(std::move(must)), should_(std::move(should)), must_not_(std::move(must_not)) {
  doc_ = next_match(Lists{*this}, 0);
}

float BooleanScorer::score() { return match_score(Lists{*this}, doc_); }

std::uint32_t BooleanScorer::advance() { return doc_ = advance_match(Lists{*this}, doc_); }

std::uint32_t BooleanScorer::seek(std::uint32_t target) {
  return doc_ = seek_match(Lists{*this}, doc_, target);
}

std::uint32_t BooleanScorer::size_hint() const {
  if (!must_.empty()) {
    std::uint32_t smallest = TERMINATED;
    for (const auto& s : must_) smallest = std::min(smallest, s->size_hint());
    return smallest;
  }
  std::uint32_t sum = 0;
  for (const auto& s : should_) sum += s->size_hint();
  return sum;
}

}  // namespace kavori
