kv_add_test(directories/byte_reader_test.cpp)
kv_add_test(directories/directory_test.cpp)
kv_add_test(directories/decompress_test.cpp)
