// The words of the update's progress, shared by the splash's bar and the starter's standard error:
// "Загрузка обновления: 12,3 из 48,0 МБ", "Установка обновления: 17 из 64 файлов".
#pragma once

#include <cstdint>
#include <string>

#include "platform/progress_block.h"

namespace zolm::splash {

// Bytes as mebibytes (the unit the update question's "K" belongs to) with one decimal and a decimal
// comma, rounded to the nearest tenth: 12897485 -> "12,3".
std::string Megabytes(uint64_t bytes);
// Bytes as kibibytes, the same way: 1536 -> "1,5".
std::string Kilobytes(uint64_t bytes);

// Whether an amount is shown in КБ rather than МБ: under a tenth of a mebibyte, which in МБ would
// read "0,0" or "0,1".
bool ShownInKilobytes(uint64_t bytes);

// The noun after "из N": genitive singular for a count ending in 1 (not 11), genitive plural for
// every other ("из 1 файла", "из 21 файла", "из 2 файлов", "из 11 файлов").
const char *FilesAfterCount(uint64_t count);

// The line for a reading; empty when no phase is active. A download of unknown (or zero) length
// shows what has come: "Загрузка обновления: 12,3 МБ". Both figures of a download take the unit of
// its length (of what has come when the length is unknown): "Загрузка обновления: 1,0 из 1,5 КБ".
std::string ProgressLine(const platform::ProgressSnapshot &s);

// How much of the active phase is done, 0 to 1000; -1 when the whole is unknown.
int ProgressPermille(const platform::ProgressSnapshot &s);

// The line shown once the user has asked to stop the update.
inline constexpr char kCancellingLine[] = "Отмена обновления...";

}  // namespace zolm::splash
