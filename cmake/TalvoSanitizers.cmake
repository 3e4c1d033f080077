# Sanitizers apply to everything this project builds (they must also reach the link of every
# executable), but only when asked for; the default build has none.
if(TALVO_SANITIZE)
  list(JOIN TALVO_SANITIZE "," _talvo_sanitizers)
  add_compile_options(-fsanitize=${_talvo_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_talvo_sanitizers})
endif()
