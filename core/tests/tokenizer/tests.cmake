# kv_add_test(tokenizer/foo_test.cpp)
