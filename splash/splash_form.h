// TForm1 of splashU: the one borderless, always-on-top window of the splash program, steered only by
// the three named events "<prefix>-HIDE", "<prefix>-SHOW" and "<prefix>-KEEP-ALIVE". While the
// progress block "<prefix>-PROGRESS" shows an update downloading or installing, the window draws a
// bar with its line, and Escape or closing asks whether to stop the update instead of closing.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QDialog>
#include <QPainter>
#include <QWidget>
#include <optional>
#include <string>

#include "platform/named_objects.h"
#include "platform/progress_block.h"

class TForm1 : public QWidget {
    Q_OBJECT
public:
    // prefix: argument 1 (the starter's SplashGuid); picturePath: argument 2, may be empty.
    // debug: report every show/hide and the ending on stderr (ZOLM_SPLASH_DEBUG, for tests).
    TForm1(const std::string &prefix, const QString &picturePath, bool debug);
    // Removes the three event names and the progress block's: nothing of the splash outlives it.
    ~TForm1() override;

    // Ends the program with exit code 0 (Escape, missing keep-alive, a termination request).
    void CloseSplash(const char *why);
    // Reads the progress block now (the 200 ms check; the screenshot tool calls it directly).
    void RefreshProgress();
    const zolm::platform::ProgressSnapshot &Progress() const { return progress_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void KeepAliveTimer();
    void HideShowTimer();
    void OpenEvents();
    // Escape or closing while an update runs: the question, or the open one brought to the front.
    void AskCancel();
    void WithdrawQuestion(const char *why);
    void DrawProgress(QPainter &painter);

    std::string prefix_;
    bool debug_;
    QPixmap picture_;
    QTimer keepAlive_;
    QTimer hideShow_;
    std::optional<zolm::platform::NamedEvent> hideEvent_;
    std::optional<zolm::platform::NamedEvent> showEvent_;
    std::optional<zolm::platform::NamedEvent> keepAliveEvent_;  // absent: nobody keeps the splash alive
    bool closing_ = false;
    QTimer progressTimer_;
    std::optional<zolm::platform::ProgressBlock> progressBlock_;
    zolm::platform::ProgressSnapshot progress_;
    int busyStep_ = 0;  // position of the moving piece of a bar whose whole is unknown
    QPointer<QDialog> question_;
};

// SIGTERM and SIGINT set a flag that the 250 ms check reads: the splash then closes cleanly and
// removes its events.
void InstallTerminationHandlers();
bool SplashTerminationRequested();
