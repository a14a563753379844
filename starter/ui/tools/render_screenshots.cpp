// zolm_ui_screenshots <folder>: renders every dialog of the starter and the splash, as users see
// them (Opus skin, Russian texts), to PNG files for the README. Each dialog gets a plain title bar
// with its caption, since a grab shows only the client area.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QRadioButton>
#include <cstdio>
#include <map>
#include <string>

#include "platform/progress_block.h"
#include "splash/cancel_question.h"
#include "splash/splash_form.h"
#include "starter/ui/message_forms.h"
#include "starter/ui/proxy_forms.h"
#include "starter/ui/skin_manager_form.h"

namespace {

using namespace zolm::starter;

// Shows the form and grabs its client area. It then draws a frame around it: a one-pixel border in
// the outer colour, a 30-pixel gradient bar on top carrying the window title and a close glyph,
// and the grab pasted below the bar. The form is hidden again before returning, so only one dialog
// is on screen at a time.
QImage WithTitleBar(QWidget &form) {
    form.show();
    // Lets the events queued by show() run before the grab, so the widget is laid out and painted
    // when it is captured.
    QCoreApplication::processEvents();
    const QPixmap client = form.grab();
    constexpr int kBar = 30;
    // Adds one pixel on each side plus the bar and one bottom pixel; a 400x200 client gives a
    // 402x231 image. Row 0 and column 0 stay border colour, and the client lands at (1, 30).
    QImage framed(client.width() + 2, client.height() + kBar + 1, QImage::Format_RGB32);
    QPainter p(&framed);
    p.fillRect(framed.rect(), QColor(0x6b, 0x64, 0x58));
    QLinearGradient bar(0, 0, 0, kBar);
    bar.setColorAt(0, QColor(0x5d, 0x86, 0xb8));
    bar.setColorAt(1, QColor(0x3d, 0x6c, 0xa4));
    p.fillRect(QRect(1, 1, client.width(), kBar - 1), bar);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(14);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(1, 1, client.width(), kBar - 1), Qt::AlignCenter, form.windowTitle());
    // The close glyph sits in a 24-pixel box ending six pixels short of the right edge of the
    // client area.
    p.drawText(QRect(client.width() - 30, 1, 24, kBar - 1), Qt::AlignCenter, QStringLiteral("✕"));
    p.drawPixmap(1, kBar, client);
    p.end();
    form.hide();
    return framed;
}

// Joins the folder and file name with a slash and writes a PNG. On success it prints the path and
// size to stdout; on failure it reports to stderr and returns false, so the caller can fold the
// result into its exit code.
bool Save(const QImage &image, const QString &folder, const char *name) {
    const QString path = folder + QLatin1Char('/') + QLatin1String(name);
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "zolm_ui_screenshots: cannot write %s\n", path.toLocal8Bit().constData());
        return false;
    }
    std::printf("%s %dx%d\n", path.toLocal8Bit().constData(), image.width(), image.height());
    return true;
}

}  // namespace

// Exits with 2 on a wrong argument count, 1 if any image failed to save, and 0 otherwise. Every
// image is still attempted after a failure, because each result is only AND-ed into ok.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zolm_ui_screenshots <folder>\n");
        return 2;
    }
    QApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // The result of mkpath is not checked; a folder that cannot be made shows up as save errors.
    QDir().mkpath(folder);
    // Constructed before the first dialog and kept alive for the whole run.
    TSkinManagerForm skin;

    // The transparent comparator lets find() take the string_view key from the settings reader
    // without building a std::string.
    std::map<std::string, std::string, std::less<>> values = {
        {"application.title", "Квиллмур Онлайн"},
        {"probe.url", "https://update.quillmoor.example/probe.txt"},
        {"proxy.type", "INTERNET_OPEN_TYPE_PROXY"},
        {"proxy.host", "proxy.office.local"},
        {"proxy.port", "3128"}};
    // Unknown keys read as an empty string, and writes are discarded, so nothing a dialog does
    // while shown changes these values.
    SettingsAccess settings{[&](std::string_view key) {
                                auto it = values.find(key);
                                return it == values.end() ? std::string() : it->second;
                            },
                            [](std::string_view, std::string_view) {}};
    bool ok = true;

    TConfirmationForm question(
        "На сервере доступна новая версия приложения \"Квиллмур Онлайн\", скачать обновление (1834K) и "
        "установить новую версию ?");
    ok &= Save(WithTitleBar(question), folder, "confirmation.png");

    TErrorForm error(
        "При запуске приложения \"Квиллмур Онлайн\" произошла ошибка:\r\n\r\nВызов CreateProcess(\"/opt/quillmoor/"
        "VERSIONS/2.4.1/quillmoor\") вернул ошибку 2: No such file or directory");
    ok &= Save(WithTitleBar(error), folder, "error.png");

    TInformationForm information;
    information.SetCaption("Обновление версии приложения");
    information.SetText("Новая версия приложения \"Квиллмур Онлайн\" успешно установлена.");
    ok &= Save(WithTitleBar(information), folder, "information.png");

    TInternetErrorForm internet(settings, "Вызов HttpSendRequest вернул ошибку 12029: Couldn't connect to server", {});
    ok &= Save(WithTitleBar(internet), folder, "internet_error.png");

    TProxySettingsForm proxy(settings);
    ok &= Save(WithTitleBar(proxy), folder, "proxy_settings.png");

    TProxyPasswordForm password(settings);
    // The fields are looked up by object name and filled in, so the picture shows a completed
    // form.
    password.findChild<QLineEdit *>(QStringLiteral("edtUsername"))->setText(QStringLiteral("ivanov"));
    password.findChild<QLineEdit *>(QStringLiteral("edtPassword"))->setText(QStringLiteral("secret"));
    ok &= Save(WithTitleBar(password), folder, "proxy_password.png");

    // The name carries the process id, so two runs at once use different names.
    TForm1 splash("ZOLM-SCREENSHOT-" + std::to_string(QCoreApplication::applicationPid()), QString(), false);
    splash.show();
    QCoreApplication::processEvents();
    // The splash is saved as grabbed, with no title bar added.
    ok &= Save(splash.grab().toImage(), folder, "splash.png");
    splash.hide();

    // Mid-download: the bar and its line over the picture, as the starter's progress block drives it.
    const std::string downloading = "ZOLM-SCREENSHOT-DOWNLOAD-" + std::to_string(QCoreApplication::applicationPid());
    {
        // The block is created under the same name the busy splash is given below, so the splash
        // reads the numbers published here.
        zolm::platform::ProgressBlock block = zolm::platform::ProgressBlock::Create(downloading);
        constexpr uint64_t kMiB = 1048576;
        // 12 MiB + 3 MiB/10 + 1 is 12582912 + 314572 + 1 = 12897485 bytes out of 50331648, about a
        // quarter of the bar.
        block.Publish(zolm::platform::ProgressPhase::Downloading, 12 * kMiB + 3 * kMiB / 10 + 1, 48 * kMiB, 0, 0);
        TForm1 busy(downloading, QString(), false);
        busy.show();
        // Pulls the published numbers in now, so the bar and its line are already drawn when the
        // grab is taken.
        busy.RefreshProgress();
        QCoreApplication::processEvents();
        ok &= Save(busy.grab().toImage(), folder, "splash-download.png");
        // Escape on it: the question whether to stop the update.
        zolm::splash::TCancelQuestionForm question(&busy);
        ok &= Save(WithTitleBar(question), folder, "splash-cancel.png");
        busy.hide();
    }
    // The block's scope has ended before the named object is removed, so nothing from this run is
    // left behind under that name.
    zolm::platform::ProgressBlock::Remove(downloading);
    return ok ? 0 : 1;
}
