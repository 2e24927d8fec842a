# vask_library(NAME <target> DIR <dir> [EXCLUDE <subdir>...] [DEPS ...] [TEST_DEPS ...])
#
# Builds a static library from every .cpp below DIR except tests (*_test.cpp),
# fuzz targets (*_fuzz.cpp), benchmarks and the subfolders named in EXCLUDE
# (libraries of their own). DEPS are linked publicly; TEST_DEPS only into the
# tests and fuzz targets. Files named *_avx2.cpp, *_avx512.cpp and
# *_avx512vnni.cpp get their instruction-set flags; no other file does, so one
# binary runs on any x86_64 CPU.
#
# Each *_test.cpp becomes a GoogleTest executable "<target>_<stem>" run by
# CTest; each *_fuzz.cpp becomes a libFuzzer target "fuzz_<stem>" when
# VASK_FUZZ is on.
#
# Before the library compiles, the #include lines of all its files (headers
# and tests too) are checked against cmake/Layers.cmake: a wrong-way include
# fails the build.

# The instruction-set flags by file suffix. The run-time checks of
# tensor/cpu.cpp (best_kernel_level) and tensor/quant.cpp (kernels_for) test
# exactly these features before a file of that level runs: change both
# together.
set(VASK_AVX2_FLAGS -mavx2 -mfma -mf16c)
set(VASK_AVX512_FLAGS ${VASK_AVX2_FLAGS} -mavx512f -mavx512bw -mavx512vl)
set(VASK_AVX512VNNI_FLAGS ${VASK_AVX512_FLAGS} -mavx512vnni)

# vask_layer(<folder> [<folder or header> ...]): one row of cmake/Layers.cmake.
function(vask_layer folder)
  set_property(GLOBAL APPEND PROPERTY VASK_LAYERS ${folder})
  set_property(GLOBAL PROPERTY VASK_LAYER_${folder} "${ARGN}")
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

# The files below `dir` (sources, headers, tests), without the subfolders
# `excluded` (relative to dir).
function(vask_files out dir excluded patterns)
  set(globs "")
  foreach(p ${patterns})
    list(APPEND globs ${dir}/${p})
  endforeach()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${globs})
  set(kept "")
  foreach(f ${all})
    set(keep TRUE)
    foreach(sub ${excluded})
      string(FIND "${f}" "${dir}/${sub}/" at)
      if(at EQUAL 0)
        set(keep FALSE)
      endif()
    endforeach()
    if(keep)
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# Adds the include check of cmake/CheckIncludes.cmake for library `name`.
function(vask_check_includes name dir excluded)
  get_property(layers GLOBAL PROPERTY VASK_LAYERS)
  set(content "set(LAYERS \"${layers}\")\n")
  foreach(layer ${layers})
    get_property(allowed GLOBAL PROPERTY VASK_LAYER_${layer})
    string(MAKE_C_IDENTIFIER ${layer} id)
    string(APPEND content "set(ALLOWED_${id} \"${allowed}\")\n")
  endforeach()
  vask_files(files ${dir} "${excluded}" "*.h;*.cpp;*.c")
  string(APPEND content "set(FILES \"${files}\")\nset(ROOT \"${PROJECT_SOURCE_DIR}\")\n")
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_includes.cmake)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${content}" @ONLY)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}_includes.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${files} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking the includes of ${name}"
    VERBATIM)
  add_custom_target(${name}_includes DEPENDS ${stamp})
  add_dependencies(${name} ${name}_includes)
endfunction()

function(vask_library)
  cmake_parse_arguments(A "" "NAME;DIR" "EXCLUDE;DEPS;TEST_DEPS" ${ARGN})
  vask_files(all ${A_DIR} "${A_EXCLUDE}" "*.cpp;*.c")
  set(srcs "")
  set(tests "")
  set(fuzzers "")
  foreach(f ${all})
    get_filename_component(stem ${f} NAME_WE)
    if(stem MATCHES "_test$")
      list(APPEND tests ${f})
    elseif(stem MATCHES "_fuzz$")
      list(APPEND fuzzers ${f})
    else()
      list(APPEND srcs ${f})
      if(stem MATCHES "_avx512vnni$")
        set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "${VASK_AVX512VNNI_FLAGS}")
      elseif(stem MATCHES "_avx512$")
        set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "${VASK_AVX512_FLAGS}")
      elseif(stem MATCHES "_avx2$")
        set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "${VASK_AVX2_FLAGS}")
      endif()
    endif()
  endforeach()
  add_library(${A_NAME} STATIC ${srcs})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  vask_check_includes(${A_NAME} ${A_DIR} "${A_EXCLUDE}")

  if(VASK_TESTS)
    foreach(t ${tests})
      get_filename_component(stem ${t} NAME_WE)
      set(exe ${A_NAME}_${stem})
      add_executable(${exe} ${t})
      target_link_libraries(${exe} PRIVATE ${A_NAME} ${A_TEST_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
      add_test(NAME ${exe} COMMAND ${exe})
      set_tests_properties(${exe} PROPERTIES LABELS ${A_NAME})
    endforeach()
  endif()
  if(VASK_FUZZ)
    foreach(t ${fuzzers})
      get_filename_component(stem ${t} NAME_WE)
      add_executable(fuzz_${stem} ${t})
      target_link_libraries(fuzz_${stem} PRIVATE ${A_NAME} ${A_TEST_DEPS})
      target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
      set_target_properties(fuzz_${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    endforeach()
  endif()
endfunction()
