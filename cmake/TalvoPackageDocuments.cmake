# The changelog every Debian package carries and talvo-release's manual page, made at configure
# time as TALVO_PACKAGE_CHANGELOG (changelog.Debian.gz) and TALVO_RELEASE_MANUAL (talvo-release.1.gz). Its date is the sources' (SOURCE_DATE_EPOCH,
# else the last commit's, else the project's release date) and gzip stores no name or time, so
# that the same sources give the same package.
set(talvo_package_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT talvo_package_epoch MATCHES "^[0-9]+$")
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE talvo_package_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE talvo_git_status ERROR_QUIET)
  if(NOT talvo_git_status EQUAL 0 OR NOT talvo_package_epoch MATCHES "^[0-9]+$")
    set(talvo_package_epoch 1798761600)  # 2027-01-01T00:00:00Z
  endif()
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set, and only then.
set(talvo_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${talvo_package_epoch}")
string(TIMESTAMP TALVO_PACKAGE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${talvo_saved_epoch}")

set(talvo_package_documents "${PROJECT_BINARY_DIR}/package")
configure_file("${PROJECT_SOURCE_DIR}/Resources/package/changelog.Debian.in"
               "${talvo_package_documents}/changelog.Debian" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/Resources/package/talvo-release.1"
               "${talvo_package_documents}/talvo-release.1" COPYONLY)
find_program(TALVO_GZIP gzip REQUIRED)
foreach(document IN ITEMS changelog.Debian talvo-release.1)
  execute_process(COMMAND "${TALVO_GZIP}" -9nf "${talvo_package_documents}/${document}"
                  RESULT_VARIABLE talvo_gzip_status)
  if(NOT talvo_gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip of ${talvo_package_documents}/${document} failed")
  endif()
endforeach()
set(TALVO_PACKAGE_CHANGELOG "${talvo_package_documents}/changelog.Debian.gz")
set(TALVO_RELEASE_MANUAL "${talvo_package_documents}/talvo-release.1.gz")
