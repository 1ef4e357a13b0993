# Install rules: the agent and the operator's sampling tool, and an example
# configuration. DESTDIR and CMAKE_INSTALL_PREFIX work as everywhere else.
include(GNUInstallDirs)
# Directories made by the install get the same mode under any umask, and so
# do the packages made from it.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS quellmor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quellmor-sample)
  install(TARGETS quellmor-sample RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/examples/quellmor.json DESTINATION ${CMAKE_INSTALL_DOCDIR})

# What a systemd-managed node needs besides the binaries. Off by default: a
# plain install must not write below /etc or into systemd's directories.
option(QUELLMOR_INSTALL_SERVICE
       "install the systemd unit and the configuration template under sysconfdir/quellmor" OFF)
set(QUELLMOR_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "systemd unit directory, relative to the prefix or absolute")
if(QUELLMOR_INSTALL_SERVICE)
  # The unit names the agent and its configuration by absolute path, so it
  # follows the prefix chosen here.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/quellmor.service.in
                 ${PROJECT_BINARY_DIR}/packaging/quellmor.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/quellmor.service
          DESTINATION ${QUELLMOR_SYSTEMD_UNIT_DIR})
  # The file holds the node secret: readable by root alone.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quellmor.json
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quellmor
          PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
