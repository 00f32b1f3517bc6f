# libkorvel: the C library (libkorvel.so.1) with its header, pkg-config file and CMake package,
# the Python module over it, and their three Debian packages, libkorvel1, libkorvel-dev and
# python3-korvel, beside the korvel package of Packaging.cmake.

include(CMakePackageConfigHelpers)

# The library itself is src/lib's.
get_target_property(KORVEL_SOVERSION libkorvel SOVERSION)
# Debian's multiarch directory (lib/x86_64-linux-gnu), where pkg-config and the dynamic linker
# look under /usr and /usr/local alike.
set(korvel_libdir ${CMAKE_INSTALL_LIBDIR})
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT korvel_libdir MATCHES "${CMAKE_LIBRARY_ARCHITECTURE}$")
    set(korvel_libdir ${korvel_libdir}/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

install(TARGETS libkorvel EXPORT KorvelTargets
        LIBRARY DESTINATION ${korvel_libdir} COMPONENT lib NAMELINK_COMPONENT dev
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(korvel_cmake_dir ${korvel_libdir}/cmake/Korvel)
install(EXPORT KorvelTargets NAMESPACE Korvel:: DESTINATION ${korvel_cmake_dir} COMPONENT dev)
configure_file(src/lib/KorvelConfig.cmake.in ${CMAKE_BINARY_DIR}/KorvelConfig.cmake COPYONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KorvelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KorvelConfig.cmake ${CMAKE_BINARY_DIR}/KorvelConfigVersion.cmake
        DESTINATION ${korvel_cmake_dir} COMPONENT dev)

# The .pc file names the prefix it is installed under, so that pkg-config leaves out the -I and -L
# of the system's own folders (/usr). CPack installs into a staging folder that ends with the
# package's prefix, which is the one the file must name.
install(CODE "set(korvel_pc_in \"${PROJECT_SOURCE_DIR}/src/lib/korvel.pc.in\")
    set(korvel_pc_out \"${CMAKE_BINARY_DIR}/pc/korvel.pc\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(korvel_libdir \"${korvel_libdir}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")"
    COMPONENT dev)
install(CODE [[
    set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
    if(pc_prefix MATCHES "/_CPack_Packages/.*(/usr(/local)?)$")
        set(pc_prefix "${CMAKE_MATCH_1}")
    endif()
    configure_file("${korvel_pc_in}" "${korvel_pc_out}" @ONLY)
    file(INSTALL "${korvel_pc_out}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${korvel_libdir}/pkgconfig")
]] COMPONENT dev)

find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/korvel.3.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/resources/man/korvel.3 > korvel.3.gz
    DEPENDS resources/man/korvel.3
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/man VERBATIM)
add_custom_target(korvel_man3 ALL DEPENDS ${CMAKE_BINARY_DIR}/man/korvel.3.gz)
install(FILES ${CMAKE_BINARY_DIR}/man/korvel.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
        COMPONENT dev)

# Debian's python3 looks in dist-packages.
install(FILES python/korvel/__init__.py python/korvel/aio.py python/korvel/py.typed
        DESTINATION lib/python3/dist-packages/korvel
        COMPONENT python)

# The module also as a wheel, made by the build and put beside the packages: pip installs it
# into any venv offline, a plain one without setuptools or wheel too. Debian's python3 makes it
# with its own library alone.
find_program(KORVEL_WHEEL_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(korvel_wheel_version
    ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set(KORVEL_WHEEL ${CMAKE_BINARY_DIR}/packages/korvel-${korvel_wheel_version}-py3-none-any.whl)
add_custom_command(OUTPUT ${KORVEL_WHEEL}
    COMMAND ${KORVEL_WHEEL_PYTHON} ${PROJECT_SOURCE_DIR}/python/make-wheel
            ${PROJECT_SOURCE_DIR}/python ${CMAKE_BINARY_DIR}/packages ${korvel_wheel_version}
    DEPENDS python/make-wheel python/pyproject.toml python/korvel/__init__.py
            python/korvel/aio.py python/korvel/py.typed
    VERBATIM)
add_custom_target(korvel_wheel ALL DEPENDS ${KORVEL_WHEEL})

# Every package carries the copyright and changelog Debian asks for under its own name.
foreach(package libkorvel1 libkorvel-dev python3-korvel)
    string(REPLACE "libkorvel1" "lib" component ${package})
    string(REPLACE "libkorvel-dev" "dev" component ${component})
    string(REPLACE "python3-korvel" "python" component ${component})
    install(FILES ${CMAKE_BINARY_DIR}/changelog.gz resources/debian/copyright
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME korvel)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libkorvel${KORVEL_SOVERSION})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_LIB_PACKAGE_RECOMMENDS "")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The ldconfig trigger instead of the ldconfig calls cpack writes into postinst and postrm when
# the package brings none of its own (which lintian refuses).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/resources/debian/libkorvel1/triggers
    ${PROJECT_SOURCE_DIR}/resources/debian/libkorvel1/postinst
    ${PROJECT_SOURCE_DIR}/resources/debian/libkorvel1/postrm)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_LIB_DESCRIPTION
    "C library for Korvel networked display modules
libkorvel reads and writes the registers of Korvel display modules over
TCP from programs in any language: C and C++, Python through ctypes, .NET
and Java through their foreign-function interfaces. It sends the same
frames with the same time limits and input rules as korvelctl, backs up
and restores settings files, and reads many modules at once.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkorvel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "C library for Korvel networked display modules (development files)
The header korvel.h, the link to the shared library, the pkg-config file
korvel.pc and the CMake package Korvel for building programs against
libkorvel, with the korvel(3) manual page.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-korvel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_PYTHON_DEPENDS lib)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "Python module for Korvel networked display modules
The module korvel reads and writes the registers of Korvel display
modules, sends the display text, restarts, backs up and restores settings
files and reads many modules at once, through libkorvel over ctypes.")

# Settings that need the main package's own, which Packaging.cmake sets after this file.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/LibraryPackages.cmake)

add_subdirectory(tests/lib)
