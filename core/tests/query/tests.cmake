kv_add_test(query/boolean_test.cpp)
kv_add_test(query/collector_test.cpp)
kv_add_test(query/term_scorer_test.cpp)
kv_add_test(query/search_test.cpp)
