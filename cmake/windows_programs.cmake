# Every program of the project, on Windows: libvips' DLL beside it in the
# build folder. A static Qt links the plugins it was built with (the Windows
# platform and the Windows Vista style, see scripts/windows_deps.sh) into
# each program by itself.
function(quorvel_windows_program target)
  if(WIN32 AND COMMAND quorvel_beside_vips)
    quorvel_beside_vips(${target})
  endif()
endfunction()
