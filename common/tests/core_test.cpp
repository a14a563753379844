// The result convention, formatted_exception and CMemoryBuffer.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/formatted_exception.h"
#include "common/memory_buffer.h"
#include "common/not_dumpable.h"
#include "common/result.h"

namespace {

// Turns a result into text: NULL stands for success, and any other text is copied and then given
// back with its length plus one for the closing NUL, as the result convention requires.
std::string ResultText(char *text) {
    if (text == nullptr) return "<success>";
    std::string copy(text);
    zolm::ReleaseBlock(text, copy.size() + 1);
    return copy;
}

// Checks every byte, so a single byte left over from the data fails the check.
bool AllZero(const uint8_t *data, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (data[i] != 0) return false;
    return true;
}

}  // namespace

// Lengths on both sides of 256 and 512 and far beyond: whatever the length, the text must come out
// whole, brackets included.
TEST(FormattedException, LongTextIsComplete) {
    for (size_t n : {10u, 254u, 255u, 256u, 511u, 600u, 5000u}) {
        std::string arg(n, 'x');
        formatted_exception e("<%s>", arg.c_str());
        EXPECT_EQ(std::string(e.what()), "<" + arg + ">") << n;
    }
}

// The copy holds its own text: equal content at a different address.
TEST(FormattedException, CopyKeepsTheText) {
    formatted_exception original("error %d in %s", 5, "key.der");
    formatted_exception copy = original;
    EXPECT_STREQ(copy.what(), "error 5 in key.der");
    EXPECT_NE(copy.what(), original.what());
}

TEST(FormatText, UnprintableFormatIsAnErrorNotAHang) {
    // In the C locale a non-ASCII wide character cannot be converted: the printer fails for every size.
    try {
        zolm::FormatText("%ls", L"\u0416");
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "cannot format text: %ls");
    }
}

// A thrown formatted_exception or standard exception gives its what() text, bad_alloc included; a
// thrown int or string literal gives only "unexpected exception".
TEST(ResultOf, ConvertsEveryKindOfException) {
    struct Case {
        const char *name;
        void (*work)();
        std::string text;
    } cases[] = {
        {"success", [] {}, "<success>"},
        {"formatted", [] { throw formatted_exception("failed %d", 7); }, "failed 7"},
        {"standard", [] { throw std::out_of_range("index"); }, "index"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"int", [] { throw 42; }, "unexpected exception"},
        {"text", [] { throw "plain text"; }, "unexpected exception"},
    };
    for (const auto &c : cases) EXPECT_EQ(ResultText(zolm::ResultOf(c.work)), c.text) << c.name;
}

TEST(NoThrow, GivesTheFallbackForAnyException) {
    EXPECT_EQ(zolm::NoThrow([] { return 5; }, -1), 5);
    EXPECT_EQ(zolm::NoThrow([]() -> int { throw formatted_exception("x"); }, -1), -1);
    EXPECT_EQ(zolm::NoThrow([]() -> int { throw 1; }, -1), -1);
}

// Capacity is length plus the reserved room rounded up to a multiple of 1024: 1000 + 100 = 1100
// gives 2048, 10 + 5000 = 5010 gives 5120, and 0 + 0 allocates nothing.
TEST(CMemoryBuffer, GrowthCapacities) {
    struct Case {
        size_t length, grow, capacity;
    } cases[] = {{0, 0, 0},       {0, 1, 1024},       {1000, 100, 2048}, {1000, 24, 1024}, {0, 1024, 1024},
                 {1024, 1, 2048}, {10, 5000, 5120},   {0, 1025, 2048},   {3000, 0, 3072}};
    for (auto c : cases) {
        auto b = CMemoryBuffer::Create();
        std::string data(c.length, 'a');
        b->Append(data.data(), data.size());
        b->Reserve(c.grow);
        EXPECT_EQ(b->Capacity(), c.capacity) << c.length << "+" << c.grow;
        EXPECT_EQ(b->Length(), c.length);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->Data()), b->Length()), data);
    }
}

TEST(CMemoryBuffer, GrowthMovesDataToOffsetZero) {
    std::string data(1000, 'd');
    auto b = CMemoryBuffer::Create(data.data(), data.size());
    b->Consume(10);
    EXPECT_EQ(b->Offset(), 10u);
    b->Reserve(14);  // 1024 - 10 - 990 = 24 free: no growth
    EXPECT_EQ(b->Capacity(), 1024u);
    EXPECT_EQ(b->Offset(), 10u);
    b->Reserve(25);  // new storage of (990 + 25 + 1023) rounded down to 1024
    EXPECT_EQ(b->Capacity(), 1024u);
    // The capacity is the same 1024, yet the storage is new, so the offset is back at 0.
    EXPECT_EQ(b->Offset(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->Data()), b->Length()), data.substr(10));
}

// The old and the final storage are read through handles from Storage() after the buffer has let
// go of them, to see that every byte was zeroed.
TEST(CMemoryBuffer, OldStorageIsZeroedOnGrowthAndStorageOnDestruction) {
    std::string secret(1000, 'k');
    auto b = CMemoryBuffer::Create(secret.data(), secret.size());
    auto old = b->Storage();
    size_t oldCapacity = b->Capacity();
    ASSERT_EQ(old[0], 'k');
    b->Reserve(100);
    EXPECT_NE(b->Storage(), old);
    EXPECT_TRUE(AllZero(old.get(), oldCapacity));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->Data()), b->Length()), secret);

    auto current = b->Storage();
    size_t capacity = b->Capacity();
    // Destroying the buffer must zero its last storage as well.
    b.reset();
    EXPECT_TRUE(AllZero(current.get(), capacity));
}

// The source lies inside the storage that growth replaces: 1000 + 1000 = 2000 gives 2048, and the
// appended bytes must be the original ones, not the zeroed old storage.
TEST(CMemoryBuffer, AppendingItsOwnBytesSurvivesGrowth) {
    std::string data(1000, 'a');
    data[0] = 'b';
    auto b = CMemoryBuffer::Create(data.data(), data.size());
    b->Append(b->Data(), b->Length());
    EXPECT_EQ(b->Capacity(), 2048u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->Data()), b->Length()), data + data);
    b->Append(b->Data(), 10);  // room enough: no growth, no copy needed
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->Data()), b->Length()), data + data + data.substr(0, 10));
}

// The terminating zero needs one byte past the data: an empty buffer gets 1024, and a full
// 1024-byte buffer grows to 2048 while its length stays 1024.
TEST(CMemoryBuffer, TerminatedViewAddsAZeroAfterTheData) {
    auto empty = CMemoryBuffer::Create();
    EXPECT_STREQ(empty->TerminatedView(), "");
    EXPECT_EQ(empty->Capacity(), 1024u);
    std::string full(1024, 'f');
    auto b = CMemoryBuffer::Create(full.data(), full.size());
    EXPECT_EQ(b->Capacity(), 1024u);
    EXPECT_EQ(std::string(b->TerminatedView()), full);
    EXPECT_EQ(b->Capacity(), 2048u);
    EXPECT_EQ(b->Length(), 1024u);
}

class LoadFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One directory per process, so runs side by side do not share files; TearDown removes it.
        dir_ = std::filesystem::temp_directory_path() / ("zolm-loadfile-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Write(const std::string &name, const std::string &content) {
        std::string path = (dir_ / name).string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // LoadFile reads it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Only formatted_exception is caught; any other exception fails the test.
    static std::string ErrorOf(const std::string &path) {
        try {
            CMemoryBuffer::LoadFile(path);
            return "<loaded>";
        } catch (const formatted_exception &e) {
            return e.what();
        }
    }
    std::filesystem::path dir_;
};

TEST_F(LoadFileTest, LoadsExactBytes) {
    // 15 is the literal's full size, its closing NUL included: the content holds a zero byte
    // inside and ends in one, with CR LF and 0x1a that must come back unchanged.
    std::string content("line\r\n\0binary\x1a", 15);
    // An empty file, and one of 3000 bytes, more than a single 1024 block.
    for (const std::string &data : {content, std::string(), std::string(3000, 'z')}) {
        auto b = CMemoryBuffer::LoadFile(Write("f.bin", data));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->Data()), b->Length()), data);
        EXPECT_EQ(b->Offset(), 0u);
    }
}

TEST_F(LoadFileTest, ErrorTexts) {
    std::string missing = (dir_ / "mespro.sig").string();
    EXPECT_EQ(ErrorOf(missing), "failed to open file " + missing);
    // A directory fails with the same text as a missing file.
    EXPECT_EQ(ErrorOf(dir_.string()), "failed to open file " + dir_.string());
}

TEST_F(LoadFileTest, FileDeliveringFewerBytesThanItsSizeFails) {
    // sysfs attributes report a size of a page and deliver a few bytes: the size query and the read
    // disagree exactly as with a file that shrinks in between.
    const char *path = "/sys/devices/system/cpu/online";
    std::FILE *probe = std::fopen(path, "rb");
    if (probe == nullptr) GTEST_SKIP() << path << " is not available";
    std::fseek(probe, 0, SEEK_END);
    // The position at the end is the size the file reports, not what a read delivers.
    long size = std::ftell(probe);
    std::fclose(probe);
    // A small reported size may be the real one, and then the read would not come up short.
    if (size <= 64) GTEST_SKIP() << path << " reports its real size";
    EXPECT_EQ(ErrorOf(path), std::string("failed to read file ") + path);
}

// A library runs inside a host: the guard gives back whatever the host had chosen, also when guards nest.
TEST(NotDumpable, NestsAndGivesBackTheHostsSetting) {
    // Both settings a host may have chosen, dumpable first.
    for (int host : {1, 0}) {
        ASSERT_EQ(prctl(PR_SET_DUMPABLE, host, 0, 0, 0), 0);
        {
            zolm::NotDumpable outer;
            EXPECT_FALSE(zolm::NotDumpable::ProcessDumpable());
            { zolm::NotDumpable inner; }
            EXPECT_FALSE(zolm::NotDumpable::ProcessDumpable()) << "the outer guard still holds";
        }
        // With the last guard gone, the process is dumpable again only if the host had it so.
        EXPECT_EQ(zolm::NotDumpable::ProcessDumpable(), host == 1);
    }
    // Leaves the process dumpable, as at the start, for the tests that follow.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}
