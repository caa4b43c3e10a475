# Compiler alone, and compiler plus evaluator on small HTML bodies.
target_compile_options(kestrun_xpath PRIVATE -fsanitize=fuzzer-no-link)
foreach(t xpath_compile_fuzz xpath_eval_fuzz)
  add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
  target_compile_options(${t} PRIVATE -fsanitize=fuzzer)
  target_link_options(${t} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${t} PRIVATE kestrun_xpath)
endforeach()
