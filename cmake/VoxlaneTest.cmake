# voxlane_test(NAME name SOURCES ... LIBS ... [THREADED] [LABELS ...] [PROPERTIES name value ...])
# PROPERTIES are extra CTest properties of every case, e.g. RESOURCE_LOCK pulseaudio for cases
# that share the test desktop's sound server.
# Every test links the shared fixtures of tests/support (voxlane_test_support).
# Every test builds under ASan+UBSan; a THREADED test is also built and run under TSan.
# The TSan tree builds only THREADED tests, so its build stays small.
function(voxlane_test)
  cmake_parse_arguments(T "THREADED" "NAME" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(VOXLANE_SANITIZE STREQUAL "thread" AND NOT T_THREADED)
    # Neither built nor run under TSan; the target still exists (outside "all") so that callers
    # can set its properties in every tree.
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} voxlane_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(_labels ${T_LABELS})
  if(T_THREADED)
    list(APPEND _labels threaded)
  endif()
  set(_props TIMEOUT 300 ${T_PROPERTIES})
  if(VOXLANE_SANITIZE STREQUAL "thread")
    # The checker's suppressions and its stop at the first race come with every test, and with the
    # programs it starts: a bare ctest run reports what CI reports, not the prebuilt libraries' own
    # unseen synchronisation. Options the caller sets come after these and win. The path is quoted:
    # the checker splits its options at blanks, and a checkout's path may hold one.
    list(APPEND _props ENVIRONMENT_MODIFICATION
         "TSAN_OPTIONS=string_prepend:suppressions='${CMAKE_SOURCE_DIR}/tests/tsan.supp':halt_on_error=1:second_deadlock_stack=1:")
  endif()
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props})
  # The labels are set on the discovered cases by a script of their own, read after the discovery's:
  # handed to gtest_discover_tests, a list passes through several list expansions inside the module
  # and is split into separate arguments (only the first label survived); escaping it deep enough
  # for all of them would tie the tree to the module's internals. In a bracket argument the list
  # reaches set_tests_properties whole.
  if(_labels)
    set(_label_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
    file(WRITE "${_label_file}"
         "if(${T_NAME}_TESTS)\n"
         "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS [==[${_labels}]==])\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_label_file}")
  endif()
  # The targets behind each label, for voxlane_label_targets.
  foreach(_label IN LISTS _labels)
    set_property(GLOBAL APPEND PROPERTY VOXLANE_LABELS ${_label})
    set_property(GLOBAL APPEND PROPERTY VOXLANE_LABEL_TARGETS_${_label} ${T_NAME})
  endforeach()
endfunction()

# voxlane_label_targets(): one target "label_<label>" for each test label, building every test
# target that carries it (scripts/test builds "label_crash" in the optimised tree, so a new
# crash-labelled test is built and run there without being named anywhere else). Called once,
# after every test is defined.
function(voxlane_label_targets)
  get_property(_all GLOBAL PROPERTY VOXLANE_LABELS)
  if(NOT _all)
    return()
  endif()
  list(REMOVE_DUPLICATES _all)
  foreach(_label IN LISTS _all)
    get_property(_targets GLOBAL PROPERTY VOXLANE_LABEL_TARGETS_${_label})
    add_custom_target(label_${_label})
    add_dependencies(label_${_label} ${_targets})
  endforeach()
endfunction()
