# Warnings every target of ours gets, through one interface target.
add_library(quorvel_warnings INTERFACE)
if(MSVC)
  target_compile_options(quorvel_warnings INTERFACE /W4 /utf-8)
else()
  target_compile_options(quorvel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion-null)
endif()
