# Header-only packages of the build system (the parsers, from their Debian packages) in a cross
# build: they are found as in a native build, through their CMake package files, which name
# /usr/include as their folder. That folder also holds the build system's C library, which
# must never come before the target's own headers, so the targets search it after all of the
# compiler's folders (-idirafter) instead of before them. (The toolchain file lets packages be
# found outside the target's root.)

function(varnok_headers_after_the_targets)
  foreach(target IN LISTS ARGN)
    get_target_property(folders ${target} INTERFACE_INCLUDE_DIRECTORIES)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "")
    list(REMOVE_DUPLICATES folders)
    foreach(folder IN LISTS folders)
      target_compile_options(${target} INTERFACE "SHELL:-idirafter ${folder}")
    endforeach()
  endforeach()
endfunction()
