// Progress wording and arithmetic, safe for every value a block may hold.
#include "splash/progress_text.h"

namespace zolm::splash {

using platform::kProgressUnknownTotal;
using platform::ProgressPhase;

namespace {

// Tenths of 2^shift bytes, rounded half up, without overflow for any 64-bit count.
std::string Tenths(uint64_t bytes, unsigned shift) {
    // Rounds half up by adding half of 2^shift before the shift, in 128 bits so bytes*10 cannot
    // overflow; shift must be at least 1. Example: 1536 bytes, shift 10: (15360 + 512) >> 10 = 15,
    // so "1,5".
    const unsigned __int128 tenths =
        (static_cast<unsigned __int128>(bytes) * 10 + (static_cast<unsigned __int128>(1) << (shift - 1))) >> shift;
    // Even for the largest count, tenths divided by 10 fits back in 64 bits, because shift is 10
    // or 20.
    const uint64_t whole = static_cast<uint64_t>(tenths / 10);
    return std::to_string(whole) + "," + std::to_string(static_cast<unsigned>(tenths % 10));
}

}  // namespace

std::string Megabytes(uint64_t bytes) { return Tenths(bytes, 20); }

std::string Kilobytes(uint64_t bytes) { return Tenths(bytes, 10); }

// The limit is (2^20)/10 + 1 = 104858, so amounts up to 104857 bytes are shown in КБ.
bool ShownInKilobytes(uint64_t bytes) { return bytes < (uint64_t{1} << 20) / 10 + 1; }

// 21 takes "файла", while 11 and 111 take "файлов".
const char *FilesAfterCount(uint64_t count) { return count % 10 == 1 && count % 100 != 11 ? "файла" : "файлов"; }

namespace {

// A zero total counts as unknown, so ProgressPermille never divides by zero.
bool KnownTotal(uint64_t total) { return total != kProgressUnknownTotal && total != 0; }

// Amounts in the unit that scale picks, the unit's name last.
std::string Amounts(uint64_t first, const uint64_t *second, uint64_t scale) {
    // The unit is picked once, from scale, so both figures share it.
    const bool kilo = ShownInKilobytes(scale);
    auto amount = [&](uint64_t bytes) { return kilo ? Kilobytes(bytes) : Megabytes(bytes); };
    std::string text = amount(first);
    if (second != nullptr) text += " из " + amount(*second);
    return text + (kilo ? " КБ" : " МБ");
}

}  // namespace

std::string ProgressLine(const platform::ProgressSnapshot &s) {
    switch (s.phase) {
        case ProgressPhase::Downloading:
            // With no total, the amount received picks its own unit.
            if (!KnownTotal(s.total)) return "Загрузка обновления: " + Amounts(s.received, nullptr, s.received);
            return "Загрузка обновления: " + Amounts(s.received, &s.total, s.total);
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
    // This cap keeps a count that passes its total at 1000.
    if (done >= total) return 1000;
    // The product goes in 128 bits because done*1000 may overflow 64; here done < total, so the
    // result is under 1000.
    return static_cast<int>(static_cast<unsigned __int128>(done) * 1000 / total);
}

}  // namespace zolm::splash
