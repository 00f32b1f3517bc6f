# Run by CPack after it packs (CPACK_POST_BUILD_SCRIPTS): names in the korvel package's
# Built-Using field the source package of the C++ runtime korvelctl carries, which CPack has no
# field for. The package is unpacked and packed again with dpkg-deb, its files untouched.
if(NOT CPACK_KORVEL_BUILT_USING)
    return()
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(name "${deb}" NAME)
    if(NOT name MATCHES "^${CPACK_KORVEL_BUILT_USING_PACKAGE}_")
        continue()
    endif()
    set(tree "${deb}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    file(READ "${tree}/DEBIAN/control" control)
    if(NOT control MATCHES "\nBuilt-Using:")
        string(REGEX REPLACE "\nDescription:" "\nBuilt-Using: ${CPACK_KORVEL_BUILT_USING}\nDescription:"
               control "${control}")
        file(WRITE "${tree}/DEBIAN/control" "${control}")
    endif()
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
endforeach()
