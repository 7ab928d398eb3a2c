# The driver's environment setup (R, Python), run diagnostics, and their
# tests. Included from this folder's CMakeLists.txt after the core library.
target_sources(tavo_pendrel_core PRIVATE
  captured_command.cc
  diagnostics.cc
  environment_path.cc
  python_environment.cc
  r_environment.cc
)

# In-process tests against stand-in interpreters (shell scripts in testdata/env).
add_executable(tavo_pendrel_environment_tests
  diagnostics_test.cc
  environment_path_test.cc
  python_environment_test.cc
  r_environment_test.cc
)
target_link_libraries(tavo_pendrel_environment_tests PRIVATE tavo_pendrel_core test_support GTest::gtest_main)
target_compile_definitions(tavo_pendrel_environment_tests PRIVATE
  PENDREL_ENV_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/env")
gtest_discover_tests(tavo_pendrel_environment_tests DISCOVERY_MODE PRE_TEST)

# Black-box runs of the driver as an unprivileged user, with the real R and
# a real Python virtual environment.
add_executable(tavo_pendrel_environment_process_test tests/environment_test.cc)
target_link_libraries(tavo_pendrel_environment_process_test PRIVATE tavo_pendrel_core test_support GTest::gtest_main)
target_compile_definitions(tavo_pendrel_environment_process_test PRIVATE
  TAVO_PENDREL_BINARY="$<TARGET_FILE:tavo-pendrel>"
  RUN_UNPRIVILEGED="$<TARGET_FILE:run-unprivileged>"
  PENDREL_STANDIN="${CMAKE_BINARY_DIR}/tests/pendrel-standin/bin/pendrel"
  PENDREL_ENV_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/env"
  R_BINARY="/usr/bin/R"
  PYTHON3="/usr/bin/python3")
add_dependencies(tavo_pendrel_environment_process_test tavo-pendrel run-unprivileged)
gtest_discover_tests(tavo_pendrel_environment_process_test DISCOVERY_MODE PRE_TEST)

# The driver looks for the host's scripts/linux-release two levels above its
# executable; give the build tree one, as an installation would have.
configure_file(testdata/env/host-linux-release ${CMAKE_BINARY_DIR}/scripts/linux-release COPYONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
