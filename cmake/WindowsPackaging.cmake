# The Windows installer and zip: `cpack -G "NSIS;ZIP"` in the cross build tree (tools/build-windows
# --package). Both hold the three programs, the C library korvel.dll with what programs need to
# build against it, the README and the pages of docs/, the licence notices of every library the
# programs carry, and what Qt's LGPL asks of a static link: korvel.exe's own object files and a
# CMake project that relinks them against another Qt.

set(korvel_qt_prefix ${KORVEL_QT_PREFIX})
file(STRINGS ${korvel_qt_prefix}/debian-source korvel_qt_debian_source LIMIT_COUNT 1)
string(REPLACE " " ";" korvel_qt_debian_source "${korvel_qt_debian_source}")
list(GET korvel_qt_debian_source 0 korvel_qt_package)
list(GET korvel_qt_debian_source 1 korvel_qt_package_version)
set(KORVEL_QT_VERSION ${Qt6_VERSION})
set(KORVEL_QT_SOURCE "${korvel_qt_package} ${korvel_qt_package_version}")
set(KORVEL_QT_SOURCE_SPEC "${korvel_qt_package}=${korvel_qt_package_version}")

set(notice ${CMAKE_BINARY_DIR}/windows/NOTICE.txt)
configure_file(resources/windows/notice.txt.in ${notice} @ONLY NEWLINE_STYLE CRLF)

# The programs, the README and the pages it links to; korvelctl installs itself (src/cli).
install(TARGETS korvel korvel-sim RUNTIME DESTINATION bin)
install(FILES README.md DESTINATION . RENAME README.txt)
install(DIRECTORY docs/ DESTINATION docs FILES_MATCHING PATTERN "*.md")

# libkorvel: korvel.dll beside the programs (where a program started from there finds it), the
# header, and for linking the import library and the export list.
install(TARGETS libkorvel RUNTIME DESTINATION bin ARCHIVE DESTINATION lib
        PUBLIC_HEADER DESTINATION include)
install(FILES ${CMAKE_BINARY_DIR}/korvel.def DESTINATION lib)

set(licenses licenses)
install(FILES ${notice} DESTINATION ${licenses})
install(FILES ${korvel_qt_prefix}/licenses/qt6-base.copyright
              ${korvel_qt_prefix}/licenses/LGPL-3.0-only.txt
              ${korvel_qt_prefix}/licenses/GPL-3.0-only.txt
        DESTINATION ${licenses})
foreach(entry cli11:libcli11-dev nlohmann-json:nlohmann-json3-dev asio:libasio-dev
              mingw-w64:mingw-w64-common dejavu:fonts-dejavu-core)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 name)
    list(GET entry 1 package)
    install(FILES /usr/share/doc/${package}/copyright DESTINATION ${licenses}
            RENAME ${name}.copyright)
endforeach()

# The relink kit: korvel.exe's objects (its entry, resources, fonts) and Korvel's libraries,
# unstripped of nothing Qt needs to be swapped.
set(relink relink)
install(FILES $<TARGET_OBJECTS:korvel> DESTINATION ${relink}/objects)
foreach(library korvel_ui korvel_client korvel_link korvel_core)
    install(FILES $<TARGET_FILE:${library}> DESTINATION ${relink}/lib)
endforeach()
if(TARGET korvel_ui_resources_1)
    install(FILES $<TARGET_OBJECTS:korvel_ui_resources_1> DESTINATION ${relink}/objects)
endif()
install(FILES resources/windows/relink/CMakeLists.txt resources/windows/relink/mingw-w64.cmake
        DESTINATION ${relink})
configure_file(resources/windows/relink/README.txt.in ${CMAKE_BINARY_DIR}/windows/relink.txt @ONLY
               NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/windows/relink.txt DESTINATION ${relink} RENAME README.txt)

set(CPACK_GENERATOR "NSIS;ZIP")
set(CPACK_PACKAGE_NAME Korvel)
set(CPACK_PACKAGE_VENDOR "Korvel maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Service tool for Korvel display modules")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME korvel-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Korvel)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_LICENSE ${notice})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_EXECUTABLES korvel Korvel)

set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Korvel)

# A 64-bit installer for 64-bit programs: it needs no 32-bit layer (nor a 32-bit wine).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_PACKAGE_NAME Korvel)
set(CPACK_NSIS_DISPLAY_NAME "Korvel ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY bin)
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/resources/icons/korvel.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/resources/icons/korvel.ico)
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\korvel.exe")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
set(CPACK_NSIS_CONTACT "maintainers@users.noreply.c-seed-d8284ec9.example")

# CPack's own installer script with two mends. Installing over an earlier install runs the
# earlier uninstaller in place, where it cannot remove itself: its Uninstall.exe and folder were
# left behind when the new one went elsewhere. And a quoted /D= is honoured (nsis-oninit.nsh).
set(korvel_nsis_template ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in)
file(READ ${korvel_nsis_template} korvel_nsis)
set(korvel_nsis_mends
    "  IfErrors uninst_failed inst\n"
    "  IfErrors uninst_failed\n  Delete \"$0\"\n  RMDir \"$3\"\n  Goto inst\n"
    "Function .onInit\n"
    "!include \"${PROJECT_SOURCE_DIR}/resources/windows/nsis-oninit.nsh\"\nFunction .onInit\n  Call KorvelQuotedInstallDir\n")
while(korvel_nsis_mends)
    list(POP_FRONT korvel_nsis_mends from to)
    string(FIND "${korvel_nsis}" "${from}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${korvel_nsis_template} has changed: no \"${from}\" to mend")
    endif()
    string(REPLACE "${from}" "${to}" korvel_nsis "${korvel_nsis}")
endwhile()
file(WRITE ${CMAKE_BINARY_DIR}/windows/nsis/NSIS.template.in "${korvel_nsis}")
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_BINARY_DIR}/windows/nsis)

include(CPack)
