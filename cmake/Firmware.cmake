# Firmware targets: the same module and kit sources build for the host (g++, linked into the
# emulator) and for the image (clang, PE32+). Only the lowest layer of IoLib and BaseLib differs,
# and it is chosen here, at link time.

if(CMAKE_SYSTEM_NAME STREQUAL "UEFI")
  set(FIRMWARE_IMAGE ON)
else()
  set(FIRMWARE_IMAGE OFF)
endif()

# File names that assertion reports print are relative to the repository root, and no path of the
# build machine reaches an object.
set(FIRMWARE_PREFIX_MAP
  "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/="
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/="
  "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")

add_library(firmware_flags INTERFACE)
target_include_directories(firmware_flags INTERFACE "${CMAKE_SOURCE_DIR}/FirmwareKit/Include")
target_compile_options(firmware_flags INTERFACE
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-builtin
  -fno-stack-protector -Wall -Wextra -Werror ${FIRMWARE_PREFIX_MAP})
if(FIRMWARE_IMAGE)
  target_compile_options(firmware_flags INTERFACE
    -mno-red-zone -mgeneral-regs-only -mno-stack-arg-probe -ffunction-sections -fdata-sections
    -fno-asynchronous-unwind-tables -fno-unwind-tables -nostdinc -Os)
else()
  target_include_directories(firmware_flags INTERFACE "${CMAKE_SOURCE_DIR}/FirmwareKit/Host")
  # The host links firmware code into shared objects that the emulator loads once per boot.
  target_compile_options(firmware_flags INTERFACE -fPIC -fno-omit-frame-pointer)
endif()
target_compile_features(firmware_flags INTERFACE cxx_std_17)

# firmware_library(NAME SOURCES ... [SETTINGS set] [LINK libs ...])
function(firmware_library NAME)
  cmake_parse_arguments(ARG "" "SETTINGS" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_SETTINGS)
    set(ARG_SETTINGS default)
  endif()
  add_library(${NAME} STATIC ${ARG_SOURCES})
  target_link_libraries(${NAME} PUBLIC firmware_flags ${ARG_LINK} PRIVATE settings_${ARG_SETTINGS})
  set_target_properties(${NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# firmware_module(NAME SOURCES ... LIBRARIES libs ...)
# The image build makes NAME.efi; the host build makes a shared object exporting only the image
# entry and the machine link, which the emulator loads afresh for every boot.
function(firmware_module NAME)
  cmake_parse_arguments(ARG "" "SETTINGS" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_SETTINGS)
    set(ARG_SETTINGS default)
  endif()
  list(JOIN ARG_LIBRARIES "," group)
  if(FIRMWARE_IMAGE)
    add_executable(${NAME} ${ARG_SOURCES})
    set_target_properties(${NAME} PROPERTIES SUFFIX ".efi")
    target_link_libraries(${NAME} PRIVATE firmware_flags settings_${ARG_SETTINGS} ${ARG_LIBRARIES})
    target_link_options(${NAME} PRIVATE
      /nodefaultlib /dll /entry:_ModuleEntryPoint /subsystem:efi_boot_service_driver
      /driver /align:4096 /timestamp:0 /debug:none /opt:ref /opt:icf
      /map:${CMAKE_BINARY_DIR}/${NAME}.map)
  else()
    add_library(${NAME} SHARED ${ARG_SOURCES})
    target_link_libraries(${NAME} PRIVATE firmware_flags settings_${ARG_SETTINGS}
      "$<LINK_GROUP:RESCAN,${group}>")
    set_target_properties(${NAME} PROPERTIES PREFIX "" POSITION_INDEPENDENT_CODE ON
      LINK_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/HostModule.map")
    target_link_options(${NAME} PRIVATE
      "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/HostModule.map" -Wl,--no-undefined -Wl,-z,defs
      -Wl,--undefined=_ModuleEntryPoint)
  endif()
endfunction()
