target_sources(kavori-core PRIVATE
  src/segment/meta.cpp
  src/segment/vector_loader.cpp
)
