# What `cmake --install` lays out under the prefix P (the layout the README documents):
#   P/lib/talvo/TalvoInstaller.app        the installer, laid out as a bundle
#   P/libexec/talvo-platform/             the stand-in system tools: hdiutil ditto spctl codesign lipo
#   P/bin/talvo-release                   the publisher's release tool
#   P/share/man/man1/talvo-release.1.gz   its manual page
#   P/share/doc/PACKAGE/                  the README, the package's changelog and copyright
# The installed tree needs nothing from the build tree.
set(TALVO_PLATFORM_TOOLS hdiutil ditto spctl codesign lipo)
install(TARGETS ${TALVO_PLATFORM_TOOLS} RUNTIME DESTINATION "${TALVO_INSTALL_TOOLS_DESTINATION}")
install(TARGETS talvo-release RUNTIME DESTINATION "${TALVO_INSTALL_BIN_DESTINATION}")

if(TARGET TalvoInstaller)
  # The bundle as the build lays it out, with the program put in by install(TARGETS) so that
  # it is installed as a program is (build paths dropped from it).
  set(bundle_destination "${TALVO_INSTALL_BUNDLE_DESTINATION}/TalvoInstaller.app")
  install(DIRECTORY "${TALVO_OUTPUT_DIR}/TalvoInstaller.app/"
    DESTINATION "${bundle_destination}"
    USE_SOURCE_PERMISSIONS
    REGEX "/Contents/MacOS(/.*)?$" EXCLUDE)
  install(TARGETS TalvoInstaller RUNTIME DESTINATION "${bundle_destination}/Contents/MacOS")
endif()

include(TalvoPackageDocuments)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${TALVO_PACKAGE_CHANGELOG}"
              "${PROJECT_SOURCE_DIR}/Resources/package/copyright"
        DESTINATION "${TALVO_INSTALL_DOC_DESTINATION}")
install(FILES "${TALVO_RELEASE_MANUAL}" DESTINATION "share/man/man1")

# The installer looks for the system tools in the folder of the prefix it was configured with;
# installing elsewhere gives an installer that cannot find them, so say so. (DESTDIR staging,
# as CPack does, keeps the prefix and is fine.)
install(CODE "
  set(talvo_configured_prefix \"${CMAKE_INSTALL_PREFIX}\")
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL talvo_configured_prefix)
    message(WARNING \"TalvoInstaller looks for its system tools in \"
      \"\${talvo_configured_prefix}/${TALVO_INSTALL_TOOLS_DESTINATION}, not below \"
      \"\${CMAKE_INSTALL_PREFIX}: configure with -DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX} \"
      \"instead of installing with --prefix.\")
  endif()")
