# `cpack -G DEB` in the build directory: one Debian package of everything TalvoInstall lays
# out, under the configured prefix (the installer has the prefix compiled in), versioned as the
# project with Debian revision 1, depending on the packages of the shared libraries its programs
# use (dpkg-shlibdeps) and on what they need at run time besides, without maintainer scripts.
# A staging build's package has a name of its own, so that it can never pass for production.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${TALVO_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${TALVO_PACKAGE_REVISION}")
set(CPACK_PACKAGE_VENDOR "Talvo")
set(CPACK_PACKAGE_CONTACT "${TALVO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Talvo's installer, stand-in system tools and release tool")
# Debian's description lines stay within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "The installer bundle of the Talvo desktop application, the stand-in system\n\
tools it relies on (hdiutil, ditto, spctl, codesign, lipo) and talvo-release,\n\
the publisher's tool that signs releases, makes their disk images and feed,\n\
and verifies a release folder.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# What the installer needs at run time that no library link names: fonts that draw every
# language of its catalog, and the GStreamer plugins that play its intro videos.
if(TARGET TalvoInstaller)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav, fonts-dejavu-core, fonts-noto-ui-core, fonts-wqy-microhei")
endif()
# Stripped programs, as Debian ships them; the debugging symbols stay in the build tree.
set(CPACK_STRIP_FILES ON)
include(CPack)
