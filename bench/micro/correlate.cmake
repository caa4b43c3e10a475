# Correlation discovery on a large recording built from the fixtures at benchmark time.
add_executable(correlate_bench ${CMAKE_CURRENT_LIST_DIR}/correlate_bench.cpp)
target_link_libraries(correlate_bench PRIVATE kestrun_session kestrun_scenario)
target_compile_definitions(correlate_bench PRIVATE KESTRUN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
