# The size of the results over time for a long run (docs/results.md).
add_executable(series_size ${CMAKE_CURRENT_LIST_DIR}/series_size.cpp)
target_link_libraries(series_size PRIVATE kestrun_results)

# What the series adds to the recording of each request (docs/results.md).
add_executable(series_cost ${CMAKE_CURRENT_LIST_DIR}/series_cost.cpp)
target_link_libraries(series_cost PRIVATE kestrun_results benchmark::benchmark)
