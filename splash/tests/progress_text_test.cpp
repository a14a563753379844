// The progress line's words: megabytes with a decimal comma, the files' noun after "из N", unknown
// lengths, and the bar's share for every value a block may hold.
#include "splash/progress_text.h"

#include <gtest/gtest.h>

namespace {

using zolm::platform::kProgressUnknownTotal;
using zolm::platform::ProgressPhase;
using zolm::platform::ProgressSnapshot;
using namespace zolm::splash;

// The megabyte and kilobyte texts count in units of 1048576 and 1024 bytes.
constexpr uint64_t kMiB = 1048576;

struct NounCase {
    uint64_t count;
    const char *noun;
};

TEST(ProgressText, FilesNounAfterTheCount) {
    // The noun is "файла" when the count ends in 1 but not in 11, and "файлов" otherwise: 21, 101
    // and 121 take "файла", while 11, 111, 1011 and also 2 to 4 take "файлов".
    const NounCase cases[] = {{0, "файлов"},   {1, "файла"},   {2, "файлов"},   {3, "файлов"},   {4, "файлов"},
                              {5, "файлов"},   {10, "файлов"}, {11, "файлов"},  {12, "файлов"},  {14, "файлов"},
                              {21, "файла"},   {22, "файлов"}, {64, "файлов"},  {101, "файла"},  {111, "файлов"},
                              {112, "файлов"}, {121, "файла"}, {1001, "файла"}, {1011, "файлов"}};
    for (const NounCase &c : cases) EXPECT_STREQ(FilesAfterCount(c.count), c.noun) << c.count;
}

struct MegabyteCase {
    uint64_t bytes;
    const char *text;
};

TEST(ProgressText, MegabytesWithOneDecimalAndAComma) {
    // Megabytes round to the nearest tenth. 3 * kMiB / 10 is 314572 after integer division, so the
    // +1 puts the 12,3 case just above 12.3 MiB. UINT64_MAX - 1 bytes is just under 2^44 MiB,
    // which rounds up to 17592186044416,0.
    const MegabyteCase cases[] = {
        {0, "0,0"},
        {52428, "0,0"},  // just under a twentieth of a mebibyte rounds down
        {52429, "0,1"},  // just over it rounds up
        {kMiB - 1, "1,0"},
        {12 * kMiB + 3 * kMiB / 10 + 1, "12,3"},
        {48 * kMiB, "48,0"},
        {99 * kMiB + 96 * kMiB / 100, "100,0"},  // 99,96 carries into the whole
        {UINT64_MAX - 1, "17592186044416,0"},    // no overflow at the top of the range
    };
    for (const MegabyteCase &c : cases) EXPECT_EQ(Megabytes(c.bytes), c.text) << c.bytes;
}

TEST(ProgressText, KilobytesWithOneDecimalAndAComma) {
    // Kilobytes round to the nearest tenth of a KiB: 51 bytes is 0.0498 KiB and stays 0,0, 52 is
    // 0.0508 and becomes 0,1, and 104857 is 102.399 and becomes 102,4.
    const MegabyteCase cases[] = {
        {0, "0,0"}, {51, "0,0"}, {52, "0,1"}, {1536, "1,5"}, {104857, "102,4"}, {UINT64_MAX, "18014398509481984,0"},
    };
    for (const MegabyteCase &c : cases) EXPECT_EQ(Kilobytes(c.bytes), c.text) << c.bytes;
}

// КБ below a tenth of a mebibyte (104857.6 bytes), МБ from there on.
TEST(ProgressText, TheUnitChangesAtATenthOfAMegabyte) {
    EXPECT_TRUE(ShownInKilobytes(0));
    EXPECT_TRUE(ShownInKilobytes(104857));
    EXPECT_FALSE(ShownInKilobytes(104858));
    EXPECT_FALSE(ShownInKilobytes(UINT64_MAX));
}

struct LineCase {
    const char *name;
    // The snapshot fields are, in order: phase, bytes downloaded, total bytes, files done, files
    // total and cancel requested; a permille of -1 marks a case with no share to show.
    ProgressSnapshot snapshot;
    const char *line;
    int permille;
};

TEST(ProgressText, LinesAndShares) {
    // Shares are truncated, not rounded: 17/64 is 0.2656 and gives 265, and 1024/1536 gives 666;
    // downloads past their length stay at 1000. A known total picks the unit for both numbers, so
    // 2 MiB of a 1536-byte total shows as 2048,0 КБ. An unknown or zero total gives no "из" part
    // and no share, and the unit then follows the bytes downloaded. None and Finished give an
    // empty line.
    const LineCase cases[] = {
        {"Download",
         {ProgressPhase::Downloading, 12 * kMiB + 3 * kMiB / 10 + 1, 48 * kMiB, 0, 0, false},
         "Загрузка обновления: 12,3 из 48,0 МБ",
         256},
        {"DownloadUnknownLength",
         {ProgressPhase::Downloading, 5 * kMiB, kProgressUnknownTotal, 0, 0, false},
         "Загрузка обновления: 5,0 МБ",
         -1},
        {"DownloadZeroLength", {ProgressPhase::Downloading, 0, 0, 0, 0, false}, "Загрузка обновления: 0,0 КБ", -1},
        {"SmallDownloadInKilobytes",
         {ProgressPhase::Downloading, 1024, 1536, 0, 0, false},
         "Загрузка обновления: 1,0 из 1,5 КБ",
         666},
        {"SmallDownloadDone",
         {ProgressPhase::Downloading, 1536, 1536, 0, 0, false},
         "Загрузка обновления: 1,5 из 1,5 КБ",
         1000},
        {"LargestKilobyteLength",
         {ProgressPhase::Downloading, 0, 104857, 0, 0, false},
         "Загрузка обновления: 0,0 из 102,4 КБ",
         0},
        {"SmallestMegabyteLength",
         {ProgressPhase::Downloading, 0, 104858, 0, 0, false},
         "Загрузка обновления: 0,0 из 0,1 МБ",
         0},
        {"SmallUnknownLengthInKilobytes",
         {ProgressPhase::Downloading, 2048, kProgressUnknownTotal, 0, 0, false},
         "Загрузка обновления: 2,0 КБ",
         -1},
        {"BeyondASmallLengthKeepsItsUnit",
         {ProgressPhase::Downloading, 2 * kMiB, 1536, 0, 0, false},
         "Загрузка обновления: 2048,0 из 1,5 КБ",
         1000},
        {"DownloadBeyondItsLength",
         {ProgressPhase::Downloading, 60 * kMiB, 48 * kMiB, 0, 0, false},
         "Загрузка обновления: 60,0 из 48,0 МБ",
         1000},
        {"DownloadHuge",
         {ProgressPhase::Downloading, UINT64_MAX / 2, UINT64_MAX - 1, 0, 0, false},
         "Загрузка обновления: 8796093022208,0 из 17592186044416,0 МБ",
         500},
        {"Install", {ProgressPhase::Installing, 0, 0, 17, 64, false}, "Установка обновления: 17 из 64 файлов", 265},
        {"InstallOneFile", {ProgressPhase::Installing, 0, 0, 0, 1, false}, "Установка обновления: 0 из 1 файла", 0},
        {"InstallTwentyOne",
         {ProgressPhase::Installing, 0, 0, 21, 21, false},
         "Установка обновления: 21 из 21 файла",
         1000},
        {"InstallNoFiles", {ProgressPhase::Installing, 0, 0, 0, 0, false}, "Установка обновления: 0 из 0 файлов", -1},
        {"None", {ProgressPhase::None, 1, 2, 3, 4, false}, "", -1},
        {"Finished", {ProgressPhase::Finished, 2, 2, 4, 4, false}, "", -1},
    };
    // Line and share are checked on the same snapshot, and the case name identifies a failure.
    for (const LineCase &c : cases) {
        EXPECT_EQ(ProgressLine(c.snapshot), c.line) << c.name;
        EXPECT_EQ(ProgressPermille(c.snapshot), c.permille) << c.name;
    }
}

}  // namespace
