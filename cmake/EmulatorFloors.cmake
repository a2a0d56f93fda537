# The emulator's floors, lowest first: each floor's folder and the floor(s) right below it, read
# both by the build (one library per floor, linking only downwards) and by CheckFloors.cmake (an
# include names its own floor or one below). A floor stands on every floor below the ones it names.
set(EMULATOR_FLOORS core machine devices services image boot platform qemu guest)

set(EMULATOR_FLOOR_core_FOLDER Emulator/Core)
set(EMULATOR_FLOOR_core_BELOW "")
set(EMULATOR_FLOOR_machine_FOLDER Emulator/Machine)
set(EMULATOR_FLOOR_machine_BELOW core)
set(EMULATOR_FLOOR_devices_FOLDER Emulator/Devices)
set(EMULATOR_FLOOR_devices_BELOW machine)
set(EMULATOR_FLOOR_services_FOLDER Emulator/Services)
set(EMULATOR_FLOOR_services_BELOW devices)
set(EMULATOR_FLOOR_image_FOLDER Emulator/Image)
set(EMULATOR_FLOOR_image_BELOW services)
set(EMULATOR_FLOOR_boot_FOLDER Emulator/Boot)
set(EMULATOR_FLOOR_boot_BELOW image)
# The two targets' host sides stand side by side on the boot contract: neither uses the other.
set(EMULATOR_FLOOR_platform_FOLDER Emulator/Platform)
set(EMULATOR_FLOOR_platform_BELOW boot)
set(EMULATOR_FLOOR_qemu_FOLDER Emulator/Qemu)
set(EMULATOR_FLOOR_qemu_BELOW boot)
# The ring-0 guest is no host library: it compiles the core into its program and shares one header
# with the QEMU floor, the layout of the blob and report the two exchange.
set(EMULATOR_FLOOR_guest_FOLDER Emulator/Qemu/Guest)
set(EMULATOR_FLOOR_guest_BELOW core)
set(EMULATOR_FLOOR_guest_ALSO Emulator/Qemu/GuestProtocol.h)

# emulator_floors_under(FLOOR OUT): every floor FLOOR stands on, nearest first.
function(emulator_floors_under floor out)
  set(under)
  set(pending ${EMULATOR_FLOOR_${floor}_BELOW})
  while(pending)
    list(POP_FRONT pending next)
    if(NOT next IN_LIST under)
      list(APPEND under ${next})
      list(APPEND pending ${EMULATOR_FLOOR_${next}_BELOW})
    endif()
  endwhile()
  set(${out} ${under} PARENT_SCOPE)
endfunction()
