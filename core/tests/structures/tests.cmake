# kv_add_test(structures/foo_test.cpp)
