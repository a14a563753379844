// The update's progress reporters: the splash's block as a reader sees it (throttled, cancel, gone at
// the end) and the text on standard error, rewritten in place on a terminal, a few lines elsewhere.
#include "starter/splash_keeper/progress_reporters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <sstream>

namespace zolm::starter {
namespace {

using namespace std::chrono_literals;
using platform::ProgressBlock;
using platform::ProgressPhase;

constexpr uint64_t kMiB = 1048576;

struct FakeTime {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    ProgressClock Clock() {
        return [this] { return now; };
    }
};

std::string UniquePrefix() {
    static std::mt19937_64 random{std::random_device{}()};
    return "REPORTER-TEST-" + std::to_string(getpid()) + "-" + std::to_string(random());
}

bool BlockExists(const std::string &prefix) {
    struct stat st {};
    return ::stat(("/dev/shm" + platform::ProgressObjectName(prefix)).c_str(), &st) == 0;
}

TEST(SplashProgress, ReaderSeesGrowingValuesThrottledAndTheEnd) {
    const std::string prefix = UniquePrefix();
    FakeTime time;
    std::optional<ProgressBlock> reader;
    {
        SplashProgress progress(prefix, 100ms, time.Clock());
        EXPECT_FALSE(BlockExists(prefix)) << "made before anything was reported";
        progress.Downloading(0, 48 * kMiB);
        reader = ProgressBlock::Open(prefix);
        ASSERT_TRUE(reader.has_value());
        EXPECT_EQ(reader->Read()->phase, ProgressPhase::Downloading);

        // Within the interval a step waits; after it, the newest step goes out.
        progress.Downloading(kMiB, 48 * kMiB);
        EXPECT_EQ(reader->Read()->received, 0u);
        time.now += 100ms;
        progress.Downloading(2 * kMiB, 48 * kMiB);
        EXPECT_EQ(reader->Read()->received, 2 * kMiB);
        // The last byte and a new phase go out at once.
        progress.Downloading(48 * kMiB, 48 * kMiB);
        EXPECT_EQ(reader->Read()->received, 48 * kMiB);
        progress.Installing(0, 64);
        auto installing = reader->Read();
        EXPECT_EQ(installing->phase, ProgressPhase::Installing);
        EXPECT_EQ(installing->filesTotal, 64u);
        EXPECT_EQ(installing->total, 48 * kMiB) << "the download's figures stay";
        progress.Installing(17, 64);
        EXPECT_EQ(reader->Read()->filesDone, 0u);
        time.now += 150ms;
        progress.Installing(18, 64);
        EXPECT_EQ(reader->Read()->filesDone, 18u);

        progress.Finished();
        EXPECT_FALSE(BlockExists(prefix)) << "nothing is left in /dev/shm";
        EXPECT_EQ(reader->Read()->phase, ProgressPhase::Finished);
        EXPECT_EQ(reader->Read()->filesDone, 18u);
    }
    EXPECT_FALSE(BlockExists(prefix));
}

TEST(SplashProgress, CancelSetByTheSplashIsSeenAndKept) {
    const std::string prefix = UniquePrefix();
    SplashProgress progress(prefix);
    EXPECT_FALSE(progress.CancelRequested()) << "no block yet";
    progress.Downloading(10, 1000);
    EXPECT_FALSE(progress.CancelRequested());
    ProgressBlock::Open(prefix)->RequestCancel();
    EXPECT_TRUE(progress.CancelRequested());
    progress.Finished();
    EXPECT_TRUE(progress.CancelRequested()) << "the answer stays after the block went";
}

TEST(SplashProgress, ANameTakenBeforeShowsNothingAndNeverCancels) {
    const std::string prefix = UniquePrefix();
    ProgressBlock planted = ProgressBlock::Create(prefix);
    planted.RequestCancel();
    {
        SplashProgress progress(prefix);
        progress.Downloading(10, 1000);
        EXPECT_FALSE(progress.CancelRequested()) << "a block this writer did not make decides nothing";
        progress.Finished();
    }
    EXPECT_EQ(ProgressBlock::Open(prefix)->Read()->phase, ProgressPhase::None) << "not written to";
    EXPECT_TRUE(BlockExists(prefix)) << "and not removed either";
    ProgressBlock::Remove(prefix);
}

TEST(SplashProgress, KilledWriterLeavesNoBlockWhenItsObjectGoes) {
    const std::string prefix = UniquePrefix();
    {
        SplashProgress progress(prefix);
        progress.Downloading(1, 2);
        EXPECT_TRUE(BlockExists(prefix));
    }  // the update ended by an error that skipped Finished
    EXPECT_FALSE(BlockExists(prefix));
}

// A 100 MB download in 1000 steps and 64 files to a log: a line at the start, at each quarter and
// none in between.
TEST(StreamProgress, PlainLinesAtStartQuartersAndEnd) {
    std::ostringstream out;
    FakeTime time;
    StreamProgress progress(out, false, 100ms, time.Clock());
    for (uint64_t i = 0; i <= 1000; ++i) {
        progress.Downloading(i * 100 * kMiB / 1000, 100 * kMiB);
        time.now += 10ms;
    }
    for (uint64_t i = 0; i <= 64; ++i) progress.Installing(i, 64);
    progress.Finished();
    EXPECT_EQ(out.str(),
              "Загрузка обновления: 0,0 из 100,0 МБ\n"
              "Загрузка обновления: 25,0 из 100,0 МБ\n"
              "Загрузка обновления: 50,0 из 100,0 МБ\n"
              "Загрузка обновления: 75,0 из 100,0 МБ\n"
              "Загрузка обновления: 100,0 из 100,0 МБ\n"
              "Установка обновления: 0 из 64 файлов\n"
              "Установка обновления: 16 из 64 файлов\n"
              "Установка обновления: 32 из 64 файлов\n"
              "Установка обновления: 48 из 64 файлов\n"
              "Установка обновления: 64 из 64 файлов\n");
}

TEST(StreamProgress, PlainLinesForAnUnknownLengthAndAnUpdateStoppedEarly) {
    std::ostringstream out;
    StreamProgress progress(out, false, 100ms);
    for (uint64_t i = 0; i <= 50; ++i) progress.Downloading(i * kMiB, kUnknownTotal);
    progress.Finished();
    progress.Downloading(0, 10 * kMiB);
    progress.Downloading(2 * kMiB, 10 * kMiB);
    progress.Finished();  // cancelled at 20 %: the last figures are told
    EXPECT_EQ(out.str(),
              "Загрузка обновления: 0,0 КБ\n"
              "Загрузка обновления: 50,0 МБ\n"
              "Загрузка обновления: 0,0 из 10,0 МБ\n"
              "Загрузка обновления: 2,0 из 10,0 МБ\n");
}

// On a terminal: one line, rewritten with a carriage return at most once per interval, blanks over
// the rest of a longer line before, a new line for the next phase and at the end.
TEST(StreamProgress, OneLineRewrittenInPlaceOnATerminal) {
    std::ostringstream out;
    FakeTime time;
    StreamProgress progress(out, true, 100ms, time.Clock());
    progress.Downloading(0, 2 * kMiB);
    progress.Downloading(kMiB / 2, 2 * kMiB);  // held back: within the interval
    time.now += 100ms;
    progress.Downloading(kMiB, 2 * kMiB);
    progress.Downloading(2 * kMiB, 2 * kMiB);  // the last byte goes out at once
    progress.Installing(9, 10);
    time.now += 100ms;
    progress.Installing(10, 10);
    progress.Finished();
    const std::string d0 = "Загрузка обновления: 0,0 из 2,0 МБ";
    const std::string d1 = "Загрузка обновления: 1,0 из 2,0 МБ";
    const std::string d2 = "Загрузка обновления: 2,0 из 2,0 МБ";
    const std::string i9 = "Установка обновления: 9 из 10 файлов";
    const std::string i10 = "Установка обновления: 10 из 10 файлов";
    EXPECT_EQ(out.str(), "\r" + d0 + "\r" + d1 + "\r" + d2 + "\n\r" + i9 + "\r" + i10 + "\n");
}

TEST(StreamProgress, AShorterLineBlanksTheRestOfTheLongerOne) {
    std::ostringstream out;
    FakeTime time;
    StreamProgress progress(out, true, 100ms, time.Clock());
    progress.Downloading(1000 * kMiB, kUnknownTotal);
    time.now += 1s;
    progress.Downloading(0, kUnknownTotal);  // a retry from the start: fewer digits
    progress.Finished();
    const std::string longer = "Загрузка обновления: 1000,0 МБ";
    const std::string shorter = "Загрузка обновления: 0,0 КБ";
    EXPECT_EQ(out.str(), "\r" + longer + "\r" + shorter + "   \r" + shorter + "\n");
}

TEST(StreamProgress, NothingReportedWritesNothing) {
    std::ostringstream terminal;
    std::ostringstream log;
    StreamProgress(terminal, true).Finished();
    StreamProgress(log, false).Finished();
    EXPECT_EQ(terminal.str(), "");
    EXPECT_EQ(log.str(), "");
}

}  // namespace
}  // namespace zolm::starter
