# vask_library(NAME <target> DIR <dir> [DEPS ...] [SYSTEM_LIBS ...])
#
# Builds a static library from every .cpp below DIR except tests (*_test.cpp),
# fuzz targets (*_fuzz.cpp) and benchmarks. Files named *_avx2.cpp,
# *_avx512.cpp and *_avx512vnni.cpp get their instruction-set flags; no other
# file does, so one binary runs on any x86_64 CPU.
#
# Each *_test.cpp becomes a GoogleTest executable "<target>_<stem>" run by
# CTest; each *_fuzz.cpp becomes a libFuzzer target "fuzz_<stem>" when
# VASK_FUZZ is on.
#
# The run-time checks of tensor/cpu.cpp (best_kernel_level) and
# tensor/quant.cpp (kernels_for) test exactly these features before a file of
# that level runs: change both together.
set(VASK_AVX2_FLAGS -mavx2 -mfma -mf16c)
set(VASK_AVX512_FLAGS ${VASK_AVX2_FLAGS} -mavx512f -mavx512bw -mavx512vl)
set(VASK_AVX512VNNI_FLAGS ${VASK_AVX512_FLAGS} -mavx512vnni)

function(vask_library)
  cmake_parse_arguments(A "" "NAME;DIR" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.c)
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
