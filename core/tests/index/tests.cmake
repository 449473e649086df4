# kv_add_test(index/foo_test.cpp)
kv_add_test(index/merge_policy_test.cpp)
kv_add_test(index/index_test.cpp)
