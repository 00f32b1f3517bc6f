# Run by CPack before it packs (CPACK_PRE_BUILD_SCRIPTS): strips the staged programs and shared
# libraries as Debian's dh_strip does, which also drops the compiler's .comment and .note
# sections that a plain strip keeps.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
    if(IS_SYMLINK "${file}")
        continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
        continue()
    endif()
    set(strip_args --remove-section=.comment --remove-section=.note)
    if(file MATCHES "\\.so(\\.[0-9]+)*$")
        list(APPEND strip_args --strip-unneeded)
    endif()
    execute_process(COMMAND ${CPACK_KORVEL_STRIP} ${strip_args} "${file}"
                    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
