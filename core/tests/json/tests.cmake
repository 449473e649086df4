# kv_add_test(json/foo_test.cpp)
