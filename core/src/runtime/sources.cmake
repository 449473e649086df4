target_sources(kavori-core PRIVATE
  src/runtime/runtime.cpp
  src/runtime/thread_pool.cpp
  src/runtime/thread_spawn.cpp
)
