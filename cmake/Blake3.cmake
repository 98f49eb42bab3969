# The official BLAKE3 C implementation, built from the sources Debian ships
# in librust-blake3-dev. Nothing of it is copied into this repository.
file(GLOB KEVRA_BLAKE3_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT KEVRA_BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET KEVRA_BLAKE3_DIRS 0 KEVRA_BLAKE3_DIR)
if(NOT EXISTS "${KEVRA_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev (scripts/install-deps)")
endif()

set(KEVRA_BLAKE3_SOURCES
  ${KEVRA_BLAKE3_DIR}/blake3.c
  ${KEVRA_BLAKE3_DIR}/blake3_dispatch.c
  ${KEVRA_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  enable_language(ASM)
  # The assembly kernels; blake3_dispatch picks one at run time by CPU features.
  list(APPEND KEVRA_BLAKE3_SOURCES
    ${KEVRA_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${KEVRA_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${KEVRA_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${KEVRA_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND KEVRA_BLAKE3_SOURCES ${KEVRA_BLAKE3_DIR}/blake3_neon.c)
  set(KEVRA_BLAKE3_DEFINES BLAKE3_USE_NEON=1)
else()
  set(KEVRA_BLAKE3_DEFINES BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()

add_library(blake3 STATIC ${KEVRA_BLAKE3_SOURCES})
target_include_directories(blake3 SYSTEM PUBLIC ${KEVRA_BLAKE3_DIR})
target_compile_definitions(blake3 PRIVATE ${KEVRA_BLAKE3_DEFINES})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Third-party code: its warnings are not ours to fix, and the sanitizers
# would only slow the hashing that benchmarks measure.
target_compile_options(blake3 PRIVATE -w -fno-sanitize=all)
