# kv_add_test(tokenizer/foo_test.cpp)
kv_add_test(tokenizer/lowercase_test.cpp)
kv_add_test(tokenizer/words_test.cpp)
kv_add_test(tokenizer/tokenizer_test.cpp)
