# The load client alone against a local server; bench/peers/client_vs_wrk.sh compares it with wrk.
add_executable(client_bench ${CMAKE_CURRENT_LIST_DIR}/client_bench.cpp)
target_link_libraries(client_bench PRIVATE kestrun_net)
