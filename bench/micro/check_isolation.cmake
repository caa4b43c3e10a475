# XPath checks on 100 KB pages against the response times of unchecked steps in the same run
# (plain program: one local server, three short timed loads).
add_executable(check_isolation_bench ${CMAKE_CURRENT_LIST_DIR}/check_isolation_bench.cpp)
target_link_libraries(check_isolation_bench PRIVATE kestrun_load kestrun_testsupport)
