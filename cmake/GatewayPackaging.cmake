# korvel-gateway's own Debian package, a component beside the library's: the daemon, its
# systemd unit, its config file as a conffile, its man page and the doc files Debian asks for.
if(NOT TARGET korvel-gateway)
    return()
endif()

install(TARGETS korvel-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway)
# Debian 12's systemd and lintian look for units under /lib.
install(FILES resources/systemd/korvel-gateway.service DESTINATION /lib/systemd/system
        COMPONENT gateway)
install(FILES resources/gateway/gateway.toml DESTINATION /etc/korvel COMPONENT gateway)

configure_file(resources/man/korvel-gateway.8.in ${CMAKE_BINARY_DIR}/man/korvel-gateway.8 @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/korvel-gateway.8.gz
    COMMAND ${GZIP} -9n -c korvel-gateway.8 > korvel-gateway.8.gz
    DEPENDS ${CMAKE_BINARY_DIR}/man/korvel-gateway.8
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/man VERBATIM)
add_custom_target(korvel_gateway_man ALL DEPENDS ${CMAKE_BINARY_DIR}/man/korvel-gateway.8.gz)
install(FILES ${CMAKE_BINARY_DIR}/man/korvel-gateway.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT gateway)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz resources/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/korvel-gateway COMPONENT gateway)

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME korvel-gateway)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION non-free/net)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_RECOMMENDS "")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/resources/gateway/debian/conffiles)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION
    "Modbus TCP and MQTT gateway for Korvel networked display modules
korvel-gateway makes Korvel display modules reachable from a plant's own
systems: as Modbus TCP units to PLCs, SCADA and HMI packages (functions 3,
6 and 16, standard exceptions, a queue per module), and as MQTT devices to
dashboards and IIoT platforms (retained availability and state, commands,
results, the bridge's status as its last will). It runs as a systemd
service with its own dynamic user and the config file
/etc/korvel/gateway.toml.")
install(FILES resources/gateway/lintian/korvel-gateway
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT gateway)
