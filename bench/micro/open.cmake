# The stall example of docs/workload-models.md: the closed and the open model against a local
# server that pauses once, their percentiles side by side.
add_executable(open_stall ${CMAKE_CURRENT_LIST_DIR}/open_stall.cpp)
target_link_libraries(open_stall PRIVATE kestrun_load kestrun_testsupport)
