// The fault rule of the platform's services: rules by service and call number, the calls counted,
// and the outcome of a call under an injected status.
#include "Emulator/Core/CoreFaults.h"

VOID
CoreFaultsInitialize (CORE_FAULTS *Faults, CORE_FAULT_RULE *Storage, UINTN Capacity)
{
  Faults->Rules        = Storage;
  Faults->RuleCapacity = Capacity;
  CoreFaultsReset (Faults);
}

// By BOARD_SERVICE: whether its slot has an output pointer that an injected error may write.
static CONST BOOLEAN mCoreFaultWritable[] = {
    TRUE,  // AllocatePool: Buffer
    FALSE, // FreePool
    TRUE,  // LocateProtocol: Interface
    FALSE, // InstallMultipleProtocolInterfaces: Handle is also an input
    TRUE,  // SmmAllocatePool: Buffer
    FALSE, // SmmFreePool
    FALSE, // SmmInstallProtocolInterface: Handle is also an input
    TRUE,  // SmmLocateProtocol: Interface
    TRUE,  // SmmRegisterProtocolNotify: Registration
    TRUE,  // GetSmstLocation: Smst
    FALSE, // GetCapabilities: SmramMapSize is also an input
};

static_assert (sizeof (mCoreFaultWritable) == BoardServiceCount, "one entry per BOARD_SERVICE");

static EFI_STATUS
CoreFaultsAppend (CORE_FAULTS *Faults, UINT32 Service, UINT32 Nth, EFI_STATUS Status, BOOLEAN Writes, UINT64 Output)
{
  CORE_FAULT_RULE *Rule;

  if (Service >= BoardServiceCount) {
    return EFI_INVALID_PARAMETER;
  }

  if (Writes && (!mCoreFaultWritable[Service] || !EFI_ERROR (Status))) {
    return EFI_INVALID_PARAMETER;
  }

  if (Faults->RuleCount == Faults->RuleCapacity) {
    return EFI_OUT_OF_RESOURCES;
  }

  Rule           = &Faults->Rules[Faults->RuleCount++];
  Rule->Service  = Service;
  Rule->Nth      = Nth;
  Rule->Status   = Status;
  Rule->Writes   = Writes ? 1 : 0;
  Rule->Reserved = 0;
  Rule->Output   = Writes ? Output : 0;
  return EFI_SUCCESS;
}

EFI_STATUS
CoreFaultsAdd (CORE_FAULTS *Faults, UINT32 Service, UINT32 Nth, EFI_STATUS Status)
{
  return CoreFaultsAppend (Faults, Service, Nth, Status, FALSE, 0);
}

EFI_STATUS
CoreFaultsAddWriting (CORE_FAULTS *Faults, UINT32 Service, UINT32 Nth, EFI_STATUS Status, UINT64 Output)
{
  return CoreFaultsAppend (Faults, Service, Nth, Status, TRUE, Output);
}

BOOLEAN
CoreFaultWritesOutput (UINT32 Service)
{
  return (BOOLEAN)((Service < BoardServiceCount) && mCoreFaultWritable[Service]);
}

VOID
CoreFaultsReset (CORE_FAULTS *Faults)
{
  UINTN Index;

  Faults->RuleCount = 0;
  for (Index = 0; Index < BoardServiceCount; Index++) {
    Faults->Calls[Index] = 0;
  }
}

CONST CORE_FAULT_RULE *
CoreFaultsRuleFor (CONST CORE_FAULT_RULE *Rules, UINTN RuleCount, UINT32 Service, UINT32 Call)
{
  CONST CORE_FAULT_RULE *Every    = NULL;
  CONST CORE_FAULT_RULE *ThisCall = NULL;
  UINTN                  Index;

  for (Index = 0; Index < RuleCount; Index++) {
    CONST CORE_FAULT_RULE *Rule = &Rules[Index];

    if (Rule->Service != Service) {
      continue;
    }

    if (Rule->Nth == 0) {
      Every = Rule;
    } else if (Rule->Nth == Call) {
      ThisCall = Rule;
    }
  }

  return ThisCall != NULL ? ThisCall : Every;
}

CORE_FAULT_DECISION
CoreFaultsOnCall (CORE_FAULTS *Faults, INTN Service)
{
  CORE_FAULT_DECISION    Decision = {FALSE, FALSE, EFI_SUCCESS, 0};
  CONST CORE_FAULT_RULE *Winner;
  UINT32                 Call;

  if ((Service < 0) || (Service >= BoardServiceCount)) {
    return Decision;
  }

  Call   = ++Faults->Calls[Service];
  Winner = CoreFaultsRuleFor (Faults->Rules, Faults->RuleCount, (UINT32)Service, Call);
  if (Winner != NULL) {
    Decision.HasFault = TRUE;
    Decision.Writes   = (BOOLEAN)(Winner->Writes != 0);
    Decision.Fault    = Winner->Status;
    Decision.Output   = Winner->Output;
  }

  return Decision;
}

BOOLEAN
CoreFaultAnswersAlone (CONST CORE_FAULT_DECISION *Decision)
{
  return (BOOLEAN)(Decision->HasFault && EFI_ERROR (Decision->Fault));
}

VOID
CoreFaultWrite (CONST CORE_FAULT_DECISION *Decision, VOID **Output)
{
  if (Decision->Writes && (Output != NULL)) {
    *Output = (VOID *)(UINTN)Decision->Output;
  }
}

EFI_STATUS
CoreFaultOutcome (CONST CORE_FAULT_DECISION *Decision, EFI_STATUS BodyStatus, BOOLEAN *Injected)
{
  // Only a status the rule chose counts as injected: a warning yields to the body's own error.
  if (Decision->HasFault && (EFI_ERROR (Decision->Fault) || !EFI_ERROR (BodyStatus))) {
    *Injected = TRUE;
    return Decision->Fault;
  }

  *Injected = FALSE;
  return BodyStatus;
}
