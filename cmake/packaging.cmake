# SPDX-License-Identifier: Apache-2.0
# Install layout: the unit, the sample configuration and the manual pages. The Debian
# package (debian/) configures with the /usr prefix, so the relay's built-in plug-in folder,
# the unit and the maintainer scripts agree with where the package puts things.

set(QUON_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quonserver)        # /etc/quonserver
set(QUON_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/quonserver) # /var/lib/quonserver
# Debian 12 keeps units in /lib/systemd/system; a relative value is taken under the prefix.
set(QUON_SYSTEMD_UNIT_DIR lib/systemd/system CACHE PATH "Where the systemd unit is installed")

set(packaging_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(contrib/quonserver.service.in ${packaging_dir}/quonserver.service @ONLY)
install(FILES ${packaging_dir}/quonserver.service DESTINATION ${QUON_SYSTEMD_UNIT_DIR})
install(FILES conf/quonserver.json DESTINATION ${QUON_CONF_DIR})

# Manual pages from their scdoc sources in docs/ (NAME.SECTION.scd).
option(QUON_BUILD_MANPAGES "Build and install the manual pages (needs scdoc)" OFF)
if(QUON_BUILD_MANPAGES)
  find_program(SCDOC_PROGRAM scdoc REQUIRED)
  set(manpages)
  set(pages quonserver.8 quonserver.json.5 quonpush2.3 quonctl.1)
  if(QUON_BUILD_PYTHON)
    list(APPEND pages quonserver-python.3)
  endif()
  foreach(page ${pages})
    string(REGEX MATCH "[0-9]$" section ${page})
    set(source ${PROJECT_SOURCE_DIR}/docs/${page}.scd)
    set(output ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "\"$0\" <\"$1\" >\"$2\"" ${SCDOC_PROGRAM} ${source} ${output}
      DEPENDS ${source}
      COMMENT "scdoc ${page}"
      VERBATIM)
    list(APPEND manpages ${output})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${manpages})
endif()
