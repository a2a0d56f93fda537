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
  # Without RTTI there is no type information for -fsanitize=vptr to check, and clang refuses the
  # pair: a build asking for the whole undefined-behaviour set (OSS-Fuzz's) leaves vptr out here.
  target_compile_options(firmware_flags INTERFACE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=vptr>)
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
  # What a variant needs to build the library again under other settings.
  set(sources "")
  foreach(source ${ARG_SOURCES})
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${source}")
  endforeach()
  set_target_properties(${NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON
    FIRMWARE_SOURCES "${sources}" FIRMWARE_LINK "${ARG_LINK}")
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
    # A coverage build's module also exports its gcov runtime's registry, which the program's
    # then replaces: the program's dump writes the module's counts too.
    set(exports "${CMAKE_SOURCE_DIR}/cmake/HostModule.map")
    if(NAMEBUFFER_COVERAGE)
      set(exports "${CMAKE_SOURCE_DIR}/cmake/HostModuleCoverage.map")
    endif()
    add_library(${NAME} SHARED ${ARG_SOURCES})
    target_link_libraries(${NAME} PRIVATE firmware_flags settings_${ARG_SETTINGS}
      "$<LINK_GROUP:RESCAN,${group}>")
    set_target_properties(${NAME} PROPERTIES PREFIX "" POSITION_INDEPENDENT_CODE ON
      LINK_DEPENDS "${exports}")
    target_link_options(${NAME} PRIVATE
      "-Wl,--version-script=${exports}" -Wl,--no-undefined -Wl,-z,defs
      -Wl,--undefined=_ModuleEntryPoint)
  endif()
endfunction()

# firmware_module_variant(MODULE NAME SETTINGS Setting=Value ... REBUILD lib ...
#                         [DEFINITIONS name=value ...] [EXTRA lib ...] SOURCES ... LIBRARIES ...)
# MODULE_NAME: the module linked from SOURCES and LIBRARIES with each REBUILD library built again
# under the settings (and the module's own sources too), ahead of the default builds; DEFINITIONS
# are compiled into the rebuilt libraries only, and EXTRA libraries linked with them. Both trees
# build it, so that a variant boots as the image and as the host build: the image beside the main
# image with its map, the host build in modules/ with its link map (MODULE_NAME.map).
function(firmware_module_variant MODULE NAME)
  cmake_parse_arguments(ARG "" "" "SETTINGS;REBUILD;DEFINITIONS;EXTRA;SOURCES;LIBRARIES" ${ARGN})
  set(variant ${MODULE}_${NAME})
  firmware_settings(${variant} ${ARG_SETTINGS})
  set(rebuilt "")
  foreach(library ${ARG_REBUILD})
    get_target_property(sources ${library} FIRMWARE_SOURCES)
    get_target_property(links ${library} FIRMWARE_LINK)
    if(NOT links)
      set(links "")
    endif()
    firmware_library(${library}_${NAME} SOURCES ${sources} SETTINGS ${variant} LINK ${links})
    target_compile_definitions(${library}_${NAME} PRIVATE ${ARG_DEFINITIONS})
    list(APPEND rebuilt ${library}_${NAME})
  endforeach()
  firmware_module(${variant} SOURCES ${ARG_SOURCES} SETTINGS ${variant}
    LIBRARIES ${rebuilt} ${ARG_EXTRA} ${ARG_LIBRARIES})
  if(FIRMWARE_IMAGE)
    set_target_properties(${variant} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  else()
    set_target_properties(${variant} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/modules")
    target_link_options(${variant} PRIVATE "-Wl,-Map=${CMAKE_BINARY_DIR}/modules/${variant}.map")
  endif()
endfunction()
