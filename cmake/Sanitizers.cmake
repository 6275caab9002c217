if(VOXLANE_SANITIZE STREQUAL "address")
  # No vptr check: WebKitGTK's JavaScriptCore releases its shared pointers through the libstdc++
  # template that our code instantiates too, on objects without type information UBSan can read.
  set(_san -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(VOXLANE_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VOXLANE_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "VOXLANE_SANITIZE must be address, thread or none")
endif()
# The fuzzing tree (scripts/build fuzz, clang only): ASan + UBSan with libFuzzer's coverage hooks in
# every library; the fuzz targets themselves link libFuzzer's main (tests/fuzz).
if(VOXLANE_FUZZ)
  if(NOT VOXLANE_SANITIZE STREQUAL "address" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VOXLANE_FUZZ needs clang and VOXLANE_SANITIZE=address")
  endif()
  list(APPEND _san -fsanitize=fuzzer-no-link -O1)
endif()
if(DEFINED _san)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
