#pragma once
// The must loop of the term evaluation: the steps by which it goes from one match of the
// must clauses to the next, the offer of each match to the collector, and the loop over
// them (walk_must) that the must algorithms share: the plain steps (collect_must_steps,
// here), the two-must merge (must_intersection.h) and the walk of a must clause against a
// must-not clause (must_not_exclusion.h) each run it, the last two with a step of their
// own through the decoded blocks.
//
// Why the loop finds BooleanScorer's matches with the same cursor calls: advance_must takes
// the steps of advance_match (query/match_steps.h) from a match on which every must cursor
// stands: they all advance, so the first cursor's advance() already gives the candidate it
// stands on, and the leapfrog and the must-not test follow, as next_must_match runs them. A
// block step that reads decoded blocks instead argues at its head that it lands every
// cursor where those calls would, so every cursor sees the same calls that leave a block.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "query/collector.h"
#include "query/match_steps.h"
#include "query/score_sum.h"
#include "query/term_eval/clauses.h"
#include "query/term_eval/entry_bar.h"

namespace kavori::term_eval {

// Where a step of the must loop leads: the next match, a candidate that a must-not cursor
// holds (the loop goes on from it, every must cursor standing on it), the end, or, for a
// step through decoded blocks, matches the step offered itself (the loop goes on from the
// last doc the step read, on which the must cursors stand).
struct MustStep {
  enum class Kind : std::uint8_t { Match, Rejected, End, OfferedFromBlocks };
  Kind kind;
  std::uint32_t doc;

  [[nodiscard]] static MustStep end() { return {Kind::End, TERMINATED}; }
  [[nodiscard]] static MustStep offered_from_blocks() {
    return {Kind::OfferedFromBlocks, TERMINATED};
  }
  // The candidate after a pass, on which every must cursor stands (TERMINATED: the end),
  // judged by the must-not cursors.
  [[nodiscard, gnu::always_inline]] static MustStep judge(std::uint32_t c,
                                                          const AnyClauses& must_not) {
    if (c == TERMINATED) return end();
    return {any_holds(must_not, c) ? Kind::Rejected : Kind::Match, c};
  }
};

// next_must_match from `from`, out of the loop: for cursors that did not move above the
// doc they stood on, which only damaged lists make.
[[gnu::cold]] std::uint32_t restart_must(const AnyClauses& must, const AnyClauses& must_not,
                                         std::uint32_t from);

// One step of advance_match from `previous`, the match or rejected candidate on which every
// must cursor stands: they all advance, and the first one's new doc, above `previous`, is
// the candidate on which it already stands, so the pass starts with the second; the
// must-not cursors judge the result.
template <std::size_t N>
[[gnu::always_inline]] inline MustStep advance_must(const ClauseCursors<N>& must,
                                                    const AnyClauses& must_not,
                                                    std::uint32_t previous) {
  std::uint32_t c = must[0].postings.advance();
  for (std::size_t i = 1; i < must.size(); ++i) must[i].postings.advance();
  if (c == TERMINATED) return MustStep::end();
  if (c <= previous) [[unlikely]] {  // never from these cursors; the general steps
    c = restart_must(AnyClauses(must), must_not, previous + 1);
    return c == TERMINATED ? MustStep::end() : MustStep{MustStep::Kind::Match, c};
  }
  return MustStep::judge(leapfrog(must, c, 1, 1), must_not);
}

// The sum of the must scores at the doc on which every must cursor stands.
template <std::size_t N>
[[gnu::always_inline]] inline ClauseScoreSum must_score(const ClauseCursors<N>& must) {
  ClauseScoreSum total;
  for (const auto& m : must) total.add(m.weight.score(m.postings.term_freq()));
  return total;
}

// Offers a match of the must clauses, with the sum of its must scores, to the collector:
// the should scores added, then the collector's own test before the call. Beside must
// clauses, the should clauses only add to a match's score, so with a bound on them a match
// whose must scores plus that bound cannot enter is not sought in them.
class MustMatchOffer {
 public:
  // `should_bound`: the sum of the should clauses' bounds, given only when every must and
  // should clause has one and pruning is on.
  MustMatchOffer(Clauses& should, std::optional<double> should_bound, TopKCollector& collector)
      : should_(should),
        collector_(collector),
        prune_(should_bound.has_value()),
        should_bound_(should_bound.value_or(0.0)),
        bar_(should.size(), collector),
        any_should_(!should.empty()) {}

  [[gnu::always_inline]] void operator()(std::uint32_t c, ClauseScoreSum total) {
    if (any_should_) {
      if (prune_ && !bar_.would_enter(static_cast<double>(total.value()) + should_bound_)) return;
      bring_up(should_, c);
      add_scores(total, should_, c);
    }
    if (bar_.may_admit(total.value())) [[unlikely]] {
      collector_.collect(c, total.value());
      bar_.refresh(collector_);
    }
  }

 private:
  const AnyClauses should_;
  TopKCollector& collector_;
  bool prune_;
  double should_bound_;
  EntryBar bar_;
  bool any_should_;
};

// The must loop: offers `first`, on which every must cursor stands, and every match after
// it, as advance_match's steps find them. `blocks.step(offer)` is the step of a walk through
// the decoded blocks (it offers the matches it finds itself), or nothing where the next step
// leaves a block: advance_must takes that one. Returns the number of steps the walk took.
template <std::size_t N, typename Blocks>
std::uint64_t walk_must(const ClauseCursors<N>& must, const AnyClauses& must_not,
                        MustMatchOffer& offer, std::uint32_t first, Blocks& blocks) {
  std::uint64_t block_steps = 0;
  offer(first, must_score(must));
  for (;;) {
    // Every must cursor stands on a match, a rejected candidate or the last doc walked.
    std::optional<MustStep> step = blocks.step(offer);
    if (step) {
      ++block_steps;
    } else {
      step = advance_must(must, must_not, must.doc(0));
    }
    if (step->kind == MustStep::Kind::End) return block_steps;
    if (step->kind == MustStep::Kind::Match) offer(step->doc, must_score(must));
  }
}

// The must loop with no step through decoded blocks: offers `first`, on which every must
// cursor stands, and every match after it, each found by advance_must.
void collect_must_steps(Clauses& must, Clauses& must_not, std::uint32_t first,
                        MustMatchOffer& offer);

}  // namespace kavori::term_eval
