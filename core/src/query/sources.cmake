target_sources(kavori-core PRIVATE
  src/query/boolean.cpp
  src/query/collector.cpp
  src/query/term.cpp
  src/query/term_boolean.cpp
  src/query/term_scorer.cpp
)
# Scores are fixed bit for bit: no fused multiply-add may merge two of the rounding steps.
set_source_files_properties(src/query/boolean.cpp src/query/collector.cpp src/query/term_boolean.cpp
                            src/query/term_scorer.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
