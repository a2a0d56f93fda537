// The fault rule of the platform's services, written once: which service answers which injected
// status on which call, how many calls each service has had, and what an injected status does to
// a call.
#ifndef EMULATOR_CORE_CORE_FAULTS_H_
#define EMULATOR_CORE_CORE_FAULTS_H_

#include <Uefi.h>

#include "Emulator/Core/Board.h"

// One rule: Service (a BOARD_SERVICE) answers Status on its Nth call (1-based), or on every call
// when Nth is 0. With Writes set, an injected error first stores Output through the call's output
// pointer (see CoreFaultWritesOutput), as a faulty service may leave something there although it
// fails. The layout of the QEMU scenario's rule, so that one can be read as the other.
typedef struct {
  UINT32     Service;
  UINT32     Nth;
  EFI_STATUS Status;
  UINT32     Writes; // 0 or 1
  UINT32     Reserved;
  UINT64     Output;
} CORE_FAULT_RULE;

static_assert (sizeof (CORE_FAULT_RULE) == 32, "a fault rule is 32 bytes");
static_assert (__builtin_offsetof(CORE_FAULT_RULE, Status) == 8, "Status follows two UINT32");
static_assert (__builtin_offsetof(CORE_FAULT_RULE, Writes) == 16, "Writes follows Status");
static_assert (__builtin_offsetof(CORE_FAULT_RULE, Output) == 24, "Output ends the rule");

// The rules in the order given, in storage the caller hands in, and the calls counted so far.
typedef struct {
  CORE_FAULT_RULE *Rules;
  UINTN            RuleCount;
  UINTN            RuleCapacity;
  UINT32           Calls[BoardServiceCount];
} CORE_FAULTS;

// What the rule decided for one call, between its start and its end.
typedef struct {
  BOOLEAN    HasFault;
  BOOLEAN    Writes; // the deciding rule's: store Output when the fault answers alone
  EFI_STATUS Fault;
  UINT64     Output;
} CORE_FAULT_DECISION;

VOID CoreFaultsInitialize (CORE_FAULTS *Faults, CORE_FAULT_RULE *Storage, UINTN Capacity);

// Adds a rule after those given. EFI_INVALID_PARAMETER for a service outside BOARD_SERVICE;
// EFI_OUT_OF_RESOURCES when the storage is full. Nothing changes on an error.
EFI_STATUS
CoreFaultsAdd (CORE_FAULTS *Faults, UINT32 Service, UINT32 Nth, EFI_STATUS Status);

// The same for a rule whose injected error stores Output through the call's output pointer first.
// EFI_INVALID_PARAMETER also for a service without one, or a Status that is not an error (a
// warning lets the call write its own output).
EFI_STATUS
CoreFaultsAddWriting (CORE_FAULTS *Faults, UINT32 Service, UINT32 Nth, EFI_STATUS Status, UINT64 Output);

// TRUE for a service with one pointer-sized output (a VOID ** or a table's address) that an
// injected error can write: AllocatePool, LocateProtocol, SmmAllocatePool, SmmLocateProtocol,
// SmmRegisterProtocolNotify, GetSmstLocation. The others have none, or one that is also an input
// (a handle to install on, a map's size).
BOOLEAN
CoreFaultWritesOutput (UINT32 Service);

// No rules and no calls counted, as initialised.
VOID CoreFaultsReset (CORE_FAULTS *Faults);

// Counts a call of Service and decides its fault: a rule for this call number wins over an
// every-call one; among rules of one kind the later wins. A Service outside BOARD_SERVICE (one
// that takes no faults) is neither counted nor faulted.
CORE_FAULT_DECISION
CoreFaultsOnCall (CORE_FAULTS *Faults, INTN Service);

// The rule among Rules[0..RuleCount) that decides call number Call (1-based) of Service, by the
// precedence CoreFaultsOnCall follows; NULL when none applies. A report reads from it which rule
// answered each injected call.
CONST CORE_FAULT_RULE *CoreFaultsRuleFor (CONST CORE_FAULT_RULE *Rules, UINTN RuleCount, UINT32 Service, UINT32 Call);

// TRUE when the decided fault answers the call without its body running: an injected error
// changes nothing but the output its rule writes, if any.
BOOLEAN
CoreFaultAnswersAlone (CONST CORE_FAULT_DECISION *Decision);

// For a call that its fault answers alone: stores the rule's Output through Output, the slot's
// output pointer, when the rule writes one and the caller handed one in (NULL: none).
VOID CoreFaultWrite (CONST CORE_FAULT_DECISION *Decision, VOID **Output);

// What the call answers once its body answered BodyStatus (ignored when the fault answered
// alone): an injected warning lets the body do its work, then is answered unless the body itself
// failed. *Injected is TRUE only when the answer is the status the rule chose.
EFI_STATUS
CoreFaultOutcome (CONST CORE_FAULT_DECISION *Decision, EFI_STATUS BodyStatus, BOOLEAN *Injected);

#endif
