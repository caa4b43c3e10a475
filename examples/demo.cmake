# The demo shop that examples/demo.har runs against.
add_executable(kestrun_demo_target ${CMAKE_CURRENT_LIST_DIR}/demo_target.cpp)
target_link_libraries(kestrun_demo_target PRIVATE Threads::Threads)
