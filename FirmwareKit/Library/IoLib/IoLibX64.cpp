// The image's lowest IoLib layer: x86-64 port instructions and volatile memory accesses.
#include "IoLibInternal.h"

extern "C" {

// Width, in bits, selects the instruction or pointer type, and narrower reads are zero-extended
// into the UINT64 result. The volatile qualifiers keep the compiler from dropping, merging or
// repeating an access, which matters because device registers can change or react when touched.
UINT64
EFIAPI
InternalIoLibPortRead (IN UINTN Port, IN UINT8 Width)
{
  UINT8  Value8;
  UINT16 Value16;
  UINT32 Value32;

  switch (Width) {
  case 8:
    // The "Nd" constraint allows a constant port up to 255 to be encoded in the instruction;
    // otherwise the port goes in DX.
    __asm__ __volatile__("inb %w1, %b0" : "=a"(Value8) : "Nd"((UINT16)Port));
    return Value8;
  case 16:
    __asm__ __volatile__("inw %w1, %w0" : "=a"(Value16) : "Nd"((UINT16)Port));
    return Value16;
  // Any other width, 64 included, becomes a 32-bit access, the widest that x86 port instructions
  // offer.
  default:
    __asm__ __volatile__("inl %w1, %k0" : "=a"(Value32) : "Nd"((UINT16)Port));
    return Value32;
  }
}

VOID EFIAPI
InternalIoLibPortWrite (IN UINTN Port, IN UINT8 Width, IN UINT64 Value)
{
  switch (Width) {
  case 8:
    __asm__ __volatile__("outb %b0, %w1" : : "a"((UINT8)Value), "Nd"((UINT16)Port));
    break;
  case 16:
    __asm__ __volatile__("outw %w0, %w1" : : "a"((UINT16)Value), "Nd"((UINT16)Port));
    break;
  default:
    __asm__ __volatile__("outl %k0, %w1" : : "a"((UINT32)Value), "Nd"((UINT16)Port));
    break;
  }
}

UINT64
EFIAPI
InternalIoLibMemoryRead (IN UINTN Address, IN UINT8 Width)
{
  switch (Width) {
  case 8:
    return *(volatile UINT8 *)Address;
  case 16:
    return *(volatile UINT16 *)Address;
  case 32:
    return *(volatile UINT32 *)Address;
  default:
    return *(volatile UINT64 *)Address;
  }
}

VOID EFIAPI
InternalIoLibMemoryWrite (IN UINTN Address, IN UINT8 Width, IN UINT64 Value)
{
  switch (Width) {
  case 8:
    *(volatile UINT8 *)Address = (UINT8)Value;
    break;
  case 16:
    *(volatile UINT16 *)Address = (UINT16)Value;
    break;
  case 32:
    *(volatile UINT32 *)Address = (UINT32)Value;
    break;
  default:
    *(volatile UINT64 *)Address = Value;
    break;
  }
}
}
