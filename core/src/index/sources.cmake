target_sources(kavori-core PRIVATE
  src/index/config.cpp
  src/index/mod.cpp
  src/index/merge_policy.cpp
)
