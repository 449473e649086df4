target_sources(kavori-core PRIVATE
  src/segment/meta.cpp
  src/segment/reader.cpp
  src/segment/segment_id.cpp
  src/segment/store.cpp
  src/segment/vector_loader.cpp
)
