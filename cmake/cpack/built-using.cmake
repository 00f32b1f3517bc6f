# Run by CPack after it packs (CPACK_POST_BUILD_SCRIPTS): names in the korvel package's
# Built-Using field the source package of the C++ runtime korvelctl carries, which CPack has no
# field for.
if(NOT CPACK_KORVEL_BUILT_USING)
    return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/control-field.cmake)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(name "${deb}" NAME)
    if(NOT name MATCHES "^${CPACK_KORVEL_BUILT_USING_PACKAGE}_")
        continue()
    endif()
    korvel_add_control_field("${deb}" Built-Using "${CPACK_KORVEL_BUILT_USING}")
endforeach()
