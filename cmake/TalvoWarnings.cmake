# Warnings for our own targets only (PRIVATE), so consumers' builds are never affected.
function(talvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()
