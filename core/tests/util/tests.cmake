kv_add_test(util/utf8_test.cpp)
