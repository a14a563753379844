// The splash's progress block writer and the standard error reporter.
#include "starter/splash_keeper/progress_reporters.h"

#include <unistd.h>

#include <iostream>

#include "splash/progress_text.h"

namespace zolm::starter {

using platform::ProgressPhase;
using platform::ProgressSnapshot;

namespace {

ProgressSnapshot DownloadStep(uint64_t received, uint64_t total) {
    ProgressSnapshot s;
    s.phase = ProgressPhase::Downloading;
    s.received = received;
    s.total = total;
    return s;
}

// The last step of a phase: all bytes (of a known length) or all files.
bool Complete(const ProgressSnapshot &s) { return splash::ProgressPermille(s) == 1000; }

// Characters of a UTF-8 line as a terminal shows them (every text here is one column a character).
size_t Width(const std::string &line) {
    size_t n = 0;
    for (unsigned char c : line) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

// ---- SplashProgress

SplashProgress::SplashProgress(std::string prefix, std::optional<platform::ProgressBlock> block,
                               std::chrono::milliseconds interval, ProgressClock clock)
    : prefix_(std::move(prefix)), interval_(interval), clock_(std::move(clock)), block_(std::move(block)) {}

SplashProgress::~SplashProgress() {
    if (block_) platform::ProgressBlock::Remove(prefix_);
}

void SplashProgress::Publish(const ProgressSnapshot &s, bool force) {
    if (!block_) return;  // no bar, no cancel: the update itself goes on
    const auto now = clock_();
    const bool phaseChanged = s.phase != last_.phase;
    last_ = s;
    if (!force && !phaseChanged && !Complete(s) && now - lastPublished_ < interval_) return;
    block_->Publish(s.phase, s.received, s.total, s.filesDone, s.filesTotal);
    lastPublished_ = now;
}

void SplashProgress::Downloading(uint64_t received, uint64_t total) { Publish(DownloadStep(received, total), false); }

void SplashProgress::Installing(uint64_t done, uint64_t total) {
    // The download's figures stay in the block: a reader may show both.
    ProgressSnapshot s = last_;
    s.phase = ProgressPhase::Installing;
    s.filesDone = done;
    s.filesTotal = total;
    Publish(s, false);
}

void SplashProgress::Finished() {
    if (!block_) return;
    cancelled_ = cancelled_ || block_->CancelRequested();
    ProgressSnapshot s = last_;
    s.phase = ProgressPhase::Finished;
    Publish(s, true);
    // Readers keep their mapping and see the end; the name goes now, so nothing is left in /dev/shm.
    platform::ProgressBlock::Remove(prefix_);
    block_.reset();
}

bool SplashProgress::CancelRequested() {
    if (!cancelled_ && block_) cancelled_ = block_->CancelRequested();
    return cancelled_;
}

// ---- StreamProgress

StreamProgress::StreamProgress(std::ostream &out, bool terminal, std::chrono::milliseconds interval,
                               ProgressClock clock)
    : out_(out), terminal_(terminal), interval_(interval), clock_(std::move(clock)) {}

void StreamProgress::Write(const std::string &line) {
    if (terminal_) {
        const size_t width = Width(line);
        out_ << '\r' << line;
        if (shownWidth_ > width) out_ << std::string(shownWidth_ - width, ' ') << '\r' << line;
        shownWidth_ = width;
    } else {
        out_ << line << '\n';
    }
    out_.flush();
    written_ = line;
    lastWritten_ = clock_();
}

void StreamProgress::Report(const ProgressSnapshot &s) {
    const std::string line = splash::ProgressLine(s);
    const bool phaseChanged = s.phase != last_.phase;
    last_ = s;
    if (line.empty()) return;
    if (phaseChanged) {
        // The finished phase's last figures stay on their own line.
        if (terminal_ && shownWidth_ > 0) out_ << '\n';
        shownWidth_ = 0;
        written_.clear();
        quarter_ = -1;
    }
    const int permille = splash::ProgressPermille(s);
    if (terminal_) {
        if (line == written_) return;
        if (!written_.empty() && permille != 1000 && clock_() - lastWritten_ < interval_) return;
        Write(line);
        return;
    }
    // A plain line at the start of a phase and at each quarter reached.
    const int quarter = permille < 0 ? 0 : permille / 250;
    if (!written_.empty() && quarter <= quarter_) return;
    quarter_ = quarter;
    Write(line);
}

void StreamProgress::Downloading(uint64_t received, uint64_t total) { Report(DownloadStep(received, total)); }

void StreamProgress::Installing(uint64_t done, uint64_t total) {
    ProgressSnapshot s;
    s.phase = ProgressPhase::Installing;
    s.filesDone = done;
    s.filesTotal = total;
    Report(s);
}

void StreamProgress::Finished() {
    // The last figures, when the interval or the quarters held them back.
    const std::string line = splash::ProgressLine(last_);
    if (!line.empty() && line != written_) Write(line);
    if (terminal_ && shownWidth_ > 0) out_ << '\n';
    out_.flush();
    shownWidth_ = 0;
    written_.clear();
    quarter_ = -1;
    last_ = ProgressSnapshot{};
}

StreamProgress &StandardErrorProgress() {
    static StreamProgress progress(std::cerr, ::isatty(STDERR_FILENO) == 1);
    return progress;
}

}  // namespace zolm::starter
