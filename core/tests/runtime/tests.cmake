kv_add_test(runtime/runtime_test.cpp)
kv_add_test(runtime/thread_pool_test.cpp)
