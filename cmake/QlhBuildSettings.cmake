# Build settings shared by the package and a build of the virtual hub on its
# own: C++20, Release by default, QLH_WERROR and QLH_SANITIZE, and the
# warning flags in QLH_WARNINGS. Included once, right after project().
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

option(QLH_WERROR "Treat warnings as errors" OFF)
option(QLH_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(QLH_WARNINGS -Wall -Wextra)
if(QLH_WERROR)
  list(APPEND QLH_WARNINGS -Werror)
endif()
if(QLH_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
