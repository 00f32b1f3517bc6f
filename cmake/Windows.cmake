# What the Windows builds add to the programs. Every .exe carries the icon, a version record
# (Properties, Details) and a manifest. korvelctl's and korvel-sim's manifest makes them UTF-8
# programs: without it Windows hands main() its arguments in the local ANSI code page, and
# "Zażółć" arrives as "Zazólc"; their streams are switched to binary before main() (see
# binary_streams.cpp), and the console to UTF-8 for the run (console_utf8.cpp).

# "/?" answered as --help. Built on every platform, so that each main() calls it plainly.
foreach(program korvelctl korvel-sim)
    if(TARGET ${program})
        target_sources(${program} PRIVATE src/windows/slash_help.cpp)
        target_include_directories(${program} PRIVATE src/windows)
    endif()
endforeach()

function(korvel_windows_resources program description manifest)
    set(korvel_program ${program})
    set(korvel_description "${description}")
    set(korvel_resources ${PROJECT_SOURCE_DIR}/resources)
    set(korvel_manifest ${korvel_resources}/${manifest})
    string(REPLACE "." "," korvel_version_commas ${PROJECT_VERSION})
    set(script ${CMAKE_BINARY_DIR}/windows/${program}.rc)
    configure_file(${korvel_resources}/windows/program.rc.in ${script} @ONLY)
    # windres reports no dependencies: name them, so a new icon or manifest is picked up.
    set_source_files_properties(${script} TARGET_DIRECTORY ${program} PROPERTIES
        OBJECT_DEPENDS "${korvel_manifest};${korvel_resources}/icons/korvel.ico")
    target_sources(${program} PRIVATE ${script})
endfunction()

# DejaVu Sans and DejaVu Sans Mono from Debian's fonts-dejavu-core, as a Qt resource the
# window registers as it starts (bundled_fonts.cpp).
function(korvel_windows_fonts target)
    set(dejavu /usr/share/fonts/truetype/dejavu)
    set(fonts_dir ${CMAKE_BINARY_DIR}/windows/fonts)
    set(fonts)
    foreach(font DejaVuSans.ttf DejaVuSans-Bold.ttf DejaVuSansMono.ttf)
        if(NOT EXISTS ${dejavu}/${font})
            message(FATAL_ERROR "${dejavu}/${font} is missing (tools/install-deps installs "
                                "fonts-dejavu-core)")
        endif()
        configure_file(${dejavu}/${font} ${fonts_dir}/${font} COPYONLY)
        list(APPEND fonts ${fonts_dir}/${font})
    endforeach()
    qt_add_resources(${target} "${target}_fonts" PREFIX "/fonts" BASE ${fonts_dir}
                     FILES ${fonts})
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/windows/bundled_fonts.cpp)
endfunction()

if(WIN32)
    foreach(program korvelctl korvel-sim)
        if(TARGET ${program})
            target_sources(${program} PRIVATE src/windows/binary_streams.cpp
                                              src/windows/console_utf8.cpp)
            target_include_directories(${program} PRIVATE src/windows)
        endif()
    endforeach()
    # korvelctl's output, written in its library, goes to a console the same way.
    if(TARGET korvel_cli)
        target_sources(korvel_cli PRIVATE src/windows/console.cpp)
        target_include_directories(korvel_cli PRIVATE src/windows)
    endif()
    if(TARGET korvel-sim)
        target_sources(korvel-sim PRIVATE src/windows/console.cpp)
    endif()
    if(TARGET korvelctl)
        korvel_windows_resources(korvelctl "Korvel display module commands from the command line"
                                 korvel-cli.manifest)
    endif()
    korvel_windows_resources(korvel-sim "Simulated Korvel display module on loopback"
                             korvel-cli.manifest)
endif()
