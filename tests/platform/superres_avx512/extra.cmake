# The 512-bit kernels, built on AVX2 through SIMDe (platform/superres/winograd/avx512_isa.h), and an
# instruction set that reports AVX-512 wherever AVX2 is: these objects come before the libraries
# on the link line, so they stand in for the libraries' own.
find_path(SIMDE_INCLUDE_DIR simde/x86/avx512.h REQUIRED)
target_sources(${test_target} PRIVATE
  ${PROJECT_SOURCE_DIR}/platform/cpu/isa.cpp
  ${PROJECT_SOURCE_DIR}/platform/superres/winograd/f4_avx512.cpp
  ${PROJECT_SOURCE_DIR}/platform/superres/winograd/f6_avx512.cpp)
target_compile_definitions(${test_target} PRIVATE TARNVEL_EMULATE_AVX512)
target_include_directories(${test_target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/platform/superres ${SIMDE_INCLUDE_DIR})
if(TARNVEL_SANITIZE)
  # SIMDe's intrinsics, inlined by the thousand under the sanitizers' checks, take GCC four minutes
  # for one kernel at -O2 with debug information; at -O1 without it, twelve seconds.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/platform/superres/winograd/f4_avx512.cpp
                              ${PROJECT_SOURCE_DIR}/platform/superres/winograd/f6_avx512.cpp
                              PROPERTIES COMPILE_OPTIONS "-O1;-g0")
endif()
