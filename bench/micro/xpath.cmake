# One check (parse, tree, evaluation) on a generated 100 KB page.
add_executable(xpath_bench ${CMAKE_CURRENT_LIST_DIR}/xpath_bench.cpp)
target_link_libraries(xpath_bench PRIVATE kestrun_xpath benchmark::benchmark_main)
