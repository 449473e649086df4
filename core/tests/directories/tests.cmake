kv_add_test(directories/byte_reader_test.cpp)
