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

EFI_STATUS
CoreFaultsAdd (CORE_FAULTS *Faults, UINT32 Service, UINT32 Nth, EFI_STATUS Status)
{
  CORE_FAULT_RULE *Rule;

  if (Service >= BoardServiceCount) {
    return EFI_INVALID_PARAMETER;
  }

  if (Faults->RuleCount == Faults->RuleCapacity) {
    return EFI_OUT_OF_RESOURCES;
  }

  Rule          = &Faults->Rules[Faults->RuleCount++];
  Rule->Service = Service;
  Rule->Nth     = Nth;
  Rule->Status  = Status;
  return EFI_SUCCESS;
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

CORE_FAULT_DECISION
CoreFaultsOnCall (CORE_FAULTS *Faults, INTN Service)
{
  CORE_FAULT_DECISION Decision    = {FALSE, EFI_SUCCESS};
  BOOLEAN             HasThisCall = FALSE;
  EFI_STATUS          ThisCall    = EFI_SUCCESS;
  UINT32              Call;
  UINTN               Index;

  if ((Service < 0) || (Service >= BoardServiceCount)) {
    return Decision;
  }

  Call = ++Faults->Calls[Service];
  for (Index = 0; Index < Faults->RuleCount; Index++) {
    CONST CORE_FAULT_RULE *Rule = &Faults->Rules[Index];

    if (Rule->Service != (UINT32)Service) {
      continue;
    }

    if (Rule->Nth == 0) {
      Decision.HasFault = TRUE;
      Decision.Fault    = Rule->Status;
    } else if (Rule->Nth == Call) {
      HasThisCall = TRUE;
      ThisCall    = Rule->Status;
    }
  }

  if (HasThisCall) {
    Decision.HasFault = TRUE;
    Decision.Fault    = ThisCall;
  }

  return Decision;
}

BOOLEAN
CoreFaultAnswersAlone (CONST CORE_FAULT_DECISION *Decision)
{
  return (BOOLEAN)(Decision->HasFault && EFI_ERROR (Decision->Fault));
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
