# For cpack's post-build scripts: CPack 3.25 has no field for some lines Debian asks for, so a
# made package is unpacked, given the line in its control file, and packed again with dpkg-deb,
# its files untouched. A package that already has the field is left as it is.
function(korvel_add_control_field deb field value)
    set(tree "${deb}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    file(READ "${tree}/DEBIAN/control" control)
    if(NOT control MATCHES "\n${field}:")
        string(REGEX REPLACE "\nDescription:" "\n${field}: ${value}\nDescription:" control
               "${control}")
        file(WRITE "${tree}/DEBIAN/control" "${control}")
        execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}"
                        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    endif()
    file(REMOVE_RECURSE "${tree}")
endfunction()
