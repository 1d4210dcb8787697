# Included from the top-level list before any component: with NUV_FUZZ every library is built
# with libFuzzer's coverage instrumentation and the sanitizers, so that the fuzz targets of this
# folder see into the code they drive.
option(NUV_FUZZ "Build the libFuzzer targets of fuzz/ (clang only)" OFF)

if(NUV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NUV_FUZZ needs clang's libFuzzer: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # clang before 16 cannot instantiate libstdc++'s <expected>; the shim stands in for it.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    include_directories(BEFORE ${CMAKE_CURRENT_LIST_DIR}/compat)
  endif()
endif()
