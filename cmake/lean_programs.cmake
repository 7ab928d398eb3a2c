# The programs are started on every launch and a host keeps hundreds of idle
# sessions, so each program loads as little as it can: the dynamic loader's
# work and the private pages of each shared library's relocations are paid
# per process, the code of a library linked in is shared like the program's
# own. So the C++ runtime, fmt and the libraries that Debian also ships as
# archives (zstd, libsodium) are linked in, which leaves the C library, libm
# and zlib to load (bench/startup and bench/footprint measure it). zlib stays
# shared: Debian's archive checks refuse a package that embeds it. The price:
# a fix to one of those libraries reaches the programs when the package is
# rebuilt, not when the library's own package is updated.

# linked_archive(NAME ARCHIVE FALLBACK): an interface target NAME that links
# the static archive ARCHIVE (e.g. libz.a) where it is installed and the
# target FALLBACK (the shared library) otherwise.
function(linked_archive name archive fallback)
  find_library(${name}_archive NAMES ${archive} NO_CACHE)
  add_library(${name} INTERFACE)
  if(${name}_archive)
    target_link_libraries(${name} INTERFACE ${${name}_archive})
    target_include_directories(${name} INTERFACE
      $<TARGET_PROPERTY:${fallback},INTERFACE_INCLUDE_DIRECTORIES>)
  else()
    target_link_libraries(${name} INTERFACE ${fallback})
  endif()
endfunction()

linked_archive(linked_zstd libzstd.a PkgConfig::ZSTD)
linked_archive(linked_sodium libsodium.a PkgConfig::SODIUM)

# link_lean(TARGET): a program that keeps no shared library it does not call
# and carries its C++ runtime. Sanitizer and fuzz builds keep their
# runtimes' own arrangement.
function(link_lean target)
  target_link_options(${target} PRIVATE LINKER:--as-needed)
  if(SANITIZE STREQUAL "" AND NOT FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
