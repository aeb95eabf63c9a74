# `cpack -G DEB` in the build directory builds a Debian package with both programs, the page,
# the desktop entry and the icon, installed under /usr.
set(CPACK_PACKAGE_NAME "zentrel")
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Claude Code usage monitor: the zentrel quota window and the tallyhawk command")
set(CPACK_PACKAGE_DESCRIPTION
    "zentrel shows how much of Claude Code's five-hour and seven-day usage windows is spent, \
when they reset and when tokens are predicted to run out. tallyhawk is the command-line \
engine behind it: a live terminal dashboard, one-shot snapshots, a status-line hook and \
daily and monthly usage tables.")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvane <zentrel@korvane.example>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Time zones come from the system's database; links open through xdg-open. libcrypto (warehouse
# keys) and libcurl (usage API) are opened at run time, so the package lists them itself.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata, libssl3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, libcurl4")
include(CPack)
