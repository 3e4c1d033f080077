# talvo_tool(NAME SOURCES... [LIBRARIES ...]): a command-line tool built into ${TALVO_TOOLS_DIR},
# answering --help and --version through TalvoToolOptions.
function(talvo_tool name)
  cmake_parse_arguments(PARSE_ARGV 1 TOOL "" "" "SOURCES;LIBRARIES")
  add_executable(${name} ${TOOL_SOURCES} ${TOOL_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TALVO_TOOLS_DIR}")
  target_link_libraries(${name} PRIVATE ${TOOL_LIBRARIES} TalvoToolOptions)
  talvo_warnings(${name})
endfunction()
