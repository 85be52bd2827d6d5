# AddressSanitizer + UndefinedBehaviorSanitizer for every target when asked for.
add_library(quorvel_sanitizers INTERFACE)
if(QUORVEL_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(quorvel_sanitizers INTERFACE ${_san})
  target_link_options(quorvel_sanitizers INTERFACE ${_san})
endif()
