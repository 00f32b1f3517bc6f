# Read by cpack twice: as the project's config file when it packages, and as a post-build script
# once the packages are made (CPACK_PACKAGE_FILES is set then).
if(DEFINED CPACK_PACKAGE_FILES)
    # libkorvel1 may be installed for several architectures at once (Multi-Arch: same), which
    # CPack 3.25 has no field for: the package is unpacked and packed again with dpkg-deb, its
    # files untouched.
    foreach(deb IN LISTS CPACK_PACKAGE_FILES)
        get_filename_component(name "${deb}" NAME)
        if(NOT name MATCHES "^libkorvel[0-9]+_")
            continue()
        endif()
        set(tree "${deb}.tree")
        file(REMOVE_RECURSE "${tree}")
        execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
        file(READ "${tree}/DEBIAN/control" control)
        if(NOT control MATCHES "\nMulti-Arch:")
            string(REGEX REPLACE "\nDescription:" "\nMulti-Arch: same\nDescription:" control
                   "${control}")
            file(WRITE "${tree}/DEBIAN/control" "${control}")
        endif()
        execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}"
                        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
        file(REMOVE_RECURSE "${tree}")
    endforeach()
    return()
endif()

list(APPEND CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_FILE}")

# A component package takes its summary from the first line of its own description, so the korvel
# package gets its summary and description here instead of from the generic settings, which cpack
# would put in front of every package's description.
if(CPACK_PACKAGE_DESCRIPTION_SUMMARY AND NOT CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION)
    set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION
        "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
endif()
