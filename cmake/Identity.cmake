# Who the project is and where it lives: the names every program, man page and package shows.
# This is the one place to set them for a release (or give them with -D at configure time); a
# web address left empty leaves its field out of the package and the metadata rather than ship
# a stand-in. resources/debian/copyright carries the same copyright holder and licence.

set(KORVEL_COPYRIGHT "Copyright 2026 Korvel maintainers")
set(KORVEL_LICENCE "Proprietary: all rights reserved. No licence to copy, modify or redistribute \
this software is granted beyond the terms under which it was supplied to you.")

# Build trees configured before these defaults kept example values under the reserved .example
# domain in their cache; such a value is never a real one, so it gives way to the default.
foreach(variable KORVEL_HOMEPAGE KORVEL_SCREENSHOT_URL KORVEL_APP_ID)
    if("${${variable}}" MATCHES "(^|[./])example([./]|$)")
        message(STATUS "${variable}: '${${variable}}' is an example value, left out")
        unset(${variable} CACHE)
    endif()
endforeach()

set(KORVEL_HOMEPAGE "" CACHE STRING
    "Project home page: the package's Homepage and the metadata's URL (empty: both left out)")
set(KORVEL_SCREENSHOT_URL "" CACHE STRING
    "Web address of docs/screenshot.png for software centres (empty: no screenshot listed)")
set(KORVEL_APP_ID "org.korvel.korvel" CACHE STRING
    "AppStream component id: a reverse domain name under the project's own domain, lowercase")

# Debian's tools take the maintainer from DEBFULLNAME and DEBEMAIL; without them, whoever
# signed the newest changelog entry maintains the package, as in a Debian source package.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
    set(korvel_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../resources/debian/changelog korvel_signature
         REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" korvel_default_maintainer "${korvel_signature}")
endif()
set(KORVEL_MAINTAINER "${korvel_default_maintainer}" CACHE STRING
    "Maintainer of the Debian package, \"Name <address>\"")

if(NOT KORVEL_APP_ID MATCHES "^[a-z][a-z0-9]*(\\.[a-z][a-z0-9_]*)+$")
    message(FATAL_ERROR "KORVEL_APP_ID '${KORVEL_APP_ID}' is no lowercase reverse domain name")
endif()
if(NOT KORVEL_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
    message(FATAL_ERROR "KORVEL_MAINTAINER '${KORVEL_MAINTAINER}' is not \"Name <address>\"")
endif()
