# The Debian package: `cpack -G DEB` in the build tree turns the install rules into
# korvel_<version>_<arch>.deb. Everything a package needs beyond the programs (man pages,
# completion, metadata, the doc files Debian asks for) is installed from here.

# Names, web addresses and the maintainer come from cmake/Identity.cmake.

set(korvel_man_dir ${CMAKE_BINARY_DIR}/man)
set(korvel_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/korvel)
file(MAKE_DIRECTORY ${korvel_man_dir})

install(FILES resources/completion/korvel-sim
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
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
# A web address that is not set leaves its element out.
set(KORVEL_METAINFO_HOMEPAGE "")
if(KORVEL_HOMEPAGE)
    set(KORVEL_METAINFO_HOMEPAGE "  <url type=\"homepage\">${KORVEL_HOMEPAGE}</url>\n")
endif()
set(KORVEL_METAINFO_SCREENSHOTS "")
if(KORVEL_SCREENSHOT_URL)
    string(CONCAT KORVEL_METAINFO_SCREENSHOTS
        "  <screenshots>\n"
        "    <screenshot type=\"default\">\n"
        "      <caption>The register grid, the connection and command boxes and the frame log"
        "</caption>\n"
        "      <image>${KORVEL_SCREENSHOT_URL}</image>\n"
        "    </screenshot>\n"
        "  </screenshots>\n")
endif()
configure_file(resources/korvel.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/${KORVEL_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${KORVEL_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The man pages are written by hand; the version comes from the project, and a test holds each
# page's options against the program's --help.
find_program(GZIP gzip REQUIRED)
set(korvel_man_pages)
foreach(page korvel korvel-sim korvelctl)
    if(page STREQUAL korvelctl AND NOT TARGET korvelctl)
        continue()
    endif()
    configure_file(resources/man/${page}.1.in ${korvel_man_dir}/${page}.1 @ONLY)
    add_custom_command(OUTPUT ${korvel_man_dir}/${page}.1.gz
        COMMAND ${GZIP} -9n -c ${page}.1 > ${page}.1.gz
        DEPENDS ${korvel_man_dir}/${page}.1
        WORKING_DIRECTORY ${korvel_man_dir} VERBATIM)
    list(APPEND korvel_man_pages ${korvel_man_dir}/${page}.1.gz)
endforeach()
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
# Stripped as Debian strips (cmake/cpack/strip.cmake), not by CPack's plain strip.
set(CPACK_STRIP_FILES OFF)
set(CPACK_KORVEL_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/cpack/strip.cmake)
# Modes of the directories CPack creates on its own follow the builder's umask otherwise.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KORVEL_MAINTAINER})
# Not free software, so not in Debian's main archive area.
set(CPACK_DEBIAN_PACKAGE_SECTION non-free/electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(KORVEL_HOMEPAGE)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KORVEL_HOMEPAGE})
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its platform plugin at run time, where dpkg-shlibdeps cannot see it, and Qt's
# own packages only recommend it; without it the window does not open.
set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-qpa-plugins)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# korvelctl carries the C++ runtime (-static-libstdc++), so the package names the source
# package it came from, as Debian asks of every statically linked library.
if(TARGET korvelctl AND NOT KORVEL_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
                    OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND dpkg-query -S ${libstdcxx}
                    OUTPUT_VARIABLE libstdcxx_package RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0)
        string(REGEX REPLACE ":.*" "" libstdcxx_package "${libstdcxx_package}")
        execute_process(COMMAND dpkg-query -W [=[-f=${source:Package} (= ${source:Version})]=]
                                ${libstdcxx_package}
                        OUTPUT_VARIABLE CPACK_KORVEL_BUILT_USING COMMAND_ERROR_IS_FATAL ANY)
        set(CPACK_KORVEL_BUILT_USING_PACKAGE korvel)
        set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/cpack/built-using.cmake)
    else()
        message(WARNING "${libstdcxx} belongs to no Debian package: no Built-Using field")
    endif()
endif()
include(CPack)
