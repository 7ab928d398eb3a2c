# Hardening for programs that a server starts thousands of times: position-
# independent executables (full ASLR), stack canaries, fortified libc calls,
# a read-only GOT bound at start-up, and control-flow and stack-clash guards.
#
# Included from the top-level CMakeLists.txt after the sanitizer and fuzzing
# modes have been chosen and before any target is defined.

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

check_pie_supported(OUTPUT_VARIABLE pie_problem LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "The linker cannot build position-independent executables: ${pie_problem}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# That compiles the static libraries with -fPIC, which on its own would stop
# the compiler from inlining their exported functions (another library could
# interpose them); they only ever end up in executables, so it may.
check_cxx_compiler_flag(-fno-semantic-interposition HAVE_fno_semantic_interposition)
if(HAVE_fno_semantic_interposition)
  add_compile_options(-fno-semantic-interposition)
endif()

add_compile_options(-fstack-protector-strong)
foreach(flag IN ITEMS -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "HAVE${flag}" flag_variable)
  check_cxx_compiler_flag(${flag} ${flag_variable})
  if(${flag_variable})
    add_compile_options(${flag})
  endif()
endforeach()

# The GOT becomes read-only once every symbol is bound at start-up; the
# binding costs little because the programs import few symbols.
add_link_options(LINKER:-z,relro LINKER:-z,now)

# _FORTIFY_SOURCE needs the optimiser to see object sizes, and the sanitizer
# runtimes intercept the same libc calls that fortification replaces, so it
# is left out of unoptimised, sanitizer and fuzzing builds. A compiler that
# defines it already (some distributions do) must not see a redefinition.
if(SANITIZE STREQUAL "" AND NOT FUZZ)
  add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

# Release uses -O2 rather than CMake's -O3: -O2 is what the benchmarks
# measure (RelWithDebInfo is -O2 too), so a release ships the measured code.
# With g++ 12, -O3 also inlines std::string far enough to raise a false
# -Wrestrict in http/router.cc, which fails the -Werror build. A value
# other than CMake's default, given on the command line or in the cache, is
# kept.
if(CMAKE_CXX_FLAGS_RELEASE STREQUAL "-O3 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
endif()
