# The checker of SourcesDocumented.cmake, given inputs with one fault each, must fail and name the
# fault. Run as cmake -P with the same inputs as the checker, plus CHECKER (its path) and WORK (a
# folder for the altered documents).
cmake_minimum_required(VERSION 3.25)
foreach(input IN ITEMS CHECKER WORK DIRECTORY DOCUMENT PORTABLE_SOURCES LINUX_SOURCES MAC_SOURCES LIBRARIES)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "SourcesDocumentedFaults.cmake needs -D${input}=...")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK}")
file(READ "${DOCUMENT}" document)

# Each case: a name, the altered inputs (NAME=VALUE, ';'-free) and what the failure must say.
function(expect_failure name expected)
  cmake_parse_arguments(PARSE_ARGV 2 CASE "" "DOCUMENT_TEXT;PORTABLE_SOURCES;LINUX_SOURCES;LIBRARIES" "")
  set(document_file "${DOCUMENT}")
  if(DEFINED CASE_DOCUMENT_TEXT)
    set(document_file "${WORK}/${name}.md")
    file(WRITE "${document_file}" "${CASE_DOCUMENT_TEXT}")
  endif()
  foreach(list IN ITEMS PORTABLE_SOURCES LINUX_SOURCES LIBRARIES)
    if(DEFINED CASE_${list})
      set(${list} "${CASE_${list}}")
    endif()
  endforeach()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DDIRECTORY=${DIRECTORY}" "-DDOCUMENT=${document_file}"
            "-DPORTABLE_SOURCES=${PORTABLE_SOURCES}" "-DLINUX_SOURCES=${LINUX_SOURCES}"
            "-DMAC_SOURCES=${MAC_SOURCES}" "-DLIBRARIES=${LIBRARIES}"
            -P "${CHECKER}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    message(SEND_ERROR "${name}: the checker passed")
  elseif(NOT output MATCHES "${expected}")
    message(SEND_ERROR "${name}: the checker failed without saying \"${expected}\":\n${output}")
  else()
    message(STATUS "${name}: refused as expected")
  endif()
endfunction()

string(REGEX REPLACE "\\| `FileIO_mac\\.cpp` \\|[^\n]*\n" "" without_row "${document}")
expect_failure(missing-row "FileIO_mac.cpp \\(macOS\\) has no row" DOCUMENT_TEXT "${without_row}")

string(REPLACE "| `BundleScan_linux.cpp` | Linux |" "| `BundleScan_linux.cpp` | portable |"
               wrong_system "${document}")
expect_failure(wrong-system "BundleScan_linux.cpp is built as Linux, but .* says portable"
               DOCUMENT_TEXT "${wrong_system}")

set(extra_row "| `Gone.cpp` | portable | a source that was removed |\n")
string(REPLACE "| `UUID.cpp` |" "${extra_row}| `UUID.cpp` |" stale_row "${document}")
expect_failure(stale-row "names Gone.cpp, which no source list has" DOCUMENT_TEXT "${stale_row}")

string(REPLACE "Text_linux.cpp" "" without_text "${LINUX_SOURCES}")
expect_failure(unlisted-source "Text_linux.cpp is in .* but in no source list"
               LINUX_SOURCES "${without_text}")

expect_failure(misfiled-source "Text_linux.cpp is in the portable list"
               PORTABLE_SOURCES "${PORTABLE_SOURCES}|Text_linux.cpp" LINUX_SOURCES "${without_text}")

expect_failure(undocumented-library "Fake::Library is linked but has no row"
               LIBRARIES "${LIBRARIES}|Fake::Library")
