# kv_add_test(segment/foo_test.cpp)
kv_add_test(segment/meta_test.cpp)
kv_add_test(segment/vector_files_test.cpp)
kv_add_test(segment/store_test.cpp)
