# kv_add_test(runtime/foo_test.cpp)
