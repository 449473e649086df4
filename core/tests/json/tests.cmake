kv_add_test(json/reader_test.cpp)
kv_add_test(json/reader_mutation_test.cpp)
