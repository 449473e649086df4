# kv_add_test(structures/foo_test.cpp)
kv_add_test(structures/posting_test.cpp)
kv_add_test(structures/sstable_test.cpp)
kv_add_test(structures/sstable_fuzz_regression_test.cpp)
