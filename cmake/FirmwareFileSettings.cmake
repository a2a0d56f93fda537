# The build settings of the firmware file and volume, read by the image tree that writes them and
# by the host tree whose tests check them (docs/firmware-file.md).
set(NAMEBUFFER_FFS_GUID "2C5427C9-CE25-41F0-ACC9-760FAB774A0F" CACHE STRING
  "the module's firmware file GUID")
# The protocols the module locates before it can work: EFI_SMM_BASE2_PROTOCOL (the SMM services
# table) and EFI_SMM_ACCESS2_PROTOCOL (the SMRAM map).
set(NAMEBUFFER_SMM_DEPEX
  "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191 AND C2702B74-800C-4131-8746-8FB5B89CE4AC" CACHE STRING
  "the module's SMM dependency expression (TRUE, FALSE, GUIDs with AND, OR, NOT; BEFORE/AFTER GUID alone; SOR first)")
set(NAMEBUFFER_FV_ERASE_POLARITY 1 CACHE STRING "the volume's erase polarity: 1 (erased bytes 0xFF) or 0")
set(NAMEBUFFER_FFS_BUILD_NUMBER 1 CACHE STRING "the build number of the firmware file's version section")

