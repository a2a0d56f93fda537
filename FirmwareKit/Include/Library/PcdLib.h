// PcdLib: build settings. Fixed settings are constants of the generated FirmwareSettings.h; patchable
// ones live in writable module data, where a built image can be changed, and are read anew on each use.
#ifndef FIRMWARE_KIT_LIBRARY_PCD_LIB_H_
#define FIRMWARE_KIT_LIBRARY_PCD_LIB_H_

#include <Base.h>
#include <FirmwareSettings.h>

#define FixedPcdGet8(Name)    ((UINT8)_PCD_VALUE_##Name)
#define FixedPcdGet16(Name)   ((UINT16)_PCD_VALUE_##Name)
#define FixedPcdGet32(Name)   ((UINT32)_PCD_VALUE_##Name)
#define FixedPcdGet64(Name)   ((UINT64)_PCD_VALUE_##Name)
#define FixedPcdGetBool(Name) ((BOOLEAN)_PCD_VALUE_##Name)

#define PcdGet8(Name)    FixedPcdGet8 (Name)
#define PcdGet16(Name)   FixedPcdGet16 (Name)
#define PcdGet32(Name)   FixedPcdGet32 (Name)
#define PcdGetBool(Name) FixedPcdGetBool (Name)
#define PcdGet64(Name)   FixedPcdGet64 (Name)

// Byte-list settings: the initialiser of a constant array, and its size.
#define FixedPcdGetPtrInitializer(Name) _PCD_VALUE_##Name
#define FixedPcdGetSize(Name)           _PCD_SIZE_##Name

// Writable module data that a platform may patch in the built image: kept in the initialised data
// of the file even when its build value is 0, where a zero-filled tail would hold no bytes to patch.
#define PATCHABLE_MODULE_DATA __attribute__ ((section (".data")))

// Patchable settings name a variable that the library owning the setting defines.
#define PatchPcdGet64(Name) (_gPcd_BinaryPatch_##Name)

#endif
