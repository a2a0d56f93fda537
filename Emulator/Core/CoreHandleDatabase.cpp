// The handle databases and the SMM protocol notification registrations.
#include "Emulator/Core/CoreHandleDatabase.h"

#include "Emulator/Core/CoreMemory.h"

VOID
CoreHandleDatabaseInitialize (CORE_HANDLE_DATABASE       *Database,
                              CORE_PROTOCOL_ENTRY        *Storage,
                              UINTN                       Capacity,
                              CONST CORE_PLATFORM_MEMORY *Memory,
                              CORE_POOL_ID                Pool)
{
  Database->Entries  = Storage;
  Database->Count    = 0;
  Database->Capacity = Capacity;
  Database->Memory   = Memory;
  Database->Pool     = Pool;
}

BOOLEAN
CoreHandleKnown (CONST CORE_HANDLE_DATABASE *Database, EFI_HANDLE Handle)
{
  UINTN Index;

  if (Handle == NULL) {
    return FALSE;
  }

  for (Index = 0; Index < Database->Count; Index++) {
    if (Database->Entries[Index].Handle == Handle) {
      return TRUE;
    }
  }

  return FALSE;
}

BOOLEAN
CoreHandleCarries (CONST CORE_HANDLE_DATABASE *Database, EFI_HANDLE Handle, CONST EFI_GUID *Guid)
{
  UINTN Index;

  for (Index = 0; Index < Database->Count; Index++) {
    if ((Database->Entries[Index].Handle == Handle) && CoreGuidEqual (&Database->Entries[Index].Guid, Guid)) {
      return TRUE;
    }
  }

  return FALSE;
}

EFI_STATUS
CoreHandleInstall (CORE_HANDLE_DATABASE *Database, EFI_HANDLE *Handle, CONST CORE_PROTOCOL_PAIR *Pairs, UINTN Count)
{
  UINTN      Index;
  UINTN      Other;
  EFI_HANDLE Target;

  if (Handle == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if ((*Handle != NULL) && !CoreHandleKnown (Database, *Handle)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Count == 0) {
    return EFI_SUCCESS;
  }

  for (Index = 0; Index < Count; Index++) {
    if ((*Handle != NULL) && CoreHandleCarries (Database, *Handle, &Pairs[Index].Guid)) {
      return EFI_INVALID_PARAMETER;
    }

    for (Other = 0; Other < Index; Other++) {
      if (CoreGuidEqual (&Pairs[Other].Guid, &Pairs[Index].Guid)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }

  if (Count > Database->Capacity - Database->Count) {
    return EFI_OUT_OF_RESOURCES;
  }

  Target = *Handle;
  if (Target == NULL) {
    Target = (EFI_HANDLE)Database->Memory->Reserve (Database->Memory->Context, Database->Pool, CORE_HANDLE_SIZE);
    if (Target == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  for (Index = 0; Index < Count; Index++) {
    CORE_PROTOCOL_ENTRY *Entry = &Database->Entries[Database->Count++];

    Entry->Guid      = Pairs[Index].Guid;
    Entry->Handle    = Target;
    Entry->Interface = Pairs[Index].Interface;
  }

  *Handle = Target;
  return EFI_SUCCESS;
}

EFI_STATUS
CoreHandleLocateFrom (CONST CORE_HANDLE_DATABASE *Database, CONST EFI_GUID *Guid, UINTN *Position, VOID **Interface)
{
  UINTN Index;

  if (Interface == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  for (Index = *Position; Index < Database->Count; Index++) {
    if (CoreGuidEqual (&Database->Entries[Index].Guid, Guid)) {
      *Interface = Database->Entries[Index].Interface;
      *Position  = Index + 1;
      return EFI_SUCCESS;
    }
  }

  *Interface = NULL;
  return EFI_NOT_FOUND;
}

EFI_STATUS
CoreHandleLocate (CONST CORE_HANDLE_DATABASE *Database, CONST EFI_GUID *Guid, VOID **Interface)
{
  UINTN Position = 0;

  return CoreHandleLocateFrom (Database, Guid, &Position, Interface);
}

VOID
CoreRegistrationsInitialize (CORE_REGISTRATIONS         *Registrations,
                             CORE_REGISTRATION          *Storage,
                             UINTN                       Capacity,
                             CONST CORE_PLATFORM_MEMORY *Memory,
                             CORE_POOL_ID                Pool)
{
  Registrations->Entries      = Storage;
  Registrations->Count        = 0;
  Registrations->Capacity     = Capacity;
  Registrations->NextSequence = 0;
  Registrations->Memory       = Memory;
  Registrations->Pool         = Pool;
}

EFI_STATUS
CoreRegistrationAdd (CORE_REGISTRATIONS *Registrations,
                     CONST EFI_GUID     *Protocol,
                     EFI_SMM_NOTIFY_FN   Function,
                     UINTN               FirstInstallation,
                     VOID              **Registration)
{
  CORE_REGISTRATION *Entry;
  VOID              *Value;

  if (Registrations->Count == Registrations->Capacity) {
    return EFI_OUT_OF_RESOURCES;
  }

  Value = Registrations->Memory->Reserve (Registrations->Memory->Context, Registrations->Pool, CORE_REGISTRATION_SIZE);
  if (Value == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Entry                   = &Registrations->Entries[Registrations->Count++];
  Entry->Protocol         = *Protocol;
  Entry->Function         = Function;
  Entry->Registration     = Value;
  Entry->NextInstallation = FirstInstallation;
  Entry->Sequence         = Registrations->NextSequence++;
  *Registration           = Value;
  return EFI_SUCCESS;
}

CORE_REGISTRATION *
CoreRegistrationFind (CORE_REGISTRATIONS *Registrations, CONST EFI_GUID *Protocol, CONST VOID *Registration)
{
  UINTN Index;

  for (Index = 0; Index < Registrations->Count; Index++) {
    CORE_REGISTRATION *Entry = &Registrations->Entries[Index];

    if ((Entry->Registration == Registration) && CoreGuidEqual (&Entry->Protocol, Protocol)) {
      return Entry;
    }
  }

  return NULL;
}

EFI_STATUS
CoreRegistrationCancel (CORE_REGISTRATIONS *Registrations, CONST EFI_GUID *Protocol, CONST VOID *Registration)
{
  CORE_REGISTRATION *Entry = CoreRegistrationFind (Registrations, Protocol, Registration);
  UINTN              Index;

  if (Entry == NULL) {
    return EFI_NOT_FOUND;
  }

  Index = (UINTN)(Entry - Registrations->Entries);
  CoreCopyMem (Entry, Entry + 1, (Registrations->Count - Index - 1) * sizeof (*Entry));
  Registrations->Count--;
  return EFI_SUCCESS;
}

VOID
CoreRunNotifications (CORE_REGISTRATIONS   *Registrations,
                      CONST EFI_GUID       *Guid,
                      VOID                 *Interface,
                      EFI_HANDLE            Handle,
                      CORE_NOTIFICATION_RAN Ran,
                      CORE_NOTIFY_CALL      Call,
                      VOID                 *Context)
{
  // Found again by sequence after every run: the notification may have moved the entries. Nothing
  // of this frame needs undoing, since a notification may leave by a jump (a halting breakpoint,
  // a fault).
  UINT64 RegisteredBefore = Registrations->NextSequence;
  UINT64 Next             = 0;

  for (;;) {
    EFI_SMM_NOTIFY_FN Function = NULL;
    EFI_GUID          Protocol = *Guid;
    EFI_STATUS        Status;
    UINTN             Index;

    for (Index = 0; Index < Registrations->Count; Index++) {
      CONST CORE_REGISTRATION *Entry = &Registrations->Entries[Index];

      if (CoreGuidEqual (&Entry->Protocol, Guid) && (Entry->Sequence >= Next) && (Entry->Sequence < RegisteredBefore)) {
        Function = Entry->Function;
        Next     = Entry->Sequence + 1;
        break;
      }
    }

    if (Function == NULL) {
      return;
    }

    Status =
        Call != NULL ? Call (Context, Function, &Protocol, Interface, Handle) : Function (&Protocol, Interface, Handle);
    if (Ran != NULL) {
      Ran (Context, Guid, Function, Status);
    }
  }
}
