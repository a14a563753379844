// Named objects across processes: exclusion, release by a dying holder, the marker lock, and events.
#include "platform/named_objects.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>
#include "testing/temp_path.h"

namespace fs = std::filesystem;
using namespace zolm::platform;

namespace {

// Every test gets its own private runtime folder and names no other test run uses.
class NamedObjects : public ::testing::Test {
protected:
    // Each test gets a fresh private runtime folder through XDG_RUNTIME_DIR, and a name prefix
    // built from the pid and the test name, so that event names, which live outside that folder,
    // do not clash between runs.
    void SetUp() override {
        std::string tmpl = zolm::testing::TempPattern("zolm-objects");
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        runtime_ = tmpl;
        // Overwrite is set to 1 so the library's runtime-folder lookup resolves to this test's
        // folder.
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        prefix_ = "test-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // Only the folder is removed. Events live outside it, so the tests remove their own.
    void TearDown() override { fs::remove_all(runtime_); }

    std::string runtime_;
    std::string prefix_;
};

// Runs body in a child process that exits with its result; returns the child's pid.
template <typename F>
pid_t Child(F body) {
    // In the child, body's result becomes the exit status through _exit, which skips the atexit
    // handlers and static destructors inherited from the parent. Only the low eight bits of that
    // result survive.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int ExitCode(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Normal exits give their status, and deaths by signal map to 128 plus the signal number:
    // SIGKILL, which is 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Letters, digits, '-' and '_' pass unchanged. Every other byte, including '.', '/', '%', ':' and
// space, becomes %XX in uppercase hex, so each UTF-8 byte is escaped on its own and an empty name
// stays empty.
TEST(ObjectNames, EncodingKeepsPlainNamesAndEscapesTheRest) {
    struct Case {
        const char *name;
        const char *encoded;
    } cases[] = {
        {"0A1B2C3D-AAAA-BBBB-CCCC-0123456789AB-KEEP-ALIVE", "0A1B2C3D-AAAA-BBBB-CCCC-0123456789AB-KEEP-ALIVE"},
        {"Dovetane starter: start.ini access mutex", "Dovetane%20starter%3A%20start%2Eini%20access%20mutex"},
        {"../x/y", "%2E%2E%2Fx%2Fy"},
        {"a_b%", "a_b%25"},
        {"\xd0\x96", "%D0%96"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(EncodeObjectName(c.name), c.encoded) << c.name;
}

// Overlong names are cut: 300 'x' keep 180 characters, then '~', then 16 more, 197 in all. Since b
// differs only in its last character, which lies past the cut, the tail after '~' must depend on
// the whole name.
TEST(ObjectNames, LongNamesAreCutAndHashedDistinctly) {
    std::string a(300, 'x'), b(300, 'x');
    b.back() = 'y';
    std::string ea = EncodeObjectName(a), eb = EncodeObjectName(b);
    EXPECT_EQ(ea.size(), 197u);
    EXPECT_EQ(ea.substr(0, 181), std::string(180, 'x') + "~");
    EXPECT_NE(ea, eb);
    // A cut never leaves half an escape behind.
    std::string spaces(300, ' ');
    std::string es = EncodeObjectName(spaces);
    EXPECT_EQ(es.find('~') % 3, 0u);
}

TEST_F(NamedObjects, PathsFollowTheRule) {
    // A lock file is the encoded name plus ".lock" in the runtime folder. An event object is named
    // /zolm-<euid>-<name>.
    EXPECT_EQ(LockFilePath("a b"), runtime_ + "/a%20b.lock");
    EXPECT_EQ(EventObjectName("G-HIDE"), "/zolm-" + std::to_string(geteuid()) + "-G-HIDE");
}

// Removes the shared runtime folder of this user afterwards when the test made it.
class SharedRuntimeFolder {
public:
    // existed_ is read at construction, so a folder that was there before the test is left in
    // place afterwards.
    SharedRuntimeFolder() : path_("/tmp/zolm-" + std::to_string(geteuid())), existed_(fs::exists(path_)) {}
    ~SharedRuntimeFolder() {
        if (!existed_) fs::remove_all(path_);
    }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
    bool existed_;
};

// A runtime folder open to others (mode 0755) is passed over for /tmp/zolm-<euid>, and so is a
// relative XDG_RUNTIME_DIR. That fallback ends up with mode 0700.
TEST_F(NamedObjects, RuntimeFolderOpenToOthersIsNotUsed) {
    SharedRuntimeFolder shared;
    ASSERT_EQ(chmod(runtime_.c_str(), 0755), 0);
    EXPECT_EQ(RuntimeFolder(), shared.Path());
    setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    EXPECT_EQ(RuntimeFolder(), shared.Path());
    struct stat st {};
    ASSERT_EQ(lstat(RuntimeFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NamedObjects, RuntimeFolderOfAnotherUserIsNotUsed) {
    // Only root can give the folder to another owner. A folder owned by someone else must not be
    // returned.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    SharedRuntimeFolder shared;
    ASSERT_EQ(chown(runtime_.c_str(), 65534, 65534), 0);
    EXPECT_NE(RuntimeFolder(), runtime_);
}

// Squatting: another user made /tmp/zolm-<uid> first. The user's processes fall back to
// ~/.cache/zolm and still exclude one another there; a fallback folder that is not private is
// refused. Run for a user id nobody has (the test needs root to take it and to give folders away).
TEST(RuntimeFolderFallback, SquattedSharedFolderFallsBackToThePrivateCacheFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    uid_t user = 0;
    // Searches 61234 to 61999 for a uid that has no passwd entry and no shared folder yet, so the
    // test neither acts as a real user nor disturbs an existing folder. A result of 0 means none
    // was found.
    for (uid_t candidate = 61234; candidate < 62000; ++candidate) {
        if (getpwuid(candidate) == nullptr && !fs::exists("/tmp/zolm-" + std::to_string(candidate))) {
            user = candidate;
            break;
        }
    }
    ASSERT_NE(user, 0u);
    const std::string squatted = "/tmp/zolm-" + std::to_string(user);
    std::string tmpl = zolm::testing::TempPattern("zolm-home");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string home = tmpl;
    struct Cleanup {
        std::vector<std::string> paths;
        ~Cleanup() {
            for (const auto &path : paths) fs::remove_all(path);
        }
    } cleanup{{squatted, home}};
    // The shared folder is made first and handed to another owner, so that it is already squatted
    // when the child looks for it.
    ASSERT_EQ(mkdir(squatted.c_str(), 0700), 0);
    ASSERT_EQ(chown(squatted.c_str(), 65534, 65534), 0);  // the squatter's
    // home belongs to the test user, so the child can create .cache/zolm inside it.
    ASSERT_EQ(chown(home.c_str(), user, user), 0);

    struct Case {
        const char *name;
        std::function<void()> prepare;  // as root, before the user's process starts
        int expected;                    // 0: fallback used; 1: refused with EACCES
    } cases[] = {
        {"fresh home", [] {}, 0},
        {"cache folder open to others",
         [&] {
             ASSERT_EQ(mkdir((home + "/.cache").c_str(), 0777), 0);
             ASSERT_EQ(chmod((home + "/.cache").c_str(), 0777), 0);
             ASSERT_EQ(chown((home + "/.cache").c_str(), user, user), 0);
         },
         1},
        {"zolm folder of another user",
         [&] {
             ASSERT_EQ(mkdir((home + "/.cache").c_str(), 0700), 0);
             ASSERT_EQ(chown((home + "/.cache").c_str(), user, user), 0);
             ASSERT_EQ(mkdir((home + "/.cache/zolm").c_str(), 0700), 0);
             ASSERT_EQ(chown((home + "/.cache/zolm").c_str(), 65534, 65534), 0);
         },
         1},
    };
    // Each case starts without .cache. prepare runs as root in the parent, then the child drops to
    // the user and reports the outcome through its exit code.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home + "/.cache");
        c.prepare();
        pid_t pid = Child([&] {
            // Supplementary groups and the gid are changed before the uid, because once the uid is
            // no longer root the process cannot change its groups. Exit codes 10 to 15 show which
            // step failed.
            if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
                return 10;
            setenv("HOME", home.c_str(), 1);
            // With no XDG_RUNTIME_DIR and the shared folder squatted, the child must end up in
            // $HOME/.cache/zolm, owned by the user with mode 0700.
            unsetenv("XDG_RUNTIME_DIR");
            try {
                const std::string folder = RuntimeFolder();
                struct stat st {};
                if (folder != home + "/.cache/zolm" || lstat(folder.c_str(), &st) != 0) return 11;
                if (st.st_uid != user || (st.st_mode & 0777) != 0700) return 12;
                // A second try in the same process must fail while the first lock is held, and the
                // lock file must appear in the fallback folder.
                auto first = TryLockNamed("squat-test");
                auto second = TryLockNamed("squat-test");
                if (!first || second) return 13;
                if (!fs::exists(folder + "/squat-test.lock")) return 14;
                return 0;
            } catch (const std::system_error &e) {
                // A refused fallback shows up as std::system_error with EACCES. Any other error
                // code gives 15.
                return e.code().value() == EACCES ? 1 : 15;
            }
        });
        EXPECT_EQ(ExitCode(pid), c.expected);
    }
}

// The pipe makes the parent wait until the child holds the lock. SIGKILL then ends the child with
// no chance to unlock, so locking afterwards shows that the lock goes with the dying process.
TEST_F(NamedObjects, MutexExcludesOtherProcessesAndIsReleasedWhenTheHolderDies) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::string name = prefix_ + " mutex";
    pid_t holder = Child([&] {
        NamedMutex mutex(name);
        mutex.lock();
        char c = 1;
        if (write(ready[1], &c, 1) != 1) return 1;
        // pause keeps the child alive, holding the lock, until it is killed.
        pause();
        return 0;
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_FALSE(TryLockNamed(name).has_value()) << "the holder's lock must exclude us";

    kill(holder, SIGKILL);
    EXPECT_EQ(ExitCode(holder), 128 + SIGKILL);
    NamedMutex mutex(name);
    mutex.lock();  // would wait forever if the dead holder kept it
    mutex.unlock();
    close(ready[0]);
    close(ready[1]);
}

TEST_F(NamedObjects, MutexExcludesThreadsOfOneProcess) {
    NamedMutex mutex(prefix_);
    int counter = 0;
    std::vector<std::thread> threads;
    // Four threads each make 200 read-yield-write increments under the mutex. The yield widens the
    // gap between read and write, so any lapse in exclusion would lose increments and leave
    // counter below 800.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::lock_guard<NamedMutex> hold(mutex);
                int seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 800);
}

TEST_F(NamedObjects, MarkerLockIsTakenWithoutWaiting) {
    std::string name = prefix_ + " update in progress";
    {
        // TryLockNamed never waits. Inside this scope, a second try in the same process and a try
        // from a child both fail, and leaving the scope destroys first and frees the name.
        auto first = TryLockNamed(name);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(TryLockNamed(name).has_value());
        // The child exits with 1 if it wrongly gets the lock.
        pid_t other = Child([&] { return TryLockNamed(name).has_value() ? 1 : 0; });
        EXPECT_EQ(ExitCode(other), 0) << "another process must see the marker";
    }
    EXPECT_TRUE(TryLockNamed(name).has_value()) << "released with its holder";
}

TEST_F(NamedObjects, EventCreateOrOpenReportsExistenceAndResetsOnTest) {
    std::string name = prefix_ + "-KEEP-ALIVE";
    bool existed = true;
    // CreateOrOpen reports through existed whether the object was already there. Creating with
    // true leaves it signalled, and opening with false does not reset it.
    NamedEvent created = NamedEvent::CreateOrOpen(name, true, &existed);
    EXPECT_FALSE(existed);
    NamedEvent opened = NamedEvent::CreateOrOpen(name, false, &existed);
    EXPECT_TRUE(existed);
    EXPECT_TRUE(opened.Test()) << "created signalled; opening keeps the state";
    EXPECT_FALSE(created.Test()) << "a test consumes the signal for every handle";
    // Two Set calls do not add up: one Test consumes them both.
    created.Set();
    created.Set();
    EXPECT_TRUE(opened.Test());
    EXPECT_FALSE(opened.Test());
    // After Remove, Open finds nothing and the /dev/shm entry is gone. A second Remove on the
    // absent name does not fail.
    NamedEvent::Remove(name);
    EXPECT_FALSE(NamedEvent::Open(name).has_value());
    EXPECT_FALSE(fs::exists("/dev/shm" + EventObjectName(name)));
    NamedEvent::Remove(name);  // absent: no error
}

TEST_F(NamedObjects, EventIsSharedWithOtherProcesses) {
    std::string name = prefix_ + "-HIDE";
    bool existed = true;
    NamedEvent event = NamedEvent::CreateOrOpen(name, false, &existed);
    EXPECT_FALSE(existed);
    // The child opens the existing event by name and sets it, or exits with 2 if the open fails.
    // Once the child has exited, the parent's handle sees the signal.
    pid_t child = Child([&] {
        auto other = NamedEvent::Open(name);
        if (!other) return 2;
        other->Set();
        return 0;
    });
    EXPECT_EQ(ExitCode(child), 0);
    EXPECT_TRUE(event.Test());
    NamedEvent::Remove(name);
}

TEST_F(NamedObjects, EventOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the object away";
    std::string name = prefix_ + "-SHOW";
    { NamedEvent::CreateOrOpen(name, false); }
    ASSERT_EQ(chown(("/dev/shm" + EventObjectName(name)).c_str(), 65534, 65534), 0);
    EXPECT_THROW(NamedEvent::CreateOrOpen(name, false), std::system_error);
    EXPECT_THROW(NamedEvent::Open(name), std::system_error);
    NamedEvent::Remove(name);
}
