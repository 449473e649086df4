kv_add_test(util/siphash_test.cpp)
kv_add_test(util/utf8_test.cpp)
