// The streamed patch answer: entry data to private files, and the installation on a thread of its
// own, so that download and installation overlap.
#include "starter/update/patch_stream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "starter/net/base64.h"
#include "starter/support/error_text.h"
#include "starter/support/file_ops.h"
#include "starter/support/starter_error.h"
#include "starter/support/temp_file.h"
#include "starter/support/text_format.h"

namespace zolm::starter {
namespace {

using platform::UniqueFd;

std::string Call(const char *name, const std::string &path) { return std::string(name) + "(\"" + path + "\")"; }

// The installation's thread: VersionBuild made and fed there, finished by the caller.
class ThreadedInstall : public PatchInstall {
public:
    ThreadedInstall(const std::string &current, const std::string &next, bool full, const PatchTool &tool)
        : current_(current), next_(next), full_(full), tool_(tool) {
        worker_ = std::thread([this] { Run(); });
    }

    ~ThreadedInstall() override {
        {
            std::lock_guard hold(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        known_.notify_all();
        if (worker_.joinable()) worker_.join();
        queue_.clear();
        build_.reset();  // an unfinished build deletes its working folder
    }

    void Add(std::shared_ptr<const AnswerEntry> entry) override {
        {
            std::lock_guard hold(mutex_);
            if (failure_) std::rethrow_exception(failure_);
            queue_.push_back(std::move(entry));
            ++received_;
        }
        changed_.notify_all();
    }

    void Check() override {
        std::lock_guard hold(mutex_);
        if (failure_) std::rethrow_exception(failure_);
    }

    std::optional<uint64_t> DataAllowance(const std::string &name, bool wait) override {
        std::unique_lock lock(mutex_);
        if (wait) known_.wait(lock, [&] { return failure_ || done_ || notBuilding_ || manifest_; });
        if (failure_) std::rethrow_exception(failure_);
        if (notBuilding_) return 0;
        if (!manifest_) return std::nullopt;
        const platform::codesign::ManifestEntry *listed = manifest_->Find(name);
        return listed == nullptr ? 0 : EntryDataLimit(listed->size);
    }

    void Finish(const std::function<void(uint64_t, uint64_t)> &waiting) override {
        std::unique_lock lock(mutex_);
        ended_ = true;
        changed_.notify_all();
        while (!changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return done_; })) {
            uint64_t applied = applied_, received = received_;
            lock.unlock();
            if (waiting) waiting(applied, received);
            lock.lock();
        }
        lock.unlock();
        worker_.join();
        if (failure_) std::rethrow_exception(failure_);
        if (waiting) waiting(applied_, received_);
        build_->Finish();
        build_.reset();
    }

private:
    void Run() {
        try {
            build_ = std::make_unique<VersionBuild>(current_, next_, full_, tool_);
            {
                std::lock_guard hold(mutex_);
                notBuilding_ = !build_->Building();
            }
            known_.notify_all();
            build_->OnApplied([this](size_t applied) {
                std::lock_guard hold(mutex_);
                applied_ = std::max<uint64_t>(applied_, applied);
            });
            build_->OnManifest([this](const platform::codesign::Manifest &manifest) {
                {
                    std::lock_guard hold(mutex_);
                    manifest_ = std::make_shared<const platform::codesign::Manifest>(manifest);
                }
                known_.notify_all();
            });
            bool stopped = false;
            for (;;) {
                std::shared_ptr<const AnswerEntry> entry;
                {
                    std::unique_lock lock(mutex_);
                    // Entries fail on other threads: their failure ends the download at once.
                    while (!changed_.wait_for(lock, std::chrono::milliseconds(100),
                                              [&] { return stop_ || ended_ || !queue_.empty(); })) {
                        lock.unlock();
                        build_->Check();
                        lock.lock();
                    }
                    if (stop_) {
                        stopped = true;
                        break;
                    }
                    if (queue_.empty()) break;  // ended, all applied
                    entry = std::move(queue_.front());
                    queue_.pop_front();
                }
                if (build_->Building()) {
                    build_->Add(std::move(entry));  // its data file goes once it is applied
                } else {
                    entry.reset();
                    std::lock_guard hold(mutex_);
                    ++applied_;
                }
            }
            if (!stopped) build_->WaitApplied();
        } catch (...) {
            std::lock_guard hold(mutex_);
            failure_ = std::current_exception();
        }
        {
            std::lock_guard hold(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        known_.notify_all();
    }

    const std::string current_, next_;
    const bool full_;
    const PatchTool tool_;
    std::unique_ptr<VersionBuild> build_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable known_;  // the manifest's verdict
    std::shared_ptr<const platform::codesign::Manifest> manifest_;
    bool notBuilding_ = false;
    std::deque<std::shared_ptr<const AnswerEntry>> queue_;
    uint64_t received_ = 0, applied_ = 0;
    bool ended_ = false, stop_ = false, done_ = false;
    std::exception_ptr failure_;
    std::thread worker_;  // last: started once everything it uses exists
};

}  // namespace

uint64_t EntryDataLimit(uint64_t listedSize) {
    if (listedSize > (UINT64_MAX - kEntryDataConstant) / kEntryDataFactor) return UINT64_MAX;
    return listedSize * kEntryDataFactor + kEntryDataConstant;
}

std::unique_ptr<PatchInstall> StartPatchInstall(const std::string &current, const std::string &next, bool full,
                                                const PatchTool &tool) {
    return std::make_unique<ThreadedInstall>(current, next, full, tool);
}

// The private folder of the entries' data: mode 0700 in the temporary folder, files of mode 0600
// reached from its descriptor, locked while in use; removed with everything in it when the last
// entry is gone. Folders a killed starter left (nobody holds them) go at the next start.
constexpr std::string_view kDataFolderPrefix = "zolm-patch-";

void RemoveLeftPatchData() noexcept { RemoveUnlockedTempFolders(kDataFolderPrefix); }

class PatchStreamReader::DataFolder {
public:
    // announced: the size the server announced, which must fit into the temporary folder's free
    // space, as a new version must fit beside the installed ones.
    explicit DataFolder(uint64_t announced)
        : DataFolder((RemoveLeftPatchData(), CreateLockedTempFolder(kDataFolderPrefix))) {
        struct statvfs disk {};
        if (::fstatvfs(fd_.Get(), &disk) != 0) {
            int error = errno;
            DeleteTree(path_);
            RaiseLastError(Call("GetDiskFreeSpaceEx", path_), error);
        }
        const uint64_t free = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
        if (announced > free) {
            DeleteTree(path_);
            const std::string folder = path_.substr(0, path_.rfind('/'));
            throw StarterError(
                FillFormat(stream_texts::kNoTempSpace, {folder, std::to_string(announced), std::to_string(free)}));
        }
    }
    ~DataFolder() { DeleteTree(path_); }
    DataFolder(const DataFolder &) = delete;
    DataFolder &operator=(const DataFolder &) = delete;

    UniqueFd Open(const std::string &name, bool create) const {
        UniqueFd fd(::openat(
            fd_.Get(), name.c_str(),
            create ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC : O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid()) RaiseLastError(Call("CreateFile", path_ + "/" + name), errno);
        return fd;
    }
    void Remove(const std::string &name) const noexcept { ::unlinkat(fd_.Get(), name.c_str(), 0); }
    std::string PathOf(const std::string &name) const { return path_ + "/" + name; }

    // The data of the entries read whole and not yet applied: counted from the moment an entry is
    // done until its file goes.
    void Stored(uint64_t size) {
        std::lock_guard hold(mutex_);
        stored_ += size;
    }
    void Released(uint64_t size) {
        {
            std::lock_guard hold(mutex_);
            stored_ -= size;
        }
        released_.notify_all();
    }
    // Waits until at most limit bytes are stored; meanwhile check is called every tenth of a second,
    // and what it throws ends the wait.
    void WaitUntilAtMost(uint64_t limit, const std::function<void()> &check) {
        std::unique_lock lock(mutex_);
        while (stored_ > limit) {
            lock.unlock();
            check();
            lock.lock();
            released_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stored_ <= limit; });
        }
    }

private:
    explicit DataFolder(LockedFolder folder) : path_(std::move(folder.path)), fd_(std::move(folder.lock)) {}

    std::string path_;
    UniqueFd fd_;  // holds the lock
    std::mutex mutex_;
    std::condition_variable released_;
    uint64_t stored_ = 0;
};

namespace {

// An entry whose data waits in a file of the data folder; the file goes with the entry.
template <typename Folder>
class StreamedEntry : public AnswerEntry {
public:
    StreamedEntry(std::string mode, std::vector<std::pair<std::string, std::string>> attributes,
                  std::shared_ptr<Folder> folder, std::string file, uint64_t size, bool valid)
        : mode_(std::move(mode)),
          attributes_(std::move(attributes)),
          folder_(std::move(folder)),
          file_(std::move(file)),
          size_(file_.empty() ? 0 : size),
          valid_(valid) {
        if (!file_.empty()) folder_->Stored(size_);
    }
    ~StreamedEntry() override {
        if (file_.empty()) return;
        folder_->Remove(file_);
        folder_->Released(size_);
    }

    std::string Mode() const override { return mode_; }
    std::optional<std::string> Attribute(const char *name) const override {
        for (const auto &[key, value] : attributes_)
            if (key == name) return value;
        return std::nullopt;
    }
    UniqueFd PatchData() const override {
        if (!valid_) throw StarterError(kInvalidPatch);
        if (!file_.empty()) return folder_->Open(file_, false);
        UniqueFd empty(::memfd_create("zolm-patch", MFD_CLOEXEC));
        if (!empty.Valid()) RaiseLastError("CreateFile(\"memfd:zolm-patch\")", errno);
        return empty;
    }

private:
    std::string mode_;
    std::vector<std::pair<std::string, std::string>> attributes_;
    std::shared_ptr<Folder> folder_;
    std::string file_;
    uint64_t size_;
    bool valid_;
};

}  // namespace

// The entry being read: its text decoded as it comes and written through a buffer into its file.
class PatchStreamReader::EntryWriter {
public:
    // limit: the most data the entry may store; preManifest: when given, the data stored before
    // the manifest was verified, this entry's included, held to kPreManifestData.
    EntryWriter(std::string mode, std::vector<std::pair<std::string, std::string>> attributes,
                std::shared_ptr<DataFolder> folder, std::string file, bool keep, uint64_t limit, uint64_t listedSize,
                std::shared_ptr<uint64_t> preManifest)
        : mode_(std::move(mode)),
          attributes_(std::move(attributes)),
          folder_(std::move(folder)),
          file_(std::move(file)),
          keep_(keep),
          limit_(limit),
          listedSize_(listedSize),
          preManifest_(std::move(preManifest)),
          decoder_([this](const uint8_t *data, size_t size) { Write(data, size); }) {}
    ~EntryWriter() {
        if (fd_.Valid()) folder_->Remove(file_);
    }

    void Feed(std::string_view text) {
        if (keep_) decoder_.Feed(text);
    }

    std::shared_ptr<const AnswerEntry> Done() {
        bool valid = keep_ && decoder_.Finish();
        Flush();
        buffer_.Wipe();
        std::string file;
        if (fd_.Valid()) {
            fd_ = UniqueFd();
            file = std::move(file_);
        }
        return std::make_shared<StreamedEntry<DataFolder>>(std::move(mode_), std::move(attributes_), folder_,
                                                           std::move(file), stored_, valid);
    }

private:
    static constexpr size_t kBuffer = size_t{256} << 10;

    void Write(const uint8_t *data, size_t size) {
        stored_ += size;
        if (preManifest_) {
            *preManifest_ += size;
            if (*preManifest_ > kPreManifestData)
                throw StarterError(FillFormat(stream_texts::kPreManifestCap, {std::to_string(kPreManifestData >> 20)}));
        } else if (stored_ > limit_) {
            for (const auto &[key, value] : attributes_)
                if (key == "name")
                    throw StarterError(FillFormat(stream_texts::kEntryTooLarge,
                                                  {value, std::to_string(limit_), std::to_string(listedSize_)}));
            throw StarterError(kInvalidPatch);
        }
        while (size > 0) {
            if (buffer_.size() == 0) buffer_ = SecureBytes(kBuffer);
            size_t take = std::min(size, kBuffer - used_);
            std::memcpy(buffer_.data() + used_, data, take);
            used_ += take;
            data += take;
            size -= take;
            if (used_ == kBuffer) Flush();
        }
    }

    void Flush() {
        if (used_ == 0) return;
        if (!fd_.Valid()) fd_ = folder_->Open(file_, true);
        for (size_t done = 0; done < used_;) {
            ssize_t wrote = ::write(fd_.Get(), buffer_.data() + done, used_ - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) RaiseLastError(Call("WriteFile", folder_->PathOf(file_)), wrote < 0 ? errno : EIO);
            done += static_cast<size_t>(wrote);
        }
        used_ = 0;  // reused; wiped when the entry is done
    }

    std::string mode_;
    std::vector<std::pair<std::string, std::string>> attributes_;
    std::shared_ptr<DataFolder> folder_;
    std::string file_;
    bool keep_;
    uint64_t limit_;
    uint64_t listedSize_;
    std::shared_ptr<uint64_t> preManifest_;
    uint64_t stored_ = 0;
    UniqueFd fd_;
    SecureBytes buffer_;
    size_t used_ = 0;
    Base64Decoder decoder_;
};

PatchStreamReader::PatchStreamReader(std::string current, Begin begin)
    : current_(std::move(current)), begin_(std::move(begin)) {}

PatchStreamReader::~PatchStreamReader() {
    writer_.reset();
    early_.clear();
    install_.reset();
}

void PatchStreamReader::StartElement(size_t depth, std::string_view localName, bool inNamespace,
                                     const Attributes &attributes) {
    if (depth == 2) {
        inPatch_ = !inNamespace && localName == "patch";
        if (!inPatch_ || version_) return;
        for (const auto &[key, value] : attributes) {
            if (key != "version") continue;
            version_ = std::string(value);
            if (VersionIsNewer(*version_, current_)) {
                install_ = begin_(*version_);
                std::vector<std::shared_ptr<const AnswerEntry>> early = std::move(early_);
                for (std::shared_ptr<const AnswerEntry> &entry : early) install_->Add(std::move(entry));
            }
            early_.clear();
            break;
        }
        return;
    }
    if (depth != 3 || !inPatch_) return;
    // Data is kept while it may still be needed: before the version is known, or for an installation.
    bool keep = !version_ || install_ != nullptr;
    std::vector<std::pair<std::string, std::string>> copied;
    std::string name;
    for (const auto &[key, value] : attributes) {
        copied.emplace_back(key, value);
        if (key == "name") name = value;
    }
    // Before the manifest's verdict every entry counts against one fixed amount; after it, each
    // entry against what its listed size can need.
    std::optional<uint64_t> allowance;
    if (install_) allowance = install_->DataAllowance(name, manifestDelivered_);
    if (allowance && *allowance == 0) keep = false;  // not needed: the installation refuses or ignores it
    uint64_t listed = 0;
    if (allowance && *allowance != 0)
        listed = *allowance >= kEntryDataConstant ? (*allowance - kEntryDataConstant) / kEntryDataFactor : 0;
    if (keep && !folder_) folder_ = std::make_shared<DataFolder>(announced_);
    writer_ =
        std::make_unique<EntryWriter>(std::string(localName), std::move(copied), folder_, std::to_string(entries_),
                                      keep, allowance.value_or(0), listed, allowance ? nullptr : preManifest_);
}

void PatchStreamReader::Text(size_t depth, std::string_view text) {
    if (depth >= 3 && writer_) writer_->Feed(text);
    // A failed installation ends the reading (and with it the transfer) without waiting for the
    // next entry; asked about once a megabyte.
    checked_ += text.size();
    if (checked_ >= (size_t{1} << 20) && install_) {
        checked_ = 0;
        install_->Check();
    }
}

void PatchStreamReader::EndElement(size_t depth) {
    if (depth == 3 && writer_) {
        std::shared_ptr<const AnswerEntry> entry = writer_->Done();
        writer_.reset();
        ++entries_;
        Deliver(std::move(entry));
    } else if (depth == 2) {
        inPatch_ = false;
    }
}

void PatchStreamReader::Deliver(std::shared_ptr<const AnswerEntry> entry) {
    if (entry->Attribute("name") == platform::codesign::kManifestName) manifestDelivered_ = true;
    if (!version_) {
        early_.push_back(std::move(entry));
    } else if (install_) {
        install_->Add(std::move(entry));
        // The download waits for the installation rather than store ahead of it without end. Not
        // before the manifest: nothing is applied until it has come.
        if (manifestDelivered_ && folder_)
            folder_->WaitUntilAtMost(kUnappliedData, [&] {
                install_->Check();
                if (waiting_) waiting_();
            });
    }
}

}  // namespace zolm::starter
