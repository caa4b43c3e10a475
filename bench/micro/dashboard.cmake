# One dashboard refresh: all five widgets drawn and the changed cells written through ncursesw
# to a 200x60 pseudo-terminal. bench/peers/dashboard_load.sh compares the load's rate with and
# without the screen.
add_executable(dashboard_bench ${CMAKE_CURRENT_LIST_DIR}/dashboard_bench.cpp)
target_link_libraries(dashboard_bench PRIVATE kestrun_dashboard benchmark::benchmark)
