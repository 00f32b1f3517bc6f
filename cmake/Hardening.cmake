# Debian's hardening flags, as dpkg-buildflags gives them with hardening=+all, for the optimised
# native builds that get packaged: fortified libc calls, the strong stack protector, format
# string checks, and a read-only relocation table bound at start-up (relro, bindnow). Optimisation
# and debug flags stay the build type's. Sanitized, fuzzing and cross builds keep their own.
if(CMAKE_CROSSCOMPILING OR KORVEL_SANITIZE OR KORVEL_FUZZ
   OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    return()
endif()
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
    message(WARNING "dpkg-buildflags not found: built without Debian's hardening flags")
    return()
endif()

foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # -g, -O2 and the file prefix map (which names the directory cmake runs in) are not hardening.
    list(FILTER flags EXCLUDE REGEX "^(-g|-O.*|-ffile-prefix-map=.*)$")
    if(kind STREQUAL LDFLAGS)
        add_link_options(${flags})
    else()
        add_compile_options(${flags})
    endif()
    list(APPEND korvel_hardening ${flags})
endforeach()
message(STATUS "Hardening flags: ${korvel_hardening}")
