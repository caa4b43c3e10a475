# libFuzzer target for the data sources' CSV and JSON readers, their sources compiled in.
set(kestrun_data_fuzz_sources
  ${PROJECT_SOURCE_DIR}/src/session/data.cpp
  ${PROJECT_SOURCE_DIR}/src/session/json_walk.cpp
  ${PROJECT_SOURCE_DIR}/src/scenario/json_scan.cpp
  ${PROJECT_SOURCE_DIR}/src/text/json_lexer.cpp
  ${PROJECT_SOURCE_DIR}/src/text/json_string.cpp)
add_executable(session_data_fuzz ${CMAKE_CURRENT_LIST_DIR}/session_data_fuzz.cpp
                                 ${kestrun_data_fuzz_sources})
target_include_directories(session_data_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(session_data_fuzz PRIVATE -g -fsanitize=fuzzer,address,undefined)
target_link_options(session_data_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(session_data_fuzz PRIVATE kestrun_base kestrun_text Boost::headers)
