kv_add_test(json/reader_test.cpp)
