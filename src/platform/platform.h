// Platform facilities, implemented for this machine: Linux with X11.
//
// The viewer was designed around Windows facilities; each function below is
// the Linux stand-in for one of them, as its comment says. Nothing here touches
// the toolkit. Unless a comment says otherwise a function may run on any
// thread and never throws.
#pragma once

#include <filesystem>
#include <string>

namespace velquora::platform {

// ---------------------------------------------------------------- folders

// The user's home folder: $HOME when set and not empty, else the home folder
// of the user database entry of the real user id (getpwuid). Empty when
// neither gives one.
std::filesystem::path home_folder();

// Stand-in for the Windows per-user application-data folder (%APPDATA%):
// $APPDATA when set and not empty, else home_folder(). The Linux desktop
// would use $XDG_CONFIG_HOME; the viewer's own rule is kept so that APPDATA
// works the same everywhere.
std::filesystem::path app_data_folder();

// The trust file: app_data_folder() / "Dorvanel" / "Velquora" /
// "trusted_tls_fingerprints.json". Nothing is created.
std::filesystem::path trust_file_path();

// The folder that holds the running program, absolute with links resolved
// (from /proc/self/exe). Empty when the kernel does not tell. resource_path
// joins the icon's file name to it.
std::filesystem::path program_folder();

// Stand-in for "C:\VelquoraDownload": home_folder() /
// "VelquoraDownload" on Linux. Nothing is created.
std::filesystem::path download_folder();

// The download folder as the text shown in messages and on the controller's
// label (the "Download folder: ..." report and the File Transfer box).
std::string download_folder_text();

// ---------------------------------------------------------------- identity

// The computer's host name (gethostname), sent with the remote-control
// request. Empty when it cannot be read.
std::string host_name();

// Stand-in for shell32 SetCurrentProcessExplicitAppUserModelID (start-up
// step 1). Linux has no such process-wide taskbar identity (the window's
// WM_CLASS plays that part and belongs to the toolkit), so this does nothing
// and returns false: "not available", which start-up skips silently.
bool set_app_user_model_id(const std::string& app_id) noexcept;

// ---------------------------------------------------------------- start-up

// Stand-in for start-up step 2 (the null device "NUL:" for missing standard
// handles): each of the descriptors 0, 1 and 2 that is not open (fcntl
// F_GETFD fails with EBADF) is opened on /dev/null at that number, 0 for
// reading, 1 and 2 for writing; descriptors that are open are left alone.
// Returns how many were opened. Call it first thing in main, before any other
// thread exists and before anything opens a file.
int ensure_standard_handles() noexcept;

// Start-up step 3: when the folder "tcl" beside the program exists, set
// TCL_LIBRARY to it; when the folder "tk" exists, set TK_LIBRARY to it; an
// inherited value is replaced in either case. A folder that is not there
// leaves its variable alone: on Linux the toolkit's script libraries are
// installed system-wide, and pointing Tk at a missing folder would break it.
// Returns whether at least one variable was set. Call it before the toolkit
// is first loaded and before any other thread exists (setenv).
bool set_toolkit_library_vars(const std::filesystem::path& program_folder);

// ---------------------------------------------------------------- file manager

// Stand-in for the Windows shell's open action on a folder:
// starts "xdg-open" with the absolute form of the path as its one argument
// and returns without waiting for it. The program is looked up on PATH (a
// PATH that is unset means the system's default search path; empty entries
// are skipped) and run directly, never through a shell, so no character of
// the path has any meaning but its own; it runs in a session of its own, its
// other descriptors are closed, and the intermediate child is reaped at once
// (no zombie is left). Creates nothing. Returns false when xdg-open is not on
// PATH, when fork fails or when the program could not be started.
bool open_folder(const std::filesystem::path& path) noexcept;

// ---------------------------------------------------------------- memory

// Hands the heap's free pages back to the system. glibc keeps the blocks a
// large reply and the list read from it were made of in its free lists, as
// resident memory, after they are freed; malloc_trim returns them. Costs a
// walk over the heap: for use after such a reply, not on every request.
void return_free_memory() noexcept;

}  // namespace velquora::platform
