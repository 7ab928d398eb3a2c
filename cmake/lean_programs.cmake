# The programs are started on every launch and a host keeps hundreds of idle
# sessions, so each program loads as little as it can: the dynamic loader's
# work and the private pages of each shared library's relocations are paid
# per process, the code of a library linked in is shared like the program's
# own (bench/startup and bench/footprint measure it).
#
# So the C++ runtime is linked in, and fmt is header-only. Libraries that
# get security updates stay shared, so that a fix reaches the programs when
# Debian updates the library, without a rebuild of this package: libsodium
# (in varlock and its set-group-ID helper), zstd and zlib (in tavo-session).
# A program then loads the C library and what it calls besides: varlock
# libsodium, tavo-session libm, zlib and zstd, tavo-pendrel libm and libyaml.

# link_lean(TARGET): a program that keeps no shared library it does not call
# and carries its C++ runtime. Sanitizer and fuzz builds keep their
# runtimes' own arrangement.
function(link_lean target)
  target_link_options(${target} PRIVATE LINKER:--as-needed)
  if(SANITIZE STREQUAL "" AND NOT FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
