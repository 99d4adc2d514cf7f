// Event objects, named ones shared between the processes of the machine.
//
// A named event lives as a small file under $KALVEX_KERNEL_DIR (by default
// /dev/shm/kalvex): names that start with "Global\" in its "global" folder,
// all others ("Local\" or no prefix) in its "local" folder. The file holds
// the event's state and the security descriptor it was created with; it is
// removed when the last handle of any process closes, so an event that no
// process holds does not exist. Unnamed events live in the creating process
// (and the children it forks).
//
// Handles carry the rights they were opened with: SetEvent and ResetEvent
// need EVENT_MODIFY_STATE, WaitForSingleObject SYNCHRONIZE. Close them with
// CloseHandle. All calls are thread-safe.
#pragma once

#include "platform/security/handle.h"
#include "platform/security/security_descriptor.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Creates the event `name` (null or empty: an unnamed event) or, when it
// exists, opens it. A new event gets `attributes`' descriptor (null: a
// default one allowing only the creating user and local system), with the
// owner and primary group of the creating process's token filled in where
// the descriptor names none; it has the handle rights EVENT_ALL_ACCESS. An
// existing event keeps its reset mode, state and descriptor; GetLastError()
// is then ERROR_ALREADY_EXISTS and the handle has the rights to wait on the
// event and to set and reset it (SYNCHRONIZE | EVENT_MODIFY_STATE), which
// its descriptor must grant the caller, else the call fails with
// ERROR_ACCESS_DENIED. Other failures (null result): ERROR_INVALID_NAME (a
// name too long or "\" after the prefix), ERROR_INVALID_SECURITY_DESCR,
// ERROR_INVALID_HANDLE (the name holds something that is not an event),
// ERROR_PATH_NOT_FOUND / ERROR_CANTOPEN (the folder cannot be used).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);

// Opens the existing event `name` with `desiredAccess` (generic rights
// allowed). Null with ERROR_FILE_NOT_FOUND when no process holds it,
// ERROR_ACCESS_DENIED when its descriptor does not grant the rights,
// ERROR_INVALID_PARAMETER for a null or empty name, and the errors above.
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);

// Signals the event: a manual-reset event stays signalled until reset and
// releases every waiter; an auto-reset event releases one waiter (or the
// next one to come) and becomes non-signalled again.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits up to `milliseconds` (0: only test; INFINITE: no limit) for the
// event. WAIT_OBJECT_0 when it was signalled (an auto-reset event is then
// reset), WAIT_TIMEOUT, or WAIT_FAILED with the last error
// ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
