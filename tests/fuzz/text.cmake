# libFuzzer target for the JSON lexer, against Boost.JSON as an independent reader; the lexer
# and the validity scan are compiled in.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json)
add_executable(text_json_lexer_fuzz ${CMAKE_CURRENT_LIST_DIR}/text_json_lexer_fuzz.cpp
                                    ${PROJECT_SOURCE_DIR}/src/text/json_lexer.cpp
                                    ${PROJECT_SOURCE_DIR}/src/text/json_string.cpp
                                    ${PROJECT_SOURCE_DIR}/src/scenario/json_scan.cpp)
target_include_directories(text_json_lexer_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(text_json_lexer_fuzz PRIVATE -g -fsanitize=fuzzer,address,undefined)
target_link_options(text_json_lexer_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(text_json_lexer_fuzz PRIVATE kestrun_base kestrun_text Boost::json)
