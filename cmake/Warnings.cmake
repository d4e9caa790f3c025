# Strict warnings for our own targets only; dependencies' headers come in as system headers.
# Warnings stop the build only when VELMORA_WERROR is on (CI and development builds): a packager's
# or user's build with another compiler or optimisation level never stops on a new warning.
option(VELMORA_WERROR "Treat warnings in our own code as errors" OFF)

function(velmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${VELMORA_WERROR}>:-Werror>)
endfunction()
