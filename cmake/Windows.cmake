# Windows builds of the command-line programs: without the UTF-8 code page of this manifest
# Windows hands main() its arguments in the local ANSI code page, and "Zażółć" arrives as
# "Zazólc". The streams are switched to binary before main() (see binary_streams.cpp), and the
# console to UTF-8 for the run (console_utf8.cpp).
if(WIN32)
    foreach(program korvelctl korvel-sim)
        if(TARGET ${program})
            target_sources(${program}
                           PRIVATE resources/korvel-cli.rc src/windows/binary_streams.cpp
                                   src/windows/console_utf8.cpp)
        endif()
    endforeach()
endif()
