target_sources(kavori-core PRIVATE
  src/error.cpp
  src/byte_reader.cpp
  src/util/logging.cpp
  src/util/siphash.cpp
  src/util/utf8.cpp
  src/json/reader.cpp
  src/json/json.cpp
  src/json/value.cpp
  src/schema.cpp
  src/document.cpp
  src/vector_index_records.cpp
)
