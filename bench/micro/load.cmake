# Per-step and per-pass accounting costs; bench/peers/load_vs_wrk.sh runs the whole program against
# wrk on a local nginx and measures memory with 10,000 users.
add_executable(load_bench ${CMAKE_CURRENT_LIST_DIR}/load_bench.cpp)
target_link_libraries(load_bench PRIVATE kestrun_load kestrun_dashboard benchmark::benchmark)
