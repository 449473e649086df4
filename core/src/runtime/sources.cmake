target_sources(kavori-core PRIVATE
  src/runtime/processors.cpp
  src/runtime/runtime.cpp
  src/runtime/thread_pool.cpp
  src/runtime/thread_spawn.cpp
)
