# Build settings shared by the package and a build of the virtual hub on its
# own: C++20, Release by default, QLH_WERROR, QLH_SANITIZE and
# QLH_STATIC_EXECUTABLES, the warning flags in QLH_WARNINGS, and
# qlh_link_executable() for the two programs. Included once, right after
# project().
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

option(QLH_WERROR "Treat warnings as errors" OFF)
option(QLH_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# The wheels' programs: linked with everything, the C library included, so
# that they run on any Linux of the same architecture, whatever its glibc
# and libstdc++ (tools/build-wheel turns it on). Neither program resolves
# names or loads modules, so nothing of the C library is looked up at run
# time.
option(QLH_STATIC_EXECUTABLES "Link quorvel-guardian and quorvel-hubsim statically (C library included)" OFF)

set(QLH_WARNINGS -Wall -Wextra)
if(QLH_WERROR)
  list(APPEND QLH_WARNINGS -Werror)
endif()
if(QLH_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# qlh_link_executable(TARGET): how a program of the project links. Static
# (a position-independent static executable) with QLH_STATIC_EXECUTABLES;
# otherwise as the system links, with the C++ runtime linked in where
# STATIC_CXX_RUNTIME is given. The sanitizers' interceptors want the shared
# runtimes: with QLH_SANITIZE neither applies.
function(qlh_link_executable target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "STATIC_CXX_RUNTIME" "" "")
  if(QLH_SANITIZE)
    return()
  endif()
  if(QLH_STATIC_EXECUTABLES)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_options(${target} PRIVATE -static-pie)
  elseif(ARG_STATIC_CXX_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
