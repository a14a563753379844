// Each dialog object lives for one modal display only.
#include "starter/ui/qt_user_interface.h"

#include <QApplication>
#include <iostream>

#include "platform/qt_display.h"
#include "starter/dialogs/headless_user_interface.h"
#include "starter/support/diagnostic_log.h"
#include "starter/ui/message_forms.h"
#include "starter/ui/proxy_forms.h"

namespace zolm::starter {

// The settings are handed to the internet error, proxy settings and proxy password dialogs, which
// read and write their keys through them.
QtUserInterface::QtUserInterface(SettingsAccess settings) : settings_(std::move(settings)) {}

// The result is whatever the confirmation form's ShowModal returns: Yes, No or Cancel, and Cancel
// also for Escape and the window's close button.
ModalResult QtUserInterface::Confirm(const std::string &question) {
    TConfirmationForm form(question);
    return form.ShowModal();
}

// The single button's result is dropped, so this returns only once the dialog has closed.
void QtUserInterface::Error(const std::string &message) {
    TErrorForm form(message);
    form.ShowModal();
}

void QtUserInterface::Information(const std::string &caption, const std::string &message) {
    TInformationForm form;
    form.SetCaption(caption);
    form.SetText(message);
    form.ShowModal();
}

ModalResult QtUserInterface::InternetError(const std::string &errorMessage) {
    // The reporter captures this; the form is gone when this call returns, so the callback cannot
    // outlive the interface.
    TInternetErrorForm form(settings_, errorMessage, [this](const std::string &message) { Error(message); });
    return form.ShowModal();
}

ModalResult QtUserInterface::ProxySettings() {
    TProxySettingsForm form(settings_);
    return form.ShowModal();
}

std::optional<ProxyCredentials> QtUserInterface::ProxyPassword() {
    TProxyPasswordForm form(settings_);
    // Cancel, Escape and the close button all give no credentials; only OK reads the boxes.
    if (form.ShowModal() != ModalResult::Ok) return std::nullopt;
    // TakePassword empties the password box, so the form's destructor finds nothing left to wipe.
    return ProxyCredentials{form.Username(), form.TakePassword()};
}

void InitializeDialogToolkit() {
    static bool tried = false;
    // tried keeps a failed attempt from being repeated, and an existing QApplication is kept as it
    // is.
    if (qApp != nullptr || tried) return;
    tried = true;
    if (!HasDisplay()) {
        LogStage("display", "none named (DISPLAY, WAYLAND_DISPLAY): messages go to standard error");
        return;
    }
    // Lives until the process ends: the starter runs no main loop, only the dialogs' modal loops.
    // Nothing when no display could be opened: the run goes on with the headless answers.
    std::string failure;
    // The static local is initialised on the first pass only; release gives up ownership, so the
    // application is never deleted. When OpenDisplay returns null, failure holds the text logged
    // below.
    static QApplication *application = platform::OpenDisplay("starter", &failure).release();
    if (!application) {
        LogStage("display", "none could be opened, messages go to standard error: " + failure, true);
        return;
    }
    // The dialogs run one after another in their own loops; this keeps hiding the last one from
    // making Qt ask the application to quit.
    application->setQuitOnLastWindowClosed(false);
    LogStage("display", "Qt platform " + QGuiApplication::platformName().toStdString());
}

bool DialogToolkitRunning() { return qApp != nullptr; }

std::unique_ptr<UserInterface> MakeUserInterface(SettingsAccess settings) {
    // Both checks are needed: a named display that could not be opened leaves qApp null, and the
    // answers then go to standard error.
    if (HasDisplay() && qApp != nullptr) return std::make_unique<QtUserInterface>(std::move(settings));
    return std::make_unique<HeadlessUserInterface>(std::move(settings), std::cerr);
}

}  // namespace zolm::starter
