# qv_build_paths(TARGET NAME path [NAME path...]): paths of this build and
# checkout (the library, a probe program, the source tree) that the
# target's code names as NAME, a const char* (QvBuildPath("NAME"), declared
# by build_paths.h, which each of the target's files includes).  They are
# compiled into one file the build writes for the target rather than given
# on every file's compile line: those lines then name no path of the
# checkout or the build, and a clone elsewhere compiles each file as the
# compiler cache already holds it (see scripts/build.sh).
function(qv_build_paths target)
  set(file ${CMAKE_BINARY_DIR}/build_paths/${target}.cpp)
  get_target_property(known ${target} QV_BUILD_PATHS)
  if(NOT known)
    target_sources(${target} PRIVATE ${file})
    set_source_files_properties(${file} TARGET_DIRECTORY ${target} PROPERTIES GENERATED TRUE)
    target_compile_options(${target} PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/build_paths.h")
    # Written once every directory has given its paths.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL qv_write_build_paths [[${target}]])")
  endif()
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name path)
    set_property(TARGET ${target} APPEND PROPERTY QV_BUILD_PATHS "        {\"${name}\", \"${path}\"},")
    target_compile_definitions(${target} PRIVATE "${name}=QvBuildPath(\"${name}\")")
  endwhile()
endfunction()

function(qv_write_build_paths target)
  get_target_property(rows ${target} QV_BUILD_PATHS)
  string(JOIN "\n" rows ${rows})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/build_paths/${target}.cpp CONTENT
"// Written by the build: the paths that ${target} names.
#include <cstring>

extern \"C\" const char* QvBuildPath(const char* name)
{
    static const char* const kPaths[][2] = {
${rows}
    };
    for (const auto& p : kPaths)
        if (std::strcmp(p[0], name) == 0) return p[1];
    return \"\";
}
")
endfunction()
