target_sources(kavori-core PRIVATE
  src/error.cpp
  src/byte_reader.cpp
  src/util/logging.cpp
  src/util/siphash.cpp
)
