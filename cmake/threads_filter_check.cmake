# Run after a test program is built: fails when a part of the filter that gives its tests the
# label `threads` (-D FILTER=A.*:B.name) lists none of the program's tests (-D PROGRAM=path).
string(REPLACE ":" ";" parts "${FILTER}")
foreach(part IN LISTS parts)
  execute_process(COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_filter=${part}"
    OUTPUT_VARIABLE listed RESULT_VARIABLE result)
  # The list names each suite on a line of its own and each of its tests indented below it.
  if(NOT result EQUAL 0 OR NOT listed MATCHES "\n  [^ ]")
    message(FATAL_ERROR "${PROGRAM} has no test that matches ${part}, which its `threads` "
      "filter names: the filter in the tests' CMakeLists.txt must follow the test")
  endif()
endforeach()
