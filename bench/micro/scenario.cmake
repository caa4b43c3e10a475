# Scenario loading: decode time and peak memory of a generated 50 MB scenario.
add_executable(scenario_bench ${CMAKE_CURRENT_LIST_DIR}/scenario_bench.cpp)
target_link_libraries(scenario_bench PRIVATE kestrun_scenario)
