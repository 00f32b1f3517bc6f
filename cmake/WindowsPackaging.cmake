# The Windows installer and zip: `cpack -G "NSIS;ZIP"` in the cross build tree (tools/build-windows
# --package). Both hold the three programs, the C library korvel.dll with what programs need to
# build against it, the README, the licence notices of every library the programs carry, and
# what Qt's LGPL asks of a static link: korvel.exe's own object files and a CMake project that
# relinks them against another Qt.

set(korvel_qt_prefix ${KORVEL_QT_PREFIX})
file(STRINGS ${korvel_qt_prefix}/debian-source korvel_qt_debian_source LIMIT_COUNT 1)
string(REPLACE " " ";" korvel_qt_debian_source "${korvel_qt_debian_source}")
list(GET korvel_qt_debian_source 0 korvel_qt_package)
list(GET korvel_qt_debian_source 1 korvel_qt_package_version)
set(KORVEL_QT_VERSION ${Qt6_VERSION})
set(KORVEL_QT_SOURCE "${korvel_qt_package} ${korvel_qt_package_version}")
set(KORVEL_QT_SOURCE_SPEC "${korvel_qt_package}=${korvel_qt_package_version}")
set(KORVEL_QT_PACKAGE ${korvel_qt_package})
string(REPLACE "+" "%2B" KORVEL_QT_PACKAGE_VERSION_URL ${korvel_qt_package_version})

set(notice ${CMAKE_BINARY_DIR}/windows/NOTICE.txt)
configure_file(resources/windows/notice.txt.in ${notice} @ONLY NEWLINE_STYLE CRLF)

# The installer's licence page wraps its text to its own width, so the notice's lines, wrapped
# for a text editor, would break there mid-sentence: it gets each paragraph (the lines of one
# indentation between blank lines, headings and underlines apart) as one line.
function(korvel_unwrap_paragraphs input output)
    file(READ ${input} text)
    string(REPLACE "\r" "" text "${text}")
    set(unwrapped "")
    set(previous_indent -1)
    while(NOT text STREQUAL "")
        string(FIND "${text}" "\n" end)
        if(end EQUAL -1)
            set(line "${text}")
            set(text "")
        else()
            string(SUBSTRING "${text}" 0 ${end} line)
            math(EXPR end "${end} + 1")
            string(SUBSTRING "${text}" ${end} -1 text)
        endif()
        string(STRIP "${line}" stripped)
        if(stripped MATCHES "^[=-]+$" OR stripped STREQUAL "")
            string(APPEND unwrapped "\n${line}")
            set(previous_indent -1)
            continue()
        endif()
        string(REGEX REPLACE "^( *)[^ ].*$" "\\1" indent "${line}")
        string(LENGTH "${indent}" indent)
        if(indent EQUAL previous_indent)
            string(APPEND unwrapped " ${stripped}")
        else()
            string(APPEND unwrapped "\n${line}")
            set(previous_indent ${indent})
        endif()
    endwhile()
    string(REGEX REPLACE "^\n" "" unwrapped "${unwrapped}")
    file(CONFIGURE OUTPUT ${output} CONTENT "${unwrapped}\n" @ONLY NEWLINE_STYLE CRLF)
endfunction()
set(licence_page ${CMAKE_BINARY_DIR}/windows/licence-page.txt)
korvel_unwrap_paragraphs(${notice} ${licence_page})

# The programs and a README of their own, in Notepad's plain text; korvelctl installs itself
# (src/cli).
install(TARGETS korvel korvel-sim RUNTIME DESTINATION bin)
configure_file(resources/windows/README.txt.in ${CMAKE_BINARY_DIR}/windows/README.txt @ONLY
               NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/windows/README.txt DESTINATION .)

# CMake gives every MinGW executable an import library, korvel.exe's named libkorvel.dll.a like
# korvel.dll's: whichever was linked last stood in the build tree and went into the packages,
# korvel.exe's exporting nothing. It gets a name of its own.
set_target_properties(korvel PROPERTIES IMPORT_SUFFIX ".exe.a")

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
set(CPACK_RESOURCE_FILE_LICENSE ${licence_page})
# The programs are linked stripped already; CPack's strip, run once per package, would only
# stamp each copy with its own time, and one release would have two hashes per program.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PACKAGE_EXECUTABLES korvel Korvel)
# The finish page offers to start the window, as Windows programs' setups do.
set(CPACK_NSIS_MUI_FINISHPAGE_RUN korvel.exe)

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
# The uninstall entry names no contact address (the project has no support address of its
# own), and the home page only where one is set: an empty value is left out of the entry.
set(CPACK_NSIS_URL_INFO_ABOUT "${KORVEL_HOMEPAGE}")
# CPack's own installer script, mended where it goes wrong; each mend checks that the text it
# changes is still there, so a newer CMake's template fails here instead of shipping unmended.
# Korvel's own functions are in resources/windows/installer.nsh. Each mend is a pair, the text and
# its replacement, and holds no semicolon (it would split the list); the .onInit block that
# removed the earlier install is given by its first line and the line after it.
set(korvel_nsis_template ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in)
file(READ ${korvel_nsis_template} korvel_nsis)
set(korvel_uninstall_key
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@")
set(korvel_vendor_key "Software\\@CPACK_PACKAGE_VENDOR@")
set(korvel_nsis_mends
    # Korvel's functions and the installer's version record, before .onInit
    "Function .onInit\n"
    "!define KORVEL_VERSION \"@CPACK_PACKAGE_VERSION@\"
!define KORVEL_VENDOR \"@CPACK_PACKAGE_VENDOR@\"
!define KORVEL_COPYRIGHT \"${KORVEL_COPYRIGHT}\"
!define KORVEL_UNINSTALLER \"@CPACK_NSIS_UNINSTALL_NAME@.exe\"
!define KORVEL_UNINSTALL_KEY \"${korvel_uninstall_key}\"
!define KORVEL_DEFAULT_DIR \"@CPACK_NSIS_INSTALL_ROOT@\\@CPACK_PACKAGE_INSTALL_DIRECTORY@\"
!include \"${PROJECT_SOURCE_DIR}/resources/windows/installer.nsh\"
Function .onInit\n  Call KorvelQuotedInstallDir\n"
    # Over an earlier install, setup asks only whether to replace it (KorvelAskReplace): a
    # "No" that went on to install a second copy beside it is gone. The earlier install goes
    # once the wizard is through, not before it starts: .onInit only notes its uninstaller.
    "  MessageBox MB_YESNOCANCEL|MB_ICONEXCLAMATION \\\n" "\ninst:\n"
    "  Call KorvelAskReplace\n\ninst:\n"
    "Section \"-Core installation\"\n"
    "Section \"-Core installation\"\n  Call KorvelRemoveEarlier\n  Call KorvelNoteMadeFolder\n"
    # The uninstaller takes away the empty folders above its own that the install made.
    "  RMDir \"$INSTDIR\"\n"
    "  RMDir \"$INSTDIR\"\n  Call un.KorvelRemoveMadeParents\n"
    # NoRepair and NoModify are DWORDs (KorvelCompleteUninstallEntry), not strings
    "  Push \"NoRepair\"\n  Push \"1\"\n  Call ConditionalAddToRegistry\n" ""
    "  Push \"NoModify\"\n  Push \"1\"\n  Call ConditionalAddToRegistry\n" ""
    # No uninstaller in the Start menu (Windows' own Apps list uninstalls); the uninstaller
    # still deletes the one an earlier version made.
    "  CreateShortCut \"$SMPROGRAMS\\$STARTMENU_FOLDER\\Uninstall.lnk\" \"$INSTDIR\\@CPACK_NSIS_UNINSTALL_NAME@.exe\"\n"
    ""
    # The uninstaller deleted the key holding the user's Start-menu folder before reading it
    # back, and so looked for the shortcuts in the default folder. It reads it first now, and
    # leaves no empty key of the vendor behind.
    "  DeleteRegKey SHCTX \"${korvel_vendor_key}\\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@\"\n"
    ""
    "  !insertmacro MUI_STARTMENU_GETFOLDER Application $MUI_TEMP\n"
    "  !insertmacro MUI_STARTMENU_GETFOLDER Application $MUI_TEMP\n  DeleteRegKey SHCTX \"${korvel_vendor_key}\\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@\"\n  DeleteRegKey /ifempty SHCTX \"${korvel_vendor_key}\"\n")
while(korvel_nsis_mends)
    list(POP_FRONT korvel_nsis_mends from)
    string(FIND "${korvel_nsis}" "${from}" at)
    string(FIND "${korvel_nsis}" "${from}" last REVERSE)
    if(at EQUAL -1 OR NOT at EQUAL last)
        message(FATAL_ERROR "${korvel_nsis_template} has changed: not one \"${from}\" to mend")
    endif()
    if(from MATCHES "^  MessageBox MB_YESNOCANCEL")
        # A block replaced whole: from its first line to the line after its end
        list(POP_FRONT korvel_nsis_mends until to)
        string(SUBSTRING "${korvel_nsis}" ${at} -1 rest)
        string(FIND "${rest}" "${until}" length)
        if(length EQUAL -1)
            message(FATAL_ERROR "${korvel_nsis_template} has changed: no \"${until}\" after \"${from}\"")
        endif()
        string(LENGTH "${until}" until_length)
        math(EXPR length "${length} + ${until_length}")
        string(SUBSTRING "${korvel_nsis}" ${at} ${length} from)
    else()
        list(POP_FRONT korvel_nsis_mends to)
    endif()
    string(REPLACE "${from}" "${to}" korvel_nsis "${korvel_nsis}")
endwhile()
file(WRITE ${CMAKE_BINARY_DIR}/windows/nsis/NSIS.template.in "${korvel_nsis}")
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_BINARY_DIR}/windows/nsis)
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "Call KorvelCompleteUninstallEntry")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "Call un.KorvelReadMadeFolder")

include(CPack)
