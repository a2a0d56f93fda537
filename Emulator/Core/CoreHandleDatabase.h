// The platform's handle databases (one per world) and the SMM protocol notifications that follow
// the SMM one: installations in order, handles that are never reused, and the registrations that
// SmmRegisterProtocolNotify makes, in storage the caller hands in.
#ifndef EMULATOR_CORE_CORE_HANDLE_DATABASE_H_
#define EMULATOR_CORE_CORE_HANDLE_DATABASE_H_

#include <PiSmm.h>
#include <Uefi.h>

#include "Emulator/Core/CorePlatformMemory.h"

// A handle is an 8-byte reservation of its world's pool: opaque, non-NULL, and never given twice.
#define CORE_HANDLE_SIZE       8
#define CORE_REGISTRATION_SIZE 8

typedef struct {
  EFI_GUID   Guid;
  EFI_HANDLE Handle;
  VOID      *Interface;
} CORE_PROTOCOL_ENTRY;

static_assert (sizeof (CORE_PROTOCOL_ENTRY) == 32, "an installation is a GUID and two pointers");

// One GUID / interface pair of an InstallMultipleProtocolInterfaces call.
typedef struct {
  EFI_GUID Guid;
  VOID    *Interface;
} CORE_PROTOCOL_PAIR;

static_assert (sizeof (CORE_PROTOCOL_PAIR) == 24, "a pair is a GUID and a pointer");

// One world's installations in installation order; a handle exists while it carries a protocol.
typedef struct {
  CORE_PROTOCOL_ENTRY        *Entries;
  UINTN                       Count;
  UINTN                       Capacity;
  CONST CORE_PLATFORM_MEMORY *Memory; // where new handles are reserved
  CORE_POOL_ID                Pool;
} CORE_HANDLE_DATABASE;

typedef struct {
  EFI_GUID          Protocol;
  EFI_SMM_NOTIFY_FN Function;
  VOID             *Registration; // the value handed to the caller
  // The first SMM installation that SmmLocateProtocol has not yet given for this registration.
  UINTN  NextInstallation;
  UINT64 Sequence; // registrations in the order made
} CORE_REGISTRATION;

// The SMM notification registrations in the order made (a cancelled one leaves the list).
typedef struct {
  CORE_REGISTRATION          *Entries;
  UINTN                       Count;
  UINTN                       Capacity;
  UINT64                      NextSequence;
  CONST CORE_PLATFORM_MEMORY *Memory; // where registration values are reserved
  CORE_POOL_ID                Pool;
} CORE_REGISTRATIONS;

// What a notification answered, for whoever reports it; PI leaves the status unused.
typedef VOID (*CORE_NOTIFICATION_RAN) (VOID             *Context,
                                       CONST EFI_GUID   *Protocol,
                                       EFI_SMM_NOTIFY_FN Function,
                                       EFI_STATUS        Status);

VOID CoreHandleDatabaseInitialize (CORE_HANDLE_DATABASE       *Database,
                                   CORE_PROTOCOL_ENTRY        *Storage,
                                   UINTN                       Capacity,
                                   CONST CORE_PLATFORM_MEMORY *Memory,
                                   CORE_POOL_ID                Pool);

// Installs every pair on one handle, all or nothing (UEFI 2.x, InstallMultipleProtocolInterfaces).
// Handle NULL, *Handle not a handle of this database, a GUID already on the handle or twice among
// the pairs: EFI_INVALID_PARAMETER. *Handle NULL: a new handle, written to *Handle on success. No
// pairs: EFI_SUCCESS and nothing changes. No room for the entries or the new handle:
// EFI_OUT_OF_RESOURCES. Nothing changes on an error. Interfaces may be NULL.
EFI_STATUS
CoreHandleInstall (CORE_HANDLE_DATABASE *Database, EFI_HANDLE *Handle, CONST CORE_PROTOCOL_PAIR *Pairs, UINTN Count);

// The interface of the first installation of Guid from the installation numbered *Position
// (0-based) on; on success *Position moves past it, so that each installation is found once.
// Interface NULL: EFI_INVALID_PARAMETER; none: EFI_NOT_FOUND with *Interface set to NULL.
EFI_STATUS
CoreHandleLocateFrom (CONST CORE_HANDLE_DATABASE *Database, CONST EFI_GUID *Guid, UINTN *Position, VOID **Interface);

// As CoreHandleLocateFrom from the first installation.
EFI_STATUS
CoreHandleLocate (CONST CORE_HANDLE_DATABASE *Database, CONST EFI_GUID *Guid, VOID **Interface);

BOOLEAN
CoreHandleKnown (CONST CORE_HANDLE_DATABASE *Database, EFI_HANDLE Handle);

BOOLEAN
CoreHandleCarries (CONST CORE_HANDLE_DATABASE *Database, EFI_HANDLE Handle, CONST EFI_GUID *Guid);

VOID CoreRegistrationsInitialize (CORE_REGISTRATIONS         *Registrations,
                                  CORE_REGISTRATION          *Storage,
                                  UINTN                       Capacity,
                                  CONST CORE_PLATFORM_MEMORY *Memory,
                                  CORE_POOL_ID                Pool);

// Registers Function for Protocol; the registration's SmmLocateProtocol finds installations from
// FirstInstallation on. The value, an 8-byte reservation never given back (so that a stale one
// cannot cancel a newer registration), is written to *Registration. EFI_OUT_OF_RESOURCES, and
// nothing changes, when no room is left.
EFI_STATUS
CoreRegistrationAdd (CORE_REGISTRATIONS *Registrations,
                     CONST EFI_GUID     *Protocol,
                     EFI_SMM_NOTIFY_FN   Function,
                     UINTN               FirstInstallation,
                     VOID              **Registration);

// The registration Registration of Protocol; NULL for a value that is none of its.
CORE_REGISTRATION *
CoreRegistrationFind (CORE_REGISTRATIONS *Registrations, CONST EFI_GUID *Protocol, CONST VOID *Registration);

// Cancels the registration Registration of Protocol; EFI_NOT_FOUND for any other value.
EFI_STATUS
CoreRegistrationCancel (CORE_REGISTRATIONS *Registrations, CONST EFI_GUID *Protocol, CONST VOID *Registration);

// Runs, in registration order, every notification for Guid registered before this call, telling
// Ran (when not NULL) what each answered. A notification may register or cancel others: those
// registered now run at the next installation, and one cancelled before its turn does not run.
// How a notification function is called: the environment may stand between the core and the
// function (to check what the function leaves of the caller's registers). NULL: a direct call.
typedef EFI_STATUS (*CORE_NOTIFY_CALL) (
    VOID *Context, EFI_SMM_NOTIFY_FN Function, CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

VOID CoreRunNotifications (CORE_REGISTRATIONS   *Registrations,
                           CONST EFI_GUID       *Guid,
                           VOID                 *Interface,
                           EFI_HANDLE            Handle,
                           CORE_NOTIFICATION_RAN Ran,
                           CORE_NOTIFY_CALL      Call,
                           VOID                 *Context);

#endif
