# libFuzzer targets for the load client's reader and writer, and for the one-pass head reader
# against the general parser. The sources are compiled into each target so that the fuzzer
# sees their coverage.
set(kestrun_net_fuzz_sources
  ${PROJECT_SOURCE_DIR}/src/net/response_reader.cpp
  ${PROJECT_SOURCE_DIR}/src/net/request.cpp
  ${PROJECT_SOURCE_DIR}/src/net/tuning.cpp
  ${PROJECT_SOURCE_DIR}/src/net/wire.cpp)
foreach(target net_response_fuzz net_request_fuzz net_head_reader_fuzz)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp ${kestrun_net_fuzz_sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE -g -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE kestrun_base Boost::headers Boost::url OpenSSL::SSL)
endforeach()
