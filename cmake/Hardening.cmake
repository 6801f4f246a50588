# Turns on the protections that distributions expect of their programs: each one only where the compiler and C library
# of this build honour it, and source fortification never beside a sanitizer, whose own checks it would confuse.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

option(HARDENING "Build the programs with stack protection, fortified sources, PIE and full RELRO" ON)

# What the programs were built with, for the test that reads it back from them: the fortification level (0: none)
# and whether branch targets are marked for control-flow protection.
set(CORVANE_FORTIFY_LEVEL 0)
set(CORVANE_BRANCH_TARGETS OFF)

if(NOT HARDENING)
  return()
endif()

if(WIN32)
  # Address-space layout randomisation with 64-bit entropy and non-executable data; binutils 2.36 and later
  # default to all three, which an older linker or a flag elsewhere would silently lose.
  add_link_options(LINKER:--dynamicbase LINKER:--high-entropy-va LINKER:--nxcompat)
  return()
endif()

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "HAVE${flag}" result)
  check_cxx_compiler_flag(${flag} ${result})
  if(${result})
    add_compile_options(${flag})
  endif()
endforeach()
# A sanitizer puts its own prologue before the marker, where the test would not find it.
if(HAVE_fcf_protection AND NOT sanitized)
  set(CORVANE_BRANCH_TARGETS ON)
endif()

add_link_options(LINKER:-z,relro LINKER:-z,now)

# The C library chooses the level it honours from the compiler it sees (glibc gives 3 only with GCC 12 or clang
# that has __builtin_dynamic_object_size), so ask it rather than the version numbers.
function(honoured_fortify_level result)
  foreach(level 3 2)
    set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${level}")
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles("
      #include <cstdio>
      #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < ${level}
      #error the C library does not honour this level
      #endif
      int main() { return 0; }" FORTIFY_SOURCE_${level}_HONOURED)
    if(FORTIFY_SOURCE_${level}_HONOURED)
      set(${result} ${level} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} 0 PARENT_SCOPE)
endfunction()

# Fortification needs the optimizer, and it clashes with the sanitizers' interceptors.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
if(NOT sanitized AND build_type MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$")
  honoured_fortify_level(CORVANE_FORTIFY_LEVEL)
  message(STATUS "Fortified sources: level ${CORVANE_FORTIFY_LEVEL}")
  if(CORVANE_FORTIFY_LEVEL GREATER 0)
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${CORVANE_FORTIFY_LEVEL})
  endif()
endif()
