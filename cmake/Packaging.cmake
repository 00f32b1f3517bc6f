# The Debian package: `cpack -G DEB` in the build tree turns the install rules into
# korvel_<version>_<arch>.deb. Everything a package needs beyond the programs (man pages,
# completion, metadata, the doc files Debian asks for) is installed from here.

set(KORVEL_HOMEPAGE "https://korvel.example" CACHE STRING
    "Project home page, named in the package and the AppStream metadata")
set(KORVEL_SCREENSHOT_URL "${KORVEL_HOMEPAGE}/docs/screenshot.png" CACHE STRING
    "Web address of docs/screenshot.png, which software centres show")
set(KORVEL_APP_ID "example.korvel.Korvel" CACHE STRING
    "AppStream component id, a reverse domain name under the project's own domain")
set(KORVEL_MAINTAINER "Korvel maintainers <maintainers@users.noreply.c-seed-d8284ec9.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(korvel_man_dir ${CMAKE_BINARY_DIR}/man)
set(korvel_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/korvel)
file(MAKE_DIRECTORY ${korvel_man_dir})

if(TARGET korvelctl)
    install(FILES resources/completion/korvelctl
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

install(FILES resources/icons/korvel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(KORVEL_METAINFO_BINARIES "    <binary>korvel</binary>\n    <binary>korvel-sim</binary>")
if(TARGET korvelctl)
    string(APPEND KORVEL_METAINFO_BINARIES "\n    <binary>korvelctl</binary>")
endif()
configure_file(resources/korvel.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/${KORVEL_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${KORVEL_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Man pages of the command-line programs come from their own --help, so the page cannot
# drift from what the program says; the .h2m files add what --help leaves out.
find_program(HELP2MAN help2man)
find_program(GZIP gzip REQUIRED)
set(korvel_man_pages ${korvel_man_dir}/korvel.1.gz)
add_custom_command(OUTPUT ${korvel_man_dir}/korvel.1.gz
    COMMAND ${GZIP} -9n -c ${CMAKE_SOURCE_DIR}/resources/man/korvel.1 > korvel.1.gz
    DEPENDS resources/man/korvel.1
    WORKING_DIRECTORY ${korvel_man_dir} VERBATIM)

function(korvel_help2man target summary)
    if(NOT TARGET ${target})
        return()
    endif()
    if(NOT HELP2MAN)
        message(WARNING "help2man not found: no man page for ${target} (tools/install-deps installs it)")
        return()
    endif()
    set(page ${korvel_man_dir}/${target}.1)
    # --no-discard-stderr: a usage text on stderr still makes a page. The version is the
    # project's, so the page and the package never disagree.
    add_custom_command(OUTPUT ${page}.gz
        COMMAND ${HELP2MAN} --no-info --no-discard-stderr
                --version-string=${PROJECT_VERSION} --name=${summary}
                --include=${CMAKE_SOURCE_DIR}/resources/man/${target}.h2m
                --output=${page} $<TARGET_FILE:${target}>
        COMMAND ${GZIP} -9nf ${page}
        DEPENDS ${target} resources/man/${target}.h2m
        WORKING_DIRECTORY ${korvel_man_dir} VERBATIM)
    set(korvel_man_pages ${korvel_man_pages} ${page}.gz PARENT_SCOPE)
endfunction()
korvel_help2man(korvelctl "run Korvel display module commands from the command line")
korvel_help2man(korvel-sim "simulated Korvel display module on loopback")

add_custom_target(korvel_man ALL DEPENDS ${korvel_man_pages})
install(FILES ${korvel_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
    COMMAND ${GZIP} -9n -c ${CMAKE_SOURCE_DIR}/resources/debian/changelog > changelog.gz
    DEPENDS resources/debian/changelog
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
add_custom_target(korvel_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz resources/debian/copyright
        DESTINATION ${korvel_doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvel maintainers")
set(CPACK_PACKAGE_CONTACT ${KORVEL_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool for Korvel networked display modules")
set(CPACK_PACKAGE_DESCRIPTION
    "Korvel reads and writes the 256 registers of a Korvel display module
over TCP: the display text, colour ranges, brightness, font, mode and the
module's network settings.

The package holds the window korvel, the command line korvelctl for
scripts on one module or many, and korvel-sim, a simulated module on
loopback for trying both without hardware.")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Modes of the directories CPack creates on its own follow the builder's umask otherwise.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KORVEL_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KORVEL_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its platform plugin at run time, where dpkg-shlibdeps cannot see it, and Qt's
# own packages only recommend it; without it the window does not open.
set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-qpa-plugins)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
