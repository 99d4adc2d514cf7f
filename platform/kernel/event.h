// Event objects, named ones shared between the processes of the machine.
//
// A named event lives as a small file under $KALVEX_KERNEL_DIR (by default
// /dev/shm/kalvex): names that start with "Global\" in its "global" folder,
// all others ("Local\" or no prefix) in "local/<uid>", a folder of the
// calling account's own. The file holds the event's state and the security
// descriptor it was created with; it is removed when the last handle of any
// process closes, so an event that no process holds does not exist. Unnamed
// events live in the creating process (and the children it forks).
//
// Folders are made with fixed modes, whatever the umask: the base folder,
// "global" and "local" 01777 (open to every account, sticky), each
// account's "local/<uid>" 0700. A folder found is used only when it is a
// folder (not a symbolic link) owned by the caller or by root; root takes
// over a folder another account made (owner root, the mode above), other
// callers get ERROR_PATH_NOT_FOUND. Event files are 0666 when their
// descriptor lets other accounts in, else 0600.
//
// Nothing another account writes into a shared event's file (garbage, a
// cut file, locks) blocks a call past its time-out, crashes the process or
// changes more than the event's state: any state word is a state (not 0:
// signalled), and a handle whose file was cut puts it back.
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
// ERROR_PATH_NOT_FOUND (the folder cannot be used), ERROR_CANTOPEN (the
// file cannot be made, or stays held by another process for about 200 ms).
//
// Root is not held to a stored descriptor (the file lies where other
// accounts may write it), and a name another account took first does not
// keep root out: root's CreateEventW removes whatever is under the name when
// it is no live event (a symbolic link, a fifo, a damaged or left-over
// file) and makes the event anew, and takes another account's live event
// over in place (owner root, root's descriptor and file mode; its state,
// reset mode and every open handle stay, so the account that made it still
// sees root's signals).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);

// Opens the existing event `name` with `desiredAccess` (generic rights
// allowed). Null with ERROR_FILE_NOT_FOUND when no process holds it,
// ERROR_ACCESS_DENIED when its descriptor does not grant the rights,
// ERROR_INVALID_PARAMETER for a null or empty name, and the errors above.
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);

// Signals the event: a manual-reset event stays signalled until reset and
// releases every waiter; an auto-reset event releases one waiter (or the
// next one to come) and becomes non-signalled again. Both never block.
// FALSE with ERROR_INVALID_HANDLE also when the event's file was cut again
// while it was being put back.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits up to `milliseconds` (0: only test; INFINITE: no limit) for the
// event. WAIT_OBJECT_0 when it was signalled (an auto-reset event is then
// reset), WAIT_TIMEOUT, or WAIT_FAILED with the last error
// ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED. Clearing an auto-reset event
// takes a lock on a byte of its file, tried until the time-out (at least
// 20 ms): an account that holds it can delay the waiters of that event to
// their time-out, never longer.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
