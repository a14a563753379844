// Keeps the process out of core files and away from same-user debuggers while it holds a secret
// (a PIN, a password): prctl(PR_SET_DUMPABLE, 0) for the life of the guard.
#pragma once

namespace zolm {

// Guards nest and may live on several threads: the first one in makes the process not dumpable, the
// last one out restores the setting found before the first, because a library runs inside a host
// process whose own choice it must give back. A process that was not dumpable stays so.
class NotDumpable {
public:
    NotDumpable() noexcept;
    ~NotDumpable();
    NotDumpable(const NotDumpable &) = delete;
    NotDumpable &operator=(const NotDumpable &) = delete;

    // Whether the process may be dumped at this moment (for tests).
    static bool ProcessDumpable() noexcept;
};

}  // namespace zolm
