kv_add_test(directories/directory_test.cpp)
kv_add_test(directories/lru_cache_test.cpp)
