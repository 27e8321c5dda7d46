# The install layout:
#   <libdir>/libtokenp11.so                      the library applications load
#   <libexecdir>/tokenp11/tokenui, .../res/      the dialogs, started by the
#                                                library, resources beside them
#   <bindir>/tokenmanager                        the desktop tool (once built)
#   <p11-kit module configs>/tokenp11.module     p11-kit's entry for the library
# The installed library carries no run path: it finds its dependencies in the
# system directories, never in the build tree.

install(TARGETS tokenp11 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(TARGET tokenui)
  install(TARGETS tokenui RUNTIME DESTINATION ${TOKENP11_LIBEXEC_SUBDIR})
  list(TRANSFORM TOKENUI_RES_FILES PREPEND ${TOKENUI_RES_DIR}/ OUTPUT_VARIABLE tokenui_res_paths)
  install(FILES ${tokenui_res_paths} DESTINATION ${TOKENP11_LIBEXEC_SUBDIR}/res)
endif()

if(TARGET tokenmanager)
  install(TARGETS tokenmanager RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# p11-kit reads module files from the directory its pkg-config file names;
# that directory is taken relative to p11-kit's own prefix and placed under
# ours, so a /usr/local install stays under /usr/local.
pkg_get_variable(P11KIT_MODULE_CONFIGS p11-kit-1 p11_module_configs)
pkg_get_variable(P11KIT_PREFIX p11-kit-1 prefix)
if(P11KIT_MODULE_CONFIGS MATCHES "^${P11KIT_PREFIX}/(.+)$")
  set(TOKENP11_P11KIT_MODULE_DIR ${CMAKE_MATCH_1})
else()
  set(TOKENP11_P11KIT_MODULE_DIR ${CMAKE_INSTALL_DATADIR}/p11-kit/modules)
endif()
set(TOKENP11_INSTALLED_LIBRARY
    ${CMAKE_INSTALL_FULL_LIBDIR}/${CMAKE_SHARED_LIBRARY_PREFIX}tokenp11${CMAKE_SHARED_LIBRARY_SUFFIX})
configure_file(${PROJECT_SOURCE_DIR}/PKCS11/newpkcs11/tokenp11.module.in
               ${PROJECT_BINARY_DIR}/tokenp11.module @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tokenp11.module DESTINATION ${TOKENP11_P11KIT_MODULE_DIR})
