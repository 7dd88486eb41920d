# The committed sample archive is what make_sample writes today.
# RUNNER, when set, runs it (an emulator, for another machine's build).
execute_process(COMMAND ${RUNNER} "${MAKE_SAMPLE}" "${OUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make_sample failed: ${status}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${OUT}" "${SAMPLE}" RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "examples/sample.ykc is out of date: run cmake --build build --target sample")
endif()
