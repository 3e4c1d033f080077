# `cpack -G DEB` in the build directory: one Debian package of everything TalvoInstall lays
# out, under the configured prefix (the installer has the prefix compiled in), versioned as the
# project, depending on the packages of the shared libraries its programs use
# (dpkg-shlibdeps), without maintainer scripts.
set(TALVO_PACKAGE_CONTACT "Talvo Installer packagers <packagers@talvo.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "talvo-installer")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Talvo")
set(CPACK_PACKAGE_CONTACT "${TALVO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Talvo's downloadable installer, its stand-in system tools and the release tool")
set(CPACK_PACKAGE_DESCRIPTION
    "The installer bundle of the Talvo desktop application, the stand-in system tools it\n\
relies on (hdiutil, ditto, spctl, codesign, lipo) and talvo-release, the publisher's tool\n\
that signs releases, makes their disk images and feed, and verifies a release folder.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES OFF)
include(CPack)
