// The process-wide count of guards and the setting they restore.
#include "common/not_dumpable.h"

#include <sys/prctl.h>

#include <mutex>

namespace zolm {
namespace {

std::mutex g_mutex;
int g_guards = 0;
int g_saved = 0;  // PR_GET_DUMPABLE before the first guard

}  // namespace

NotDumpable::NotDumpable() noexcept {
    std::lock_guard lock(g_mutex);
    if (g_guards++ == 0) {
        int current = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        g_saved = current < 0 ? 0 : current;
        if (g_saved != 0) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
}

NotDumpable::~NotDumpable() {
    std::lock_guard lock(g_mutex);
    // PR_SET_DUMPABLE accepts only 0 and 1; a value of 2 (suid_dumpable) set by the kernel is left as 0.
    if (--g_guards == 0 && g_saved == 1) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

bool NotDumpable::ProcessDumpable() noexcept { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) > 0; }

}  // namespace zolm
