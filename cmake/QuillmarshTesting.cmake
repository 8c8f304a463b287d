# qm_add_test_suite(<name> SOURCES <files...> [LAUNCHER <script>] [LABELS <one label>] [TIMEOUT <seconds>] [SERIAL])
#
# One GoogleTest executable per suite; every test case runs in its own process
# (gtest_discover_tests), so write-once process-wide state cannot leak between
# cases. LAUNCHER wraps both discovery and every run, for suites that need a
# service (a private audio server, a display): the script starts the service,
# runs its arguments and stops the service again. SERIAL runs each case with
# no other test beside it: for cases that type into real programs, whose
# timing a loaded machine upsets.
function(qm_add_test_suite name)
  cmake_parse_arguments(ARG "SERIAL" "LAUNCHER;TIMEOUT" "SOURCES;LABELS;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE quillmarsh_test_switches quillmarsh_sim GTest::gtest GTest::gmock GTest::gtest_main
                        ${ARG_LIBRARIES})
  if(ARG_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The discovery script splits property values at ";" once more, so a
  # suite carries one label, and paths reach tests as compile definitions.
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "qm_add_test_suite(${name}): give one label, not ${label_count}")
  endif()
  # Tests that start the real program start its test build (program_path()
  # in tests/shell_gui/desktop_support.hpp).
  target_compile_definitions(${name} PRIVATE QM_BUILD_DIR="${CMAKE_BINARY_DIR}"
                             QM_TEST_PROGRAM="$<TARGET_FILE:quillmarsh-test>")
  add_dependencies(${name} quillmarsh-test)
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" RUN_SERIAL ${serial})
endfunction()
