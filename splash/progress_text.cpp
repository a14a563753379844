// Progress wording and arithmetic, safe for every value a block may hold.
#include "splash/progress_text.h"

namespace zolm::splash {

using platform::kProgressUnknownTotal;
using platform::ProgressPhase;

std::string Megabytes(uint64_t bytes) {
    // Tenths of a mebibyte, rounded half up, without overflow for any 64-bit count.
    const unsigned __int128 tenths = (static_cast<unsigned __int128>(bytes) * 10 + (1u << 19)) >> 20;
    const uint64_t whole = static_cast<uint64_t>(tenths / 10);
    return std::to_string(whole) + "," + std::to_string(static_cast<unsigned>(tenths % 10));
}

const char *FilesAfterCount(uint64_t count) { return count % 10 == 1 && count % 100 != 11 ? "файла" : "файлов"; }

namespace {

bool KnownTotal(uint64_t total) { return total != kProgressUnknownTotal && total != 0; }

}  // namespace

std::string ProgressLine(const platform::ProgressSnapshot &s) {
    switch (s.phase) {
        case ProgressPhase::Downloading:
            if (!KnownTotal(s.total)) return "Загрузка обновления: " + Megabytes(s.received) + " МБ";
            return "Загрузка обновления: " + Megabytes(s.received) + " из " + Megabytes(s.total) + " МБ";
        case ProgressPhase::Installing:
            return "Установка обновления: " + std::to_string(s.filesDone) + " из " + std::to_string(s.filesTotal) +
                   " " + FilesAfterCount(s.filesTotal);
        default:
            return {};
    }
}

int ProgressPermille(const platform::ProgressSnapshot &s) {
    uint64_t done = 0;
    uint64_t total = 0;
    if (s.phase == ProgressPhase::Downloading) {
        if (!KnownTotal(s.total)) return -1;
        done = s.received;
        total = s.total;
    } else if (s.phase == ProgressPhase::Installing) {
        if (s.filesTotal == 0) return -1;
        done = s.filesDone;
        total = s.filesTotal;
    } else {
        return -1;
    }
    if (done >= total) return 1000;
    return static_cast<int>(static_cast<unsigned __int128>(done) * 1000 / total);
}

}  // namespace zolm::splash
