# kv_add_test(query/foo_test.cpp)
