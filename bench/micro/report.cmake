# End-of-run report for 100,000 passes and 50 markers: aggregation with the console report,
# and the whole report with charts and PDF (time and peak memory).
add_executable(report_bench ${CMAKE_CURRENT_LIST_DIR}/report_bench.cpp)
target_link_libraries(report_bench PRIVATE kestrun_report benchmark::benchmark)
