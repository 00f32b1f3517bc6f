# Read by cpack when it packages. A component package takes its summary from the first line of
# its own description, so the korvel package gets its summary and description here instead of
# from the generic settings, which cpack would put in front of every package's description.
if(CPACK_PACKAGE_DESCRIPTION_SUMMARY AND NOT CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION)
    set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION
        "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
endif()
