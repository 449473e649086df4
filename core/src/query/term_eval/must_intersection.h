#pragma once
// The must clauses of a boolean query of terms: the leapfrog of their cursors to a common
// doc, and the loop that offers every such match to the collector.
//
// Why this finds BooleanScorer's matches with the same cursor calls: next_must_match runs
// the very steps that BooleanScorer::find_next_match runs over its must scorers (the
// templates of query/match_steps.h: the candidate, the leapfrog, the must-not cursors sought
// at it, every must cursor advanced on a rejection), and advance_must takes them from a
// match on which every must cursor stands, so the first cursor's advance() already gives
// the candidate it stands on; walk_must is the one loop over those steps. The walks that
// read decoded blocks instead (the two-must merge here, the must-not walk in
// must_not_exclusion.cpp) argue at their heads that they land every cursor where those
// calls would, so every cursor sees the same calls that leave a block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "query/collector.h"
#include "query/match_steps.h"
#include "query/score_sum.h"
#include "query/term_eval/clauses.h"
#include "query/term_eval/entry_bar.h"
#include "query/term_eval/must_not_exclusion.h"

namespace kavori::term_eval {

// Leapfrogs the must cursors to their first common doc at or above `from` that no must-not
// cursor contains; TERMINATED when there is none. Does not move the should cursors.
std::uint32_t next_must_match(Clauses& must, Clauses& must_not, std::uint32_t from);

// Where a step of the must walk leads: the next match, a candidate that a must-not cursor
// holds (the walk goes on from it, every must cursor standing on it), the end, or, for a
// step through decoded blocks, the walk's own offers (the walk goes on from the last doc
// walked, on which the must cursors stand).
struct MustStep {
  enum class Kind : std::uint8_t { Match, Rejected, End, Walked };
  Kind kind;
  std::uint32_t doc;

  [[nodiscard]] static MustStep end() { return {Kind::End, TERMINATED}; }
  [[nodiscard]] static MustStep walked() { return {Kind::Walked, TERMINATED}; }
  // The candidate after a pass, on which every must cursor stands (TERMINATED: the end),
  // judged by the must-not cursors.
  [[nodiscard, gnu::always_inline]] static MustStep judge(std::uint32_t c, Clauses& must_not) {
    if (c == TERMINATED) return end();
    return {excluded(must_not, c) ? Kind::Rejected : Kind::Match, c};
  }
};

// One step of BooleanScorer's advance() and find_next_match from `previous`, the match or
// rejected candidate on which every must cursor stands: they all advance, and the first
// one's new doc, above `previous`, is the candidate on which it already stands, so the
// pass starts with the second; the must-not cursors judge the result.
template <std::size_t N>
[[gnu::always_inline]] inline MustStep advance_must(const ClauseCursors<N>& must,
                                                    Clauses& must_list, Clauses& must_not,
                                                    std::uint32_t previous) {
  std::uint32_t c = must[0].postings.advance();
  for (std::size_t i = 1; i < must.size(); ++i) must[i].postings.advance();
  if (c == TERMINATED) return MustStep::end();
  if (c <= previous) [[unlikely]] {  // never from these cursors; the general steps
    c = next_must_match(must_list, must_not, previous + 1);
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
// clauses, the should clauses only add to a match's score, so with pruning a match whose
// must scores plus every should bound cannot enter is not sought in them.
class MustMatchOffer {
 public:
  MustMatchOffer(Clauses& must, Clauses& should, bool pruning, TopKCollector& collector);

  [[gnu::always_inline]] void operator()(std::uint32_t c, ClauseScoreSum total) {
    if (any_should_) {
      if (prune_ && !bar_.would_enter(static_cast<double>(total.value()) + should_bound_)) return;
      bring_up(should_, c);
      for (const auto& s : should_) {
        if (s.postings.doc() == c) total.add(s.weight.score(s.postings.term_freq()));
      }
    }
    if (gate_.may_admit(total.value())) [[unlikely]] {
      collector_.collect(c, total.value());
      gate_ = collector_.admission();
      if (prune_) bar_.update(collector_);
    }
  }

 private:
  Clauses& should_;
  TopKCollector& collector_;
  std::vector<double> bounds_;
  bool prune_;
  double should_bound_;
  EntryBar bar_;
  // The collector's own test, taken before the call and refreshed after every hit offered.
  Admission gate_;
  bool any_should_;
};

// The must loop: offers `first`, on which every must cursor stands, and every match after
// it, as BooleanScorer's advance() steps find them. `blocks.step(offer)` is the step of a
// walk through the decoded blocks (it offers what they decide itself), or nothing where
// the next step leaves a block: advance_must takes that one.
template <std::size_t N, typename Blocks>
void walk_must(const ClauseCursors<N>& must, Clauses& must_list, Clauses& must_not,
               MustMatchOffer& offer, std::uint32_t first, Blocks& blocks) {
  offer(first, must_score(must));
  for (;;) {
    // Every must cursor stands on a match, a rejected candidate or the last doc walked.
    std::optional<MustStep> step = blocks.step(offer);
    if (!step) step = advance_must(must, must_list, must_not, must.doc(0));
    if (step->kind == MustStep::Kind::End) return;
    if (step->kind == MustStep::Kind::Match) offer(step->doc, must_score(must));
  }
}

// Offers every match of the must clauses from `first`, on which every must cursor stands,
// to the collector, as the matches that BooleanScorer's advance() steps find.
void collect_must(Clauses& must, Clauses& should, Clauses& must_not, bool pruning,
                  std::uint32_t first, TopKCollector& collector);

}  // namespace kavori::term_eval
