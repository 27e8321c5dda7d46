# The install layout:
#   <libdir>/libtokenp11.so                      the library applications load
#   <libexecdir>/tokenp11/tokenui, .../res/      the dialogs, started by the
#                                                library, resources beside them
#   <libexecdir>/tokenp11/manager/tokenmanager   the desktop tool, its pictures
#                                                in res/ beside it
#   <bindir>/tokenmanager                        a link to it, the command users type
#   <p11-kit module configs>/tokenp11.module     p11-kit's entry for the library
# The installed library carries no run path: it finds its dependencies in the
# system directories, never in the build tree.

install(TARGETS tokenp11 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(TARGET tokenui)
  install(TARGETS tokenui RUNTIME DESTINATION ${TOKENP11_LIBEXEC_SUBDIR})
  list(TRANSFORM TOKENUI_RES_FILES PREPEND ${TOKENUI_RES_DIR}/ OUTPUT_VARIABLE tokenui_res_paths)
  install(FILES ${tokenui_res_paths} DESTINATION ${TOKENP11_LIBEXEC_SUBDIR}/res)
endif()

# The manager finds its pictures beside its own program (the link is
# resolved), so it lives apart from tokenui, whose res/ has files of the same
# names.
if(TARGET tokenmanager)
  set(tm_dir ${TOKENP11_LIBEXEC_SUBDIR}/manager)
  install(TARGETS tokenmanager RUNTIME DESTINATION ${tm_dir})
  list(TRANSFORM TOKENMANAGER_RES_FILES PREPEND ${TOKENMANAGER_RES_DIR}/ OUTPUT_VARIABLE tm_res_paths)
  install(FILES ${tm_res_paths} DESTINATION ${tm_dir}/res)
  file(RELATIVE_PATH tm_link_target ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${tm_dir}/tokenmanager)
  # Under the prefix of the install (`cmake --install --prefix` may move it).
  install(CODE "
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
      set(bindir \"${CMAKE_INSTALL_BINDIR}\")
    endif()
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${bindir}\")
    file(CREATE_LINK ${tm_link_target} \"\$ENV{DESTDIR}\${bindir}/tokenmanager\" SYMBOLIC)")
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
# The file names the library where this install puts it: the prefix is the
# one `cmake --install --prefix` gives (or the configured one), never DESTDIR,
# which only stages the tree.  It is written at install time into a folder of
# that install's own and installed from there: installs of one build tree
# under other prefixes or staging directories may run at once (the tests
# stage several), and a file shared in the build tree would be one install's
# text in another's place, or half written.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(module_library "${CMAKE_INSTALL_LIBDIR}")
else()
  set(module_library "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
endif()
string(APPEND module_library "/$<TARGET_FILE_NAME:tokenp11>")
if(IS_ABSOLUTE "${TOKENP11_P11KIT_MODULE_DIR}")
  set(module_dest "${TOKENP11_P11KIT_MODULE_DIR}")
else()
  set(module_dest "\${CMAKE_INSTALL_PREFIX}/${TOKENP11_P11KIT_MODULE_DIR}")
endif()
install(CODE "
  set(TOKENP11_INSTALLED_LIBRARY \"${module_library}\")
  string(RANDOM LENGTH 16 module_tag)
  set(module_tmp \"${PROJECT_BINARY_DIR}/module-install-\${module_tag}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/PKCS11/newpkcs11/tokenp11.module.in\"
                 \"\${module_tmp}/tokenp11.module\" @ONLY)
  file(INSTALL DESTINATION \"${module_dest}\" TYPE FILE
       FILES \"\${module_tmp}/tokenp11.module\")
  file(REMOVE_RECURSE \"\${module_tmp}\")")
