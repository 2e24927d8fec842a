# vask_library(NAME <target> DIR <dir> [DEPS ...] [TEST_DEPS ...])
#
# Builds a static library from every .cpp below DIR except tests (*_test.cpp),
# fuzz targets (*_fuzz.cpp), benchmarks, and sub-folders with a
# CMakeLists.txt of their own (each such folder is a library of its own).
# DEPS are linked publicly; TEST_DEPS only into the tests and fuzz targets.
# Files named *_avx2.cpp, *_avx512.cpp and *_avx512vnni.cpp get their
# instruction-set flags; no other file does, so one binary runs on any x86_64
# CPU.
#
# Each *_test.cpp becomes a GoogleTest executable "<target>_<stem>" run by
# CTest; each *_fuzz.cpp becomes a libFuzzer target "fuzz_<stem>" when
# VASK_FUZZ is on.
#
# Every build checks the #include lines of the folders of cmake/Layers.cmake
# (target vask_includes, which every library waits for): a wrong-way include
# fails the build.

# The instruction-set flags by file suffix. The run-time checks of
# tensor/cpu.cpp (best_kernel_level) and tensor/quant.cpp (kernels_for) test
# exactly these features before a file of that level runs: change both
# together.
set(VASK_AVX2_FLAGS -mavx2 -mfma -mf16c)
set(VASK_AVX512_FLAGS ${VASK_AVX2_FLAGS} -mavx512f -mavx512bw -mavx512vl)
set(VASK_AVX512VNNI_FLAGS ${VASK_AVX512_FLAGS} -mavx512vnni)

# vask_layer(<folder> [<folder or header> ...] [TESTS <folder or header> ...]):
# one row of cmake/Layers.cmake.
function(vask_layer folder)
  cmake_parse_arguments(A "" "" "TESTS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VASK_LAYERS ${folder})
  set_property(GLOBAL PROPERTY VASK_LAYER_${folder} "${A_UNPARSED_ARGUMENTS}")
  set_property(GLOBAL PROPERTY VASK_LAYER_TESTS_${folder} "${A_TESTS}")
endfunction()

# vask_apart(<top folder> <top folder>): files of either may never include
# files of the other, whatever a row says.
function(vask_apart a b)
  set_property(GLOBAL APPEND PROPERTY VASK_APART "${a}>${b}" "${b}>${a}")
endfunction()

# The include check over every folder of the table that exists.
function(vask_add_include_check)
  get_property(layers GLOBAL PROPERTY VASK_LAYERS)
  get_property(apart GLOBAL PROPERTY VASK_APART)
  set(content "set(LAYERS \"${layers}\")\nset(APART \"${apart}\")\n")
  set(files "")
  foreach(layer ${layers})
    get_property(allowed GLOBAL PROPERTY VASK_LAYER_${layer})
    get_property(tests GLOBAL PROPERTY VASK_LAYER_TESTS_${layer})
    string(MAKE_C_IDENTIFIER ${layer} id)
    string(APPEND content "set(ALLOWED_${id} \"${allowed}\")\nset(TESTS_${id} \"${tests}\")\n")
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${layer}/*.h
         ${PROJECT_SOURCE_DIR}/${layer}/*.cpp ${PROJECT_SOURCE_DIR}/${layer}/*.c)
    list(APPEND files ${found})
  endforeach()
  list(REMOVE_DUPLICATES files)
  string(APPEND content "set(FILES \"${files}\")\nset(ROOT \"${PROJECT_SOURCE_DIR}\")\n")
  set(list_file ${CMAKE_BINARY_DIR}/vask_includes.cmake)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${content}" @ONLY)
  set(stamp ${CMAKE_BINARY_DIR}/vask_includes.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${files} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking which folder includes which (cmake/Layers.cmake)"
    VERBATIM)
  add_custom_target(vask_includes ALL DEPENDS ${stamp})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)
vask_add_include_check()

# Test programs: their own code gains nothing from optimisation, so it is
# compiled for a short build (-O1, and -O0 in sanitizer builds); the code
# under test keeps the build's settings.
#   vask_test_program(<target>)
function(vask_test_program target)
  if(VASK_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  else()
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

function(vask_library)
  cmake_parse_arguments(A "" "NAME;DIR" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${A_DIR})
  get_property(layers GLOBAL PROPERTY VASK_LAYERS)
  set(in_table FALSE)
  foreach(layer ${layers})
    if(folder STREQUAL layer OR folder MATCHES "^${layer}/")
      set(in_table TRUE)
    endif()
  endforeach()
  if(NOT in_table)
    message(FATAL_ERROR "${folder}/ (library ${A_NAME}) has no row in cmake/Layers.cmake: add one "
                        "saying what it may include")
  endif()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.c)
  file(GLOB_RECURSE own_lists ${A_DIR}/*/CMakeLists.txt)
  foreach(l ${own_lists})
    get_filename_component(sub ${l} DIRECTORY)
    list(FILTER all EXCLUDE REGEX "^${sub}/")
  endforeach()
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
  add_dependencies(${A_NAME} vask_includes)

  if(VASK_TESTS)
    foreach(t ${tests})
      get_filename_component(stem ${t} NAME_WE)
      set(exe ${A_NAME}_${stem})
      add_executable(${exe} ${t})
      target_link_libraries(${exe} PRIVATE ${A_NAME} ${A_TEST_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
      vask_test_program(${exe})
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
