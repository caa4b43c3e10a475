# The scripts' http module against a local server; bench/peers/script_vs_client.sh compares it with
# the load client on the same server.
add_executable(script_bench ${CMAKE_CURRENT_LIST_DIR}/script_bench.cpp)
target_link_libraries(script_bench PRIVATE kestrun_script)
