// The platform's SMM debug sink protocol: a record of function pointers, of which the module uses
// the first (a message) and the sixth (the error levels the sink wants).
#ifndef SMM_DEBUG_SINK_H_
#define SMM_DEBUG_SINK_H_

#include <Uefi.h>

// {FF40BF78-E502-40F7-86FF-81CA10D9FEED}
#define SMM_DEBUG_SINK_PROTOCOL_GUID                 \
  {                                                  \
    0xff40bf78, 0xe502, 0x40f7,                      \
    {                                                \
      0x86, 0xff, 0x81, 0xca, 0x10, 0xd9, 0xfe, 0xed \
    }                                                \
  }

// Message is zero-terminated; Length counts the characters without the terminator.
typedef VOID (EFIAPI *SMM_DEBUG_SINK_WRITE_MESSAGE) (IN CHAR8 *Message, IN UINTN Length);

typedef UINT32 (EFIAPI *SMM_DEBUG_SINK_GET_ERROR_LEVEL_MASK) (IN UINT8 Argument);

typedef struct {
  SMM_DEBUG_SINK_WRITE_MESSAGE        WriteMessage;
  VOID                               *Reserved[4]; // entries two to five; the module uses none of them
  SMM_DEBUG_SINK_GET_ERROR_LEVEL_MASK GetErrorLevelMask;
} SMM_DEBUG_SINK_PROTOCOL;

static_assert (OFFSET_OF (SMM_DEBUG_SINK_PROTOCOL, WriteMessage) == 0x00, "first entry");
static_assert (OFFSET_OF (SMM_DEBUG_SINK_PROTOCOL, GetErrorLevelMask) == 0x28, "sixth entry");

extern "C" EFI_GUID gSmmDebugSinkProtocolGuid;

#endif
