# The image as a platform engineer puts it in flash: NameBuffer.ffs, a PI firmware file of type SMM
# (SMM dependency, PE32, user-interface and version sections), and NameBuffer.fv, a firmware volume
# holding it. The writer is a host program, built here with the host compiler since the image tree
# cross-compiles for the PE target only. docs/firmware-file.md says why the defaults are what they are.

include("${CMAKE_CURRENT_LIST_DIR}/FirmwareFileSettings.cmake")
find_program(NAMEBUFFER_HOST_CXX NAMES g++ c++ clang++ REQUIRED)
include(ExternalProject)
set(ffs_tool "${CMAKE_BINARY_DIR}/host-tools/namebuffer-ffs")
ExternalProject_Add(namebuffer_ffs_tool
  SOURCE_DIR "${CMAKE_SOURCE_DIR}/Tools/namebuffer-ffs"
  BINARY_DIR "${CMAKE_BINARY_DIR}/host-tools"
  CMAKE_ARGS "-DCMAKE_CXX_COMPILER=${NAMEBUFFER_HOST_CXX}" -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${ffs_tool}")

# firmware_file(MODULE): MODULE.ffs and MODULE.fv beside MODULE.efi.
function(firmware_file MODULE)
  set(ffs "${CMAKE_BINARY_DIR}/${MODULE}.ffs")
  set(fv "${CMAKE_BINARY_DIR}/${MODULE}.fv")
  add_custom_command(OUTPUT "${ffs}" "${fv}"
    COMMAND "${ffs_tool}" --pe32 "$<TARGET_FILE:${MODULE}>" --guid "${NAMEBUFFER_FFS_GUID}"
      --depex "${NAMEBUFFER_SMM_DEPEX}" --name "${MODULE}" --version "${PROJECT_VERSION}"
      --build-number "${NAMEBUFFER_FFS_BUILD_NUMBER}"
      --erase-polarity "${NAMEBUFFER_FV_ERASE_POLARITY}" --ffs "${ffs}" --fv "${fv}"
    DEPENDS ${MODULE} "${ffs_tool}" namebuffer_ffs_tool
    COMMENT "Writing ${MODULE}.ffs and ${MODULE}.fv"
    VERBATIM)
  add_custom_target(${MODULE}_firmware_file ALL DEPENDS "${ffs}" "${fv}")
endfunction()
