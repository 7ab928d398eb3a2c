# Test code is built for a quick build, not a quick run.
#
# Test code here means the programs that link GoogleTest, the fuzz programs
# (the dependencies of `fuzz_targets`) and the libraries marked with the
# target property TEST_CODE: about three quarters of the project's compile
# time, most of it the code generated for GoogleTest's assertions and the
# debug information describing it. What these programs prove is the
# behaviour of the libraries and programs they test, and those keep the
# flags they ship with; the sanitizers, warnings (-Werror) and hardening
# flags of a build apply to the test code as to everything else. Only two
# things change, for the test code's own sources:
#
# - in the optimised configurations, -O1 instead of -O2: still optimised
#   enough for _FORTIFY_SOURCE, and nothing in a test depends on the speed
#   of its own code (timing is measured in bench/). -Og would be a little
#   cheaper, but g++ 12 reports false maybe-uninitialized warnings there (in
#   std::optional<std::vector>), which -Werror makes fatal;
# - -g1 instead of -g: line tables and function names, which every sanitizer
#   report, backtrace and debugger stack needs, without the description of
#   each local variable and type, which is most of the debug information's
#   size and cost.
#
# Together they take a test unit's compile time to 55-70% of what -O2 -g
# took (http_test.cc, project_file_test.cc, child_test.cc and the session's
# out_of_memory_test.cc, one at a time). The unoptimised Debug build (asan)
# keeps -O0 and takes only -g1.
#
# A test program can still contain inline functions of the code under test
# compiled this way; the programs that the process tests run are built
# entirely with the build's own flags. The benchmarks (bench/) measure the
# code as it is optimised, so they keep the optimisation and take only -g1,
# which leaves the generated code as it is.
set(TEST_CODE_COMPILE_OPTIONS
  "$<$<CONFIG:RelWithDebInfo>:-O1;-g1>"
  "$<$<CONFIG:Release,MinSizeRel>:-O1>"
  "$<$<CONFIG:Debug>:-g1>")
set(BENCH_CODE_COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo,Debug>:-g1>")

# collect_targets(OUT DIRECTORY): the targets defined in DIRECTORY and below.
function(collect_targets out directory)
  get_property(found DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    collect_targets(child_targets ${child})
    list(APPEND found ${child_targets})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Applies TEST_CODE_COMPILE_OPTIONS to the test code and
# BENCH_CODE_COMPILE_OPTIONS to the benchmarks; called once every target is
# defined.
function(compile_test_code_for_speed)
  collect_targets(targets ${PROJECT_SOURCE_DIR})
  get_property(fuzz_programs TARGET fuzz_targets PROPERTY MANUALLY_ADDED_DEPENDENCIES)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    get_target_property(test_code ${target} TEST_CODE)
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(test_code OR target IN_LIST fuzz_programs
       OR (type STREQUAL "EXECUTABLE" AND libraries MATCHES "GTest::"))
      target_compile_options(${target} PRIVATE ${TEST_CODE_COMPILE_OPTIONS})
    elseif(source_dir MATCHES "^${PROJECT_SOURCE_DIR}/bench(/|$)")
      target_compile_options(${target} PRIVATE ${BENCH_CODE_COMPILE_OPTIONS})
    endif()
  endforeach()
endfunction()
