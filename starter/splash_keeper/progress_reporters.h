// The two ways the starter shows an update's progress (UpdateProgress): through the splash's progress
// block, which the splash draws as a bar and whose cancel request it sets, and on standard error when
// there is no display.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "platform/progress_block.h"
#include "starter/update/update_progress.h"

namespace zolm::starter {

using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// Publishes to the block "<prefix>-PROGRESS", made before its name became visible to anyone (the
// splash keeper makes it before the splash starts, see SplashKeeper::TakeProgressBlock) and removed
// when the update is finished (or this object goes). Publishes at most once per interval, except a
// change of phase and the last step of a phase, which always go out. Without a block (it could not
// be made: no shared memory, the name taken), nothing is shown and nothing cancels.
class SplashProgress : public UpdateProgress {
public:
    SplashProgress(std::string prefix, std::optional<platform::ProgressBlock> block,
                   std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                   ProgressClock clock = std::chrono::steady_clock::now);
    ~SplashProgress() override;

    void Downloading(uint64_t received, uint64_t total) override;
    void Installing(uint64_t done, uint64_t total) override;
    void Finished() override;
    bool CancelRequested() override;

private:
    void Publish(const platform::ProgressSnapshot &s, bool force);

    std::string prefix_;
    std::chrono::milliseconds interval_;
    ProgressClock clock_;
    std::optional<platform::ProgressBlock> block_;
    bool cancelled_ = false;
    platform::ProgressSnapshot last_;
    std::chrono::steady_clock::time_point lastPublished_{};
};

// Progress as text on a stream (standard error). On a terminal, one line rewritten in place (a
// carriage return, the line, blanks over what is left of a longer one) at most once per interval, a
// new line for each phase. Elsewhere (a log, a pipe), a plain line when a phase starts, when it
// reaches each quarter, and at the end: a handful of lines whatever the size.
class StreamProgress : public UpdateProgress {
public:
    StreamProgress(std::ostream &out, bool terminal,
                   std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                   ProgressClock clock = std::chrono::steady_clock::now);

    void Downloading(uint64_t received, uint64_t total) override;
    void Installing(uint64_t done, uint64_t total) override;
    void Finished() override;
    bool CancelRequested() override { return false; }

private:
    void Report(const platform::ProgressSnapshot &s);
    void Write(const std::string &line);

    std::ostream &out_;
    bool terminal_;
    std::chrono::milliseconds interval_;
    ProgressClock clock_;
    platform::ProgressSnapshot last_;
    std::string written_;    // the last line put out for the current phase ("" when none yet)
    size_t shownWidth_ = 0;  // characters of the line on the terminal now
    int quarter_ = -1;
    std::chrono::steady_clock::time_point lastWritten_{};
};

// Standard error as the starter has it: rewritten in place when it is a terminal.
StreamProgress &StandardErrorProgress();

}  // namespace zolm::starter
