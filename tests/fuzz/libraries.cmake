# libFuzzer targets for the parsers of hostile input that live in libraries: the summary
# reader and the merge, thresholds, the host map, the cookie jar and the extract rules. The
# libraries are instrumented for the fuzzer and the sanitizers in this build only; whatever
# links them gets the sanitizers' runtime.
foreach(lib kestrun_text kestrun_results kestrun_scenario kestrun_session)
  target_compile_options(${lib} PRIVATE -g -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(${lib} INTERFACE -fsanitize=address,undefined)
endforeach()
set(kestrun_library_fuzz_targets
  results_summary_fuzz:kestrun_results
  results_threshold_fuzz:kestrun_results
  scenario_host_map_fuzz:kestrun_scenario
  session_cookie_jar_fuzz:kestrun_session
  session_extract_fuzz:kestrun_session)
foreach(pair ${kestrun_library_fuzz_targets})
  string(REPLACE ":" ";" parts ${pair})
  list(GET parts 0 target)
  list(GET parts 1 lib)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE -g -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE ${lib})
endforeach()
