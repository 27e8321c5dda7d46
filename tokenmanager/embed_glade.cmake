# cmake -DOUT=file -DFILES="a;b;..." -P embed_glade.cmake: writes the C++
# source that holds the window descriptions as g_GtkGladeSet, in the order
# given, so the program carries them and reads no file for them.
set(text "// Generated from tokenmanager/res/*.glade by embed_glade.cmake.\n")
string(APPEND text "#include \"tokenmanager/GladeSet.h\"\n\nconst char* const g_GtkGladeSet[] = {\n")
foreach(f ${FILES})
  file(READ ${f} body)
  string(FIND "${body}" ")glade\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} holds the raw-string delimiter")
  endif()
  string(APPEND text "R\"glade(${body})glade\",\n")
endforeach()
string(APPEND text "};\n\nstatic_assert(sizeof g_GtkGladeSet / sizeof g_GtkGladeSet[0] == g_GtkGladeSetNum, \"seven descriptions\");\n")
file(WRITE ${OUT}.tmp "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
