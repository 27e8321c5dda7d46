# Build options shared by every target.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

option(TOKENP11_BUILD_TESTS "Build the tests" ON)
option(TOKENP11_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_compile_options(-Wall -Wextra)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(TOKENP11_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Programs carry the UBSan runtime inside them: its shared copy brings a
  # second sanitizer core whose 6 MiB of zeroed tables LeakSanitizer reads
  # page by page at every exit, a third of a short program's run here.  The
  # shared library keeps the shared runtime (the programs that load it, ours
  # and outside ones, get that copy too).
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static-libubsan>)
  # The sanitizers' reports need function names and line tables, inlined
  # frames included, and -g1 has them; the variables and their locations of
  # a full -g cost a third of an optimised compile (variable tracking) and
  # are read only by a debugger.  TOKENP11_FULL_DEBUG_INFO keeps them.
  option(TOKENP11_FULL_DEBUG_INFO "Full debug information in a sanitizer build" OFF)
  if(NOT TOKENP11_FULL_DEBUG_INFO)
    foreach(lang C CXX)
      foreach(config RELWITHDEBINFO DEBUG)
        string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
      endforeach()
    endforeach()
  endif()
endif()
