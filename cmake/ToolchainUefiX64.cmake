# Cross toolchain for the x86-64 UEFI image: clang++ compiling for a Windows COFF target and
# lld-link producing a PE32+ image. The platform file cmake/Platform/UEFI.cmake completes it.
set(CMAKE_SYSTEM_NAME UEFI)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
list(APPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}")

find_program(UEFI_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(UEFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(UEFI_LLVM_AR NAMES llvm-ar llvm-ar-14 REQUIRED)

set(CMAKE_CXX_COMPILER "${UEFI_CLANGXX}")
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows-msvc)
set(CMAKE_LINKER "${UEFI_LLD_LINK}")
set(CMAKE_AR "${UEFI_LLVM_AR}")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-unknown-windows-msvc")
