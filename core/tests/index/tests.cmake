# kv_add_test(index/foo_test.cpp)
