# Run by cpack after it made the Debian package (CPACK_POST_BUILD_SCRIPTS).
# cpack writes the package's three ar members with the modes the umask
# leaves (0664 under umask 0002), so two builds of one commit would differ
# in those bytes alone. The members are written again with ar's
# deterministic mode, as dpkg-deb would: mode 0644, owner 0, time 0.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(members_dir "${package}.members")
  file(REMOVE_RECURSE "${members_dir}")
  file(MAKE_DIRECTORY "${members_dir}")
  execute_process(COMMAND "${CPACK_QUELLMOR_AR}" x "${package}" WORKING_DIRECTORY "${members_dir}"
                  RESULT_VARIABLE status)
  file(GLOB control RELATIVE "${members_dir}" "${members_dir}/control.tar*")
  file(GLOB data RELATIVE "${members_dir}" "${members_dir}/data.tar*")
  if(NOT status EQUAL 0 OR NOT EXISTS "${members_dir}/debian-binary" OR NOT control OR NOT data)
    message(FATAL_ERROR "${package}: not the members of a Debian package")
  endif()
  file(REMOVE "${package}")
  # debian-binary first: dpkg reads the members in this order.
  execute_process(COMMAND "${CPACK_QUELLMOR_AR}" rcD "${package}" debian-binary ${control} ${data}
                  WORKING_DIRECTORY "${members_dir}" RESULT_VARIABLE status)
  file(REMOVE_RECURSE "${members_dir}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${package}: writing its members again failed")
  endif()
endforeach()
