# Warnings every target of ours gets, through one interface target.
add_library(quorvel_warnings INTERFACE)
if(MSVC)
  target_compile_options(quorvel_warnings INTERFACE /W4 /utf-8)
else()
  target_compile_options(quorvel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion-null)
endif()
# Clang checks every field marked GUARDED_BY (thread_annotations.h) is used
# with its lock held, and a build that breaks that fails.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(quorvel_warnings INTERFACE -Wthread-safety -Werror=thread-safety)
endif()
