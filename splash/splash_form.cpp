// The splash window: picture, placement, the 5000 ms keep-alive check and the 250 ms hide/show check.
#include "splash/splash_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>

#include "splash/cancel_question.h"
#include "splash/progress_text.h"

namespace {

volatile std::sig_atomic_t terminationRequested = 0;

void RequestTermination(int) { terminationRequested = 1; }

constexpr int kKeepAliveIntervalMs = 5000;
constexpr int kHideShowIntervalMs = 250;
constexpr int kProgressIntervalMs = 200;
// The progress strip along the bottom of the picture: a dark veil that keeps the line readable on
// any picture, the line, and the bar in the gold of the built-in picture's key.
constexpr int kStripHeight = 64;
constexpr int kMargin = 42;
constexpr int kBarHeight = 8;
const QColor kVeil(10, 28, 48, 210);
const QColor kLineColour(226, 233, 241);
const QColor kTrack(255, 255, 255, 56);
const QColor kBar(0xe8, 0xc2, 0x68);
const char kBuiltInPicture[] = ":/splash.jpg";

std::string EventName(const std::string &prefix, const char *suffix) { return prefix + suffix; }

// The picture of argument 2 when it names a readable picture file; otherwise the built-in one.
QPixmap LoadPicture(const QString &path) {
    if (!path.isEmpty() && QFileInfo(path).isFile()) {
        QImageReader reader(path);
        reader.setDecideFormatFromContent(true);
        QImage image = reader.read();
        if (!image.isNull()) return QPixmap::fromImage(image);
    }
    return QPixmap(kBuiltInPicture);
}

}  // namespace

void InstallTerminationHandlers() {
    struct sigaction action {};
    action.sa_handler = RequestTermination;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool SplashTerminationRequested() { return terminationRequested != 0; }

TForm1::TForm1(const std::string &prefix, const QString &picturePath, bool debug)
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      prefix_(prefix),
      debug_(debug) {
    picture_ = LoadPicture(picturePath);
    // Client size = picture size, in device-independent pixels.
    setFixedSize(picture_.deviceIndependentSize().toSize());
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
    setFocusPolicy(Qt::StrongFocus);

    OpenEvents();

    keepAlive_.setInterval(kKeepAliveIntervalMs);
    connect(&keepAlive_, &QTimer::timeout, this, &TForm1::KeepAliveTimer);
    keepAlive_.start();
    hideShow_.setInterval(kHideShowIntervalMs);
    connect(&hideShow_, &QTimer::timeout, this, &TForm1::HideShowTimer);
    hideShow_.start();
    progressTimer_.setInterval(kProgressIntervalMs);
    connect(&progressTimer_, &QTimer::timeout, this, &TForm1::RefreshProgress);
    progressTimer_.start();
    RefreshProgress();
}

TForm1::~TForm1() {
    for (const char *suffix : {"-HIDE", "-SHOW", "-KEEP-ALIVE"}) {
        try {
            zolm::platform::NamedEvent::Remove(EventName(prefix_, suffix));
        } catch (const std::exception &) {
            // Nothing to remove when the name cannot even be formed; the splash is ending anyway.
        }
    }
    zolm::platform::ProgressBlock::Remove(prefix_);
}

// The keep-alive event counts only when someone created it before us; one we create ourselves
// means no starter is there, so the first check ends the splash.
void TForm1::OpenEvents() {
    using zolm::platform::NamedEvent;
    try {
        hideEvent_ = NamedEvent::CreateOrOpen(EventName(prefix_, "-HIDE"), false);
        showEvent_ = NamedEvent::CreateOrOpen(EventName(prefix_, "-SHOW"), false);
        bool existed = false;
        auto keepAlive = NamedEvent::CreateOrOpen(EventName(prefix_, "-KEEP-ALIVE"), false, &existed);
        if (existed) keepAliveEvent_ = std::move(keepAlive);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "splash: %s\n", e.what());
    }
}

void TForm1::KeepAliveTimer() {
    if (!keepAliveEvent_ || !keepAliveEvent_->Test()) CloseSplash("keep-alive missing");
}

// A hide and a show within one interval end with the window shown.
void TForm1::HideShowTimer() {
    if (SplashTerminationRequested()) {
        CloseSplash("terminated");
        return;
    }
    if (hideEvent_ && hideEvent_->Test()) hide();
    if (showEvent_ && showEvent_->Test()) {
        show();
        raise();
        activateWindow();
    }
}

void TForm1::CloseSplash(const char *why) {
    if (closing_) return;
    closing_ = true;
    keepAlive_.stop();
    hideShow_.stop();
    progressTimer_.stop();
    WithdrawQuestion(why);
    if (debug_) std::fprintf(stderr, "splash: closed (%s)\n", why);
    close();
    QCoreApplication::exit(0);
}

void TForm1::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, picture_);
    if (progress_.Active()) DrawProgress(painter);
}

void TForm1::DrawProgress(QPainter &painter) {
    const QRect strip(0, height() - kStripHeight, width(), kStripHeight);
    painter.fillRect(strip, kVeil);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(14);
    painter.setFont(font);
    painter.setPen(kLineColour);
    const std::string line =
        progress_.cancelRequested ? std::string(zolm::splash::kCancellingLine) : zolm::splash::ProgressLine(progress_);
    const QRect text(kMargin, strip.top() + 10, width() - 2 * kMargin, 22);
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(line));

    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track(kMargin, strip.bottom() - 18 - kBarHeight, width() - 2 * kMargin, kBarHeight);
    painter.setBrush(kTrack);
    painter.drawRoundedRect(track, kBarHeight / 2.0, kBarHeight / 2.0);
    painter.setBrush(kBar);
    const int permille = zolm::splash::ProgressPermille(progress_);
    if (permille >= 0) {
        if (permille > 0) {
            const qreal filled = std::max<qreal>(kBarHeight, track.width() * permille / 1000.0);
            painter.drawRoundedRect(QRectF(track.left(), track.top(), filled, kBarHeight), kBarHeight / 2.0,
                                    kBarHeight / 2.0);
        }
    } else {
        // The whole is unknown: a piece of a fifth of the track travels along it.
        const qreal piece = track.width() / 5;
        const qreal travel = track.width() - piece;
        const int steps = 20;
        const int at = busyStep_ % (2 * steps);
        const qreal x = track.left() + travel * (at < steps ? at : 2 * steps - at) / steps;
        painter.drawRoundedRect(QRectF(x, track.top(), piece, kBarHeight), kBarHeight / 2.0, kBarHeight / 2.0);
    }
}

void TForm1::RefreshProgress() {
    using zolm::platform::ProgressBlock;
    using zolm::platform::ProgressSnapshot;
    // A block that is gone or done may be followed by another (the application's): look again.
    if (!progressBlock_ || !progress_.Active()) {
        if (std::optional<ProgressBlock> block = ProgressBlock::Open(prefix_)) progressBlock_ = std::move(block);
    }
    ProgressSnapshot now;
    if (progressBlock_) now = progressBlock_->Read().value_or(progress_);
    const bool changed = !(now == progress_);
    if (changed && debug_) {
        const std::string line = now.cancelRequested && now.Active() ? std::string(zolm::splash::kCancellingLine)
                                                                     : zolm::splash::ProgressLine(now);
        std::fprintf(stderr, "splash: progress %s\n", line.empty() ? "none" : line.c_str());
    }
    progress_ = now;
    if (!progress_.Active()) WithdrawQuestion("update over");
    // Repainted when something changed, and every time while the piece of an unknown whole travels.
    const bool travelling = progress_.Active() && zolm::splash::ProgressPermille(progress_) < 0;
    if (travelling) ++busyStep_;
    if (changed || travelling) update();
}

void TForm1::AskCancel() {
    if (question_) {
        question_->raise();
        question_->activateWindow();
        return;
    }
    auto *question = new zolm::splash::TCancelQuestionForm(this);
    question->setAttribute(Qt::WA_DeleteOnClose);
    question_ = question;
    connect(question, &QDialog::finished, this, [this, question](int result) {
        if (question != question_) return;  // withdrawn: its answer counts for nothing
        question_ = nullptr;
        if (result == QDialog::Accepted && progressBlock_ && progress_.Active()) {
            progressBlock_->RequestCancel();
            if (debug_) std::fputs("splash: cancel requested\n", stderr);
            RefreshProgress();
        } else if (debug_) {
            std::fputs("splash: cancel declined\n", stderr);
        }
    });
    question->setWindowModality(Qt::WindowModal);
    question->show();
    question->raise();
    question->activateWindow();
    if (debug_) std::fputs("splash: cancel question\n", stderr);
}

void TForm1::WithdrawQuestion(const char *why) {
    if (!question_) return;
    QPointer<QDialog> question = question_;
    question_ = nullptr;
    question->reject();
    if (debug_) std::fprintf(stderr, "splash: cancel question withdrawn (%s)\n", why);
}

void TForm1::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        if (progress_.Active()) {
            AskCancel();
        } else {
            CloseSplash("Escape");
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

// Closing the window while an update runs asks first, as Escape does; otherwise it ends the splash.
void TForm1::closeEvent(QCloseEvent *event) {
    if (closing_) {
        event->accept();
        return;
    }
    event->ignore();
    if (progress_.Active()) {
        AskCancel();
    } else {
        CloseSplash("closed");
    }
}

void TForm1::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (debug_) std::fprintf(stderr, "splash: shown %dx%d\n", width(), height());
}

void TForm1::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    WithdrawQuestion("splash hidden");
    if (debug_ && !closing_) std::fprintf(stderr, "splash: hidden\n");
}
