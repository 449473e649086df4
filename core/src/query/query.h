#pragma once
// Queries and scorers.
//
// A `Query` says what to find. For one segment at a time it builds a `Scorer`: a cursor over
// that segment's matching documents in increasing local id order, with a score for the
// current one. Queries are immutable once built and may serve any number of segments from
// any number of threads; a scorer belongs to one segment and one caller.
//
// Scorer contract (every scorer in this library keeps it, on any data, damaged posting
// lists included, so that no search can go backwards or loop):
//   - doc() values only grow: each advance() returns a doc above the current one or
//     TERMINATED, and seek() never returns a doc below the current one;
//   - once doc() is TERMINATED it stays TERMINATED;
//   - scorers never fail: damaged data gives fewer matches, not an error.

#include <cstdint>
#include <memory>

#include "error.h"
#include "structures/postings/terminated.h"

namespace kavori {

class SegmentReader;
class TermQuery;
class TopKCollector;

class Scorer {
 public:
  virtual ~Scorer() = default;
  Scorer() = default;
  Scorer(const Scorer&) = delete;
  Scorer& operator=(const Scorer&) = delete;

  // The current document, or TERMINATED. Does not move the scorer.
  [[nodiscard]] virtual std::uint32_t doc() const = 0;
  // The score of the current document.
  [[nodiscard]] virtual float score() = 0;
  // Moves to the next matching document and returns it, or TERMINATED.
  virtual std::uint32_t advance() = 0;
  // Moves to the first matching document at or after `target` and returns it, or
  // TERMINATED if none. Never moves backwards: if doc() >= target already, returns doc().
  virtual std::uint32_t seek(std::uint32_t target) = 0;
  // An estimate of the number of matches (0 from the leaf scorers).
  [[nodiscard]] virtual std::uint32_t size_hint() const = 0;

  // Offers every match from the current one on to `collector`: doc() once, then score()
  // and advance() until TERMINATED. Leaf scorers override it with the same loop over their
  // cursor, without a virtual call per posting; matches and scores do not change.
  virtual void collect_all(TopKCollector& collector);
};

class Query {
 public:
  virtual ~Query() = default;

  // The scorer of this query for one segment. Holds `reader` only for the call; the
  // scorer owns everything it needs afterwards.
  [[nodiscard]] virtual Result<std::unique_ptr<Scorer>> scorer(
      const SegmentReader& reader) const = 0;
  // An estimate of how many documents of the segment match (exact for a term).
  [[nodiscard]] virtual Result<std::uint32_t> count_estimate(const SegmentReader& reader) const = 0;

  // This query as a term query, or nullptr: a boolean query whose clauses are all terms
  // evaluates their postings directly instead of through one scorer per clause.
  [[nodiscard]] virtual const TermQuery* as_term_query() const { return nullptr; }
};

// Matches nothing.
class EmptyScorer final : public Scorer {
 public:
  [[nodiscard]] std::uint32_t doc() const override { return TERMINATED; }
  [[nodiscard]] float score() override { return 0.0f; }
  std::uint32_t advance() override { return TERMINATED; }
  std::uint32_t seek(std::uint32_t) override { return TERMINATED; }
  [[nodiscard]] std::uint32_t size_hint() const override { return 0; }
};

}  // namespace kavori
