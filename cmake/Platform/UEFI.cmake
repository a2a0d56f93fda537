# The UEFI "system" for CMake: COFF objects, llvm-ar archives and a PE32+ link with lld-link.
set(CMAKE_EXECUTABLE_SUFFIX ".efi")
set(CMAKE_STATIC_LIBRARY_PREFIX "")
set(CMAKE_STATIC_LIBRARY_SUFFIX ".lib")
set(CMAKE_CXX_OUTPUT_EXTENSION ".obj")
set(CMAKE_LINK_LIBRARY_SUFFIX ".lib")
set(CMAKE_CXX_CREATE_STATIC_LIBRARY "<CMAKE_AR> rcsD <TARGET> <OBJECTS>")
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> /nologo <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
set(CMAKE_CXX_COMPILE_OPTIONS_PIC "")
# Header dependencies, so that a changed header rebuilds what includes it.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_CXX_DEPFILE_FORMAT gcc)
