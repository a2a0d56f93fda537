// PlatformHookLib: enables both serial ports in the Super I/O before the console is programmed,
// unless earlier firmware already activated one of them.
#include <Library/PlatformHookLib.h>
#include <Library/IoLib.h>

// Plug and Play ISA configuration ports and registers of the Super I/O.
#define SUPER_IO_INDEX_PORT           0x4E
#define SUPER_IO_DATA_PORT            0x4F
#define SUPER_IO_LOGICAL_DEVICE       0x07
#define SUPER_IO_ACTIVATE             0x30
#define SUPER_IO_BASE_HIGH            0x60
#define SUPER_IO_BASE_LOW             0x61
#define SUPER_IO_IRQ                  0x70
#define SUPER_IO_SERIAL_PORT_A_DEVICE 0x03
#define SUPER_IO_SERIAL_PORT_B_DEVICE 0x02

typedef struct {
  UINT8 Register;
  UINT8 Value;
} SUPER_IO_REGISTER_SETTING;

static_assert (sizeof (SUPER_IO_REGISTER_SETTING) == 2, "SUPER_IO_REGISTER_SETTING");

// Logical device 3 at 0x3F8 with interrupt 4 (the first console), logical device 2 at 0x2F8 with
// interrupt 3 (the second console).
static CONST SUPER_IO_REGISTER_SETTING mSuperIoSerialPortTable[] = {
    {SUPER_IO_LOGICAL_DEVICE, SUPER_IO_SERIAL_PORT_A_DEVICE},
    {SUPER_IO_BASE_HIGH, 0x03},
    {SUPER_IO_BASE_LOW, 0xF8},
    {SUPER_IO_IRQ, 0x04},
    {SUPER_IO_ACTIVATE, 0x01},
    {SUPER_IO_LOGICAL_DEVICE, SUPER_IO_SERIAL_PORT_B_DEVICE},
    {SUPER_IO_BASE_HIGH, 0x02},
    {SUPER_IO_BASE_LOW, 0xF8},
    {SUPER_IO_IRQ, 0x03},
    {SUPER_IO_ACTIVATE, 0x01},
};

static UINT8
SuperIoReadActivate (IN UINT8 LogicalDevice)
{
  IoWrite8 (SUPER_IO_INDEX_PORT, SUPER_IO_LOGICAL_DEVICE);
  IoWrite8 (SUPER_IO_DATA_PORT, LogicalDevice);
  IoWrite8 (SUPER_IO_INDEX_PORT, SUPER_IO_ACTIVATE);
  return IoRead8 (SUPER_IO_DATA_PORT);
}

/**
  Programs both serial ports' logical devices when neither is active. No configuration-mode key
  sequence is written: this board's Super I/O answers at 0x4E/0x4F without one.
**/
extern "C" VOID EFIAPI
EnableSuperIoSerialPorts (VOID)
{
  UINT8 PortAActive;
  UINT8 PortBActive;
  UINTN Index;

  PortAActive = SuperIoReadActivate (SUPER_IO_SERIAL_PORT_A_DEVICE);
  PortBActive = SuperIoReadActivate (SUPER_IO_SERIAL_PORT_B_DEVICE);
  if ((PortAActive == 0x01) || (PortBActive == 0x01)) {
    return;
  }

  for (Index = 0; Index < sizeof (mSuperIoSerialPortTable) / sizeof (mSuperIoSerialPortTable[0]); Index++) {
    IoWrite8 (SUPER_IO_INDEX_PORT, mSuperIoSerialPortTable[Index].Register);
    IoWrite8 (SUPER_IO_DATA_PORT, mSuperIoSerialPortTable[Index].Value);
  }
}

extern "C" RETURN_STATUS EFIAPI
PlatformHookSerialPortInitialize (VOID)
{
  EnableSuperIoSerialPorts ();
  return RETURN_SUCCESS;
}
