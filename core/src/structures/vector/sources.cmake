target_sources(kavori-core PRIVATE
  src/util/chacha.cpp
  src/structures/vector/quantization/pq.cpp
  src/structures/vector/quantization/rabitq.cpp
)
