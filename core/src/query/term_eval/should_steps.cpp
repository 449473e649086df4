#include "query/term_eval/should_steps.h"

#include "query/match_steps.h"
#include "query/term_eval/entry_bar.h"

namespace kavori::term_eval {

bool collect_should_steps(Clauses& should_list, Clauses& must_not_list, std::uint32_t first,
                          std::optional<double> lowest_bound, TopKCollector& collector,
                          std::uint64_t& matches) {
  const NoCursors must;
  const AnyClauses should(should_list);
  const AnyClauses must_not(must_not_list);
  EntryBar bar(should.size(), collector);
  for (std::uint32_t d = first; d != TERMINATED; d = advance_match(must, should, must_not, d)) {
    collector.collect(d, match_score(must, should, d));
    ++matches;
    if (!lowest_bound) continue;
    bar.refresh(collector);
    if (!bar.would_enter(*lowest_bound)) {
      advance_match(must, should, must_not, d);  // the cursors stand at or above the next match
      return true;
    }
  }
  return false;
}

}  // namespace kavori::term_eval
