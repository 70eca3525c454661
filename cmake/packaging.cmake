# Install layout and the Debian package. tools/package.sh configures with the /usr prefix,
# so the relay's built-in plug-in folder, the unit and the maintainer scripts agree with
# where the package puts things.

set(QUON_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quonserver)        # /etc/quonserver
set(QUON_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/quonserver) # /var/lib/quonserver

set(packaging_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(contrib/quonserver.service.in ${packaging_dir}/quonserver.service @ONLY)
foreach(script postinst prerm postrm)
  configure_file(contrib/debian/${script}.in ${packaging_dir}/debian/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(contrib/debian/conffiles.in ${packaging_dir}/debian/conffiles @ONLY)

install(FILES ${packaging_dir}/quonserver.service DESTINATION lib/systemd/system)
install(FILES conf/quonserver.json DESTINATION ${QUON_CONF_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quonserver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "quonserver")
set(CPACK_PACKAGE_CONTACT "quonserver maintainers <quonserver@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "job relay from a REST service with push events to a sender plug-in")
set(CPACK_PACKAGE_DESCRIPTION
  "quonserver signs in to a back-end REST service, holds a WAMP v1 push channel and hands\n\
the documents of waiting jobs to a sender plug-in. Runs as a systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts create the system user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${packaging_dir}/debian/postinst ${packaging_dir}/debian/prerm ${packaging_dir}/debian/postrm
  ${packaging_dir}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
