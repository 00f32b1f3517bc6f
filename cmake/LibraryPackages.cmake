# Read by cpack twice: as the project's config file when it packages, and as a post-build script
# once the packages are made (CPACK_PACKAGE_FILES is set then).
if(DEFINED CPACK_PACKAGE_FILES)
    include(${CMAKE_CURRENT_LIST_DIR}/cpack/control-field.cmake)
    # libkorvel1 may be installed for several architectures at once (Multi-Arch: same).
    foreach(deb IN LISTS CPACK_PACKAGE_FILES)
        get_filename_component(name "${deb}" NAME)
        if(NOT name MATCHES "^libkorvel[0-9]+_")
            continue()
        endif()
        korvel_add_control_field("${deb}" Multi-Arch same)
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
