target_sources(kavori-core PRIVATE
  src/query/boolean.cpp
  src/query/collector.cpp
)
