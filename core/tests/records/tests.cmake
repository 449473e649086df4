kv_add_test(records/error_test.cpp)
