// What an update reports while it downloads and installs, and how the user stops it. The update
// check calls it from the thread that runs the update; the implementations (the splash's progress
// block, standard error) decide how often to show anything.
#pragma once

#include <cstdint>

namespace zolm::starter {

inline constexpr uint64_t kUnknownTotal = UINT64_MAX;

class UpdateProgress {
public:
    virtual ~UpdateProgress() = default;
    // The answer's bytes received so far, and its whole length (kUnknownTotal when the server
    // declared none).
    virtual void Downloading(uint64_t received, uint64_t total) = 0;
    // The new version's files done so far, and all of them.
    virtual void Installing(uint64_t done, uint64_t total) = 0;
    // The update is over, whatever its end (installed, failed, cancelled): the display goes.
    virtual void Finished() = 0;
    // Whether the user asked to stop the update. Asked as bytes arrive and between files; once true
    // the update stops, removes its working folder and the installed version starts.
    virtual bool CancelRequested() = 0;
};

// Shows nothing and never cancels: the update check's default.
class NoUpdateProgress : public UpdateProgress {
public:
    void Downloading(uint64_t, uint64_t) override {}
    void Installing(uint64_t, uint64_t) override {}
    void Finished() override {}
    bool CancelRequested() override { return false; }
};

}  // namespace zolm::starter
