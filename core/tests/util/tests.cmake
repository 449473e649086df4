kv_add_test(util/chacha_test.cpp)
kv_add_test(util/siphash_test.cpp)
kv_add_test(util/utf8_test.cpp)
