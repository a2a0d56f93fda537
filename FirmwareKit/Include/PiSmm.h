// Umbrella header for SMM drivers: UEFI definitions plus the PI SMM and HOB definitions.
#ifndef FIRMWARE_KIT_PI_SMM_H_
#define FIRMWARE_KIT_PI_SMM_H_

#include <Uefi.h>
#include <Pi/PiHob.h>
#include <Pi/PiSmmCis.h>

#endif
