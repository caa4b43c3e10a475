# libFuzzer targets for the scenario decoder and the body placeholders. The sources are
# compiled into each target so that the fuzzer sees their coverage and the sanitizers their
# memory.
set(kestrun_scenario_fuzz_sources
  ${PROJECT_SOURCE_DIR}/src/scenario/decode.cpp
  ${PROJECT_SOURCE_DIR}/src/scenario/json_reader.cpp
  ${PROJECT_SOURCE_DIR}/src/scenario/json_scan.cpp
  ${PROJECT_SOURCE_DIR}/src/scenario/json_text.cpp
  ${PROJECT_SOURCE_DIR}/src/scenario/placeholders.cpp
  ${PROJECT_SOURCE_DIR}/src/text/date_time.cpp
  ${PROJECT_SOURCE_DIR}/src/text/json_lexer.cpp
  ${PROJECT_SOURCE_DIR}/src/text/json_string.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
foreach(target scenario_decode_fuzz scenario_placeholder_fuzz)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp ${kestrun_scenario_fuzz_sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE -g -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE kestrun_base kestrun_text Boost::headers
                                          PkgConfig::RE2)
endforeach()
