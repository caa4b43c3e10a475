# Loading a large data source: time and memory for a 1,000,000-row CSV made at benchmark time.
add_executable(data_bench ${CMAKE_CURRENT_LIST_DIR}/data_bench.cpp)
target_link_libraries(data_bench PRIVATE kestrun_session)
