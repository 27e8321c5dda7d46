// The paths of the build a program was made in, by the names its target
// gives them in CMake (qv_build_paths); "" for a name it did not give.
#pragma once

extern "C" const char* QvBuildPath(const char* name);
