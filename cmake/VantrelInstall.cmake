# Installation and the Debian package. An installed tree:
#   bin/vantrel                        the program
#   LIBDIR/libvantrel_host.so.*        the host library (the SDK)
#   LIBDIR/libvantrel_gdal.so          the GDAL module, beside the host library
#   LIBDIR/vantrel-plugin-probe        the plug-in probe, beside it too
#   LIBDIR/vantrel/plugins/            the plug-in folder: the node's libvantrel.so
#   LIBDIR/cmake/Vantrel/              find_package(Vantrel): Vantrel::host, vantrel_add_plugin
#   LIBDIR/pkgconfig/vantrel-host.pc   the SDK for pkg-config
#   include/vantrel/host/              the SDK's headers (#include "host/sdk.h")
#   share/vantrel/web/                 the studio's page, as bundled into build/web
#   share/man/man1/vantrel.1, share/bash-completion/completions/vantrel
# Every library path is relative ($ORIGIN), so the tree runs wherever it lies.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VANTREL_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/vantrel/plugins)
set(VANTREL_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vantrel)

file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH plugins_to_lib /${VANTREL_PLUGIN_INSTALL_DIR} /${CMAKE_INSTALL_LIBDIR})
string(REGEX REPLACE "/$" "" plugins_to_lib "${plugins_to_lib}")
set_target_properties(vantrel PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
set_target_properties(vantrel_plugin PROPERTIES INSTALL_RPATH "$ORIGIN/${plugins_to_lib}")
set_target_properties(vantrel_plugin_probe PROPERTIES INSTALL_RPATH "$ORIGIN")
# The host refuses a plug-in folder that others may change: folders made by
# the install are writable by their owner only, whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS vantrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vantrel_host LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vantrel_gdal LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vantrel_plugin_probe RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vantrel_plugin LIBRARY DESTINATION ${VANTREL_PLUGIN_INSTALL_DIR})

# The SDK's headers: everything of host/ that libvantrel_host.so implements
# (host/engine_log.h belongs to the engine's side and stays out).
install(FILES
  host/base.h
  host/host_settings.h
  host/log.h
  host/parameter_text.h
  host/plugin.h
  host/plugin_folder.h
  host/random.h
  host/sdk.h
  host/shader.h
  host/shading.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vantrel/host)

# find_package(Vantrel): the imported target and vantrel_add_plugin.
set(VANTREL_HOST_LIBRARY_FILE
  ${CMAKE_SHARED_LIBRARY_PREFIX}vantrel_host${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
set(VANTREL_HOST_SONAME
  ${CMAKE_SHARED_LIBRARY_PREFIX}vantrel_host${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
configure_package_config_file(cmake/VantrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VantrelConfig.cmake
  INSTALL_DESTINATION ${VANTREL_CMAKE_INSTALL_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR VANTREL_PLUGIN_INSTALL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VantrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/VantrelConfig.cmake
  ${PROJECT_BINARY_DIR}/VantrelConfigVersion.cmake
  cmake/VantrelPlugin.cmake
  cmake/plugin.map
  DESTINATION ${VANTREL_CMAKE_INSTALL_DIR})

# pkg-config, relative to the .pc file's own folder.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(cmake/vantrel-host.pc.in ${PROJECT_BINARY_DIR}/vantrel-host.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vantrel-host.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The studio's page, as the build bundles it into build/web.
install(DIRECTORY ${PROJECT_BINARY_DIR}/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vantrel/web)

configure_file(cli/vantrel.1.in ${PROJECT_BINARY_DIR}/vantrel.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vantrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES cli/vantrel-completion.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vantrel)

# make package: a .deb for /usr, its dependencies found by dpkg-shlibdeps.
set(VANTREL_PACKAGE_CONTACT "Vantrel maintainers <maintainers@vantrel.invalid>"
  CACHE STRING "The maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR Vantrel)
set(CPACK_PACKAGE_CONTACT ${VANTREL_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Terrain erosion node with its own host, SDK and command-line program")
set(CPACK_PACKAGE_DESCRIPTION
  "Droplet, thermal and river erosion of heightmaps as a node plug-in; the host, its SDK for plug-ins, the vantrel program and its studio page.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_STRIP_FILES ON)
include(CPack)
