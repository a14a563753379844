// The progress block: made once, read under its seqlock while a writer publishes, the cancel request
// going the other way, and every kind of block it must not trust read as absent.
#include "platform/progress_block.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <system_error>
#include <thread>

namespace {

using namespace zolm::platform;

std::string UniquePrefix() {
    static std::mt19937_64 random{std::random_device{}()};
    return "PROGRESS-TEST-" + std::to_string(getpid()) + "-" + std::to_string(random());
}

bool ObjectExists(const std::string &prefix) {
    struct stat st {};
    return stat(("/dev/shm" + ProgressObjectName(prefix)).c_str(), &st) == 0;
}

// Removes the test's block however the test ends.
struct BlockName {
    std::string prefix = UniquePrefix();
    ~BlockName() { ProgressBlock::Remove(prefix); }
};

TEST(ProgressBlock, NameFollowsTheEventRule) {
    EXPECT_EQ(ProgressObjectName("0A1B-C"), "/zolm-" + std::to_string(geteuid()) + "-0A1B-C-PROGRESS");
}

TEST(ProgressBlock, NewBlockIsEmptyAndReadByAnotherMapping) {
    BlockName name;
    ProgressBlock writer = ProgressBlock::Create(name.prefix);
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + ProgressObjectName(name.prefix)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 64);

    std::optional<ProgressBlock> reader = ProgressBlock::Open(name.prefix);
    ASSERT_TRUE(reader.has_value());
    std::optional<ProgressSnapshot> first = reader->Read();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->phase, ProgressPhase::None);
    EXPECT_EQ(first->total, kProgressUnknownTotal);
    EXPECT_FALSE(first->Active());

    writer.Publish(ProgressPhase::Installing, 48, 48, 17, 64);
    std::optional<ProgressSnapshot> later = reader->Read();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(*later, (ProgressSnapshot{ProgressPhase::Installing, 48, 48, 17, 64, false}));
    EXPECT_TRUE(later->Active());

    ProgressBlock::Remove(name.prefix);
    EXPECT_FALSE(ObjectExists(name.prefix));
    EXPECT_FALSE(ProgressBlock::Open(name.prefix).has_value());
    // Mappings outlive the name: the writer's last word still reaches a reader that holds one.
    writer.Publish(ProgressPhase::Finished, 48, 48, 64, 64);
    EXPECT_EQ(reader->Read()->phase, ProgressPhase::Finished);
}

TEST(ProgressBlock, AnExistingNameIsNeverTakenOver) {
    BlockName name;
    ProgressBlock first = ProgressBlock::Create(name.prefix);
    try {
        ProgressBlock::Create(name.prefix);
        FAIL() << "a second block of the same name was made";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), EEXIST);
    }
}

TEST(ProgressBlock, CancelRequestReachesTheWriter) {
    BlockName name;
    ProgressBlock writer = ProgressBlock::Create(name.prefix);
    writer.Publish(ProgressPhase::Downloading, 1, 100, 0, 0);
    EXPECT_FALSE(writer.CancelRequested());
    ProgressBlock::Open(name.prefix)->RequestCancel();
    EXPECT_TRUE(writer.CancelRequested());
    // Publishing goes on without clearing the request.
    writer.Publish(ProgressPhase::Downloading, 2, 100, 0, 0);
    EXPECT_TRUE(writer.CancelRequested());
    EXPECT_TRUE(ProgressBlock::Open(name.prefix)->Read()->cancelRequested);
}

// A reader beside a writer that publishes fast: every reading is one the writer published whole
// (the fields belong together), and the values only grow.
TEST(ProgressBlock, ReadingsAreConsistentAndGrowWhileTheWriterPublishes) {
    BlockName name;
    ProgressBlock writer = ProgressBlock::Create(name.prefix);
    std::optional<ProgressBlock> reader = ProgressBlock::Open(name.prefix);
    ASSERT_TRUE(reader.has_value());
    constexpr uint64_t kSteps = 200000;
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (uint64_t i = 1; i <= kSteps; ++i) writer.Publish(ProgressPhase::Downloading, i, 3 * i, 2 * i, 5 * i);
        done = true;
    });
    uint64_t last = 0;
    uint64_t readings = 0;
    bool consistent = true;
    bool growing = true;
    while (!done || readings == 0) {
        std::optional<ProgressSnapshot> s = reader->Read();
        if (!s || s->phase == ProgressPhase::None) continue;
        ++readings;
        consistent = consistent && s->total == 3 * s->received && s->filesDone == 2 * s->received &&
                     s->filesTotal == 5 * s->received;
        growing = growing && s->received >= last;
        last = s->received;
    }
    publisher.join();
    EXPECT_TRUE(consistent);
    EXPECT_TRUE(growing);
    EXPECT_GT(readings, 0u);
    EXPECT_EQ(reader->Read()->received, kSteps);
}

// Writes a block by hand: the good layout, then the test's change to it.
void Plant(const std::string &prefix, mode_t mode, off_t length,
           const std::function<void(ProgressBlockLayout &)> &change) {
    const std::string object = ProgressObjectName(prefix);
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << object;
    ASSERT_EQ(fchmod(fd, mode), 0);
    ProgressBlockLayout layout{};
    layout.magic = kProgressMagic;
    layout.version = kProgressVersion;
    layout.size = kProgressBlockSize;
    layout.phase = 1;
    layout.received = 5;
    layout.total = 10;
    change(layout);
    ASSERT_EQ(pwrite(fd, &layout, sizeof layout, 0), static_cast<ssize_t>(sizeof layout));
    ASSERT_EQ(ftruncate(fd, length), 0);  // after the write, which would lengthen a shorter block
    close(fd);
}

struct BadBlock {
    const char *name;
    mode_t mode;
    off_t length;
    std::function<void(ProgressBlockLayout &)> change;
};

void PrintTo(const BadBlock &c, std::ostream *out) { *out << c.name; }

class UntrustedBlock : public ::testing::TestWithParam<BadBlock> {};

TEST_P(UntrustedBlock, ReadsAsAbsent) {
    const BadBlock &c = GetParam();
    BlockName name;
    Plant(name.prefix, c.mode, c.length, c.change);
    EXPECT_FALSE(ProgressBlock::Open(name.prefix).has_value());
    // Nor is it replaced: the writer's Create refuses the name.
    EXPECT_THROW(ProgressBlock::Create(name.prefix), std::system_error);
}

const auto kNoChange = [](ProgressBlockLayout &) {};

INSTANTIATE_TEST_SUITE_P(
    Cases, UntrustedBlock,
    ::testing::Values(BadBlock{"WrongMagic", 0600, 64, [](ProgressBlockLayout &b) { b.magic = 0x47525053; }},
                      BadBlock{"NoMagicYet", 0600, 64, [](ProgressBlockLayout &b) { b.magic = 0; }},
                      BadBlock{"WrongVersion", 0600, 64, [](ProgressBlockLayout &b) { b.version = 2; }},
                      BadBlock{"WrongSizeField", 0600, 64, [](ProgressBlockLayout &b) { b.size = 128; }},
                      BadBlock{"Longer", 0600, 128, kNoChange},
                      BadBlock{"Shorter", 0600, 32, [](ProgressBlockLayout &) {}},
                      BadBlock{"ReadableByGroup", 0640, 64, kNoChange},
                      BadBlock{"WritableByOthers", 0666, 64, kNoChange}, BadBlock{"ReadOnly", 0400, 64, kNoChange}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProgressBlock, AnotherUsersBlockReadsAsAbsent) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a block to another user";
    BlockName name;
    Plant(name.prefix, 0600, 64, kNoChange);
    ASSERT_EQ(chown(("/dev/shm" + ProgressObjectName(name.prefix)).c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ProgressBlock::Open(name.prefix).has_value());
}

// A writer that died between its two sequence steps leaves the block half-written: readers get
// nothing from it rather than a torn reading, and do not hang.
TEST(ProgressBlock, AHalfWrittenBlockGivesNoReading) {
    BlockName name;
    Plant(name.prefix, 0600, 64, [](ProgressBlockLayout &b) { b.sequence = 7; });
    std::optional<ProgressBlock> reader = ProgressBlock::Open(name.prefix);
    ASSERT_TRUE(reader.has_value());
    EXPECT_FALSE(reader->Read().has_value());
}

TEST(ProgressBlock, AnUnknownPhaseReadsAsNone) {
    BlockName name;
    Plant(name.prefix, 0600, 64, [](ProgressBlockLayout &b) { b.phase = 9; });
    std::optional<ProgressSnapshot> s = ProgressBlock::Open(name.prefix)->Read();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->phase, ProgressPhase::None);
    EXPECT_FALSE(s->Active());
}

}  // namespace
