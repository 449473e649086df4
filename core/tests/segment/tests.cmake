# kv_add_test(segment/foo_test.cpp)
