target_sources(kavori-core PRIVATE
  src/segment/meta.cpp
)
