// The proxy dialogs' controls, their initial state from the settings and their handlers.
#include "starter/ui/proxy_forms.h"

#include <QRegularExpressionValidator>

#include "common/secure_zero.h"
#include "starter/dialogs/dialog_texts.h"

namespace zolm::starter {
namespace {

constexpr int kButtonWidth = 110;
constexpr int kButtonHeight = 30;
constexpr int kEditHeight = 26;

// The dialog texts are UTF-8, so fromUtf8 keeps non-Latin captions intact.
QString Q(const char *text) { return QString::fromUtf8(text); }

// The edit takes its window's font and palette so it matches the form; maxLength cuts longer text,
// whether typed or set.
QLineEdit *AddEdit(QWidget *parent, const char *name, QRect geometry, int maxLength) {
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setFont(parent->window()->font());
    edit->setPalette(parent->window()->palette());
    edit->setGeometry(geometry);
    edit->setMaxLength(maxLength);
    return edit;
}

// The text as UTF-8 written straight into a secret: QString::toUtf8 would leave an unwiped copy.
SecretString SecretUtf8(const QString &text) {
    SecretString out;
    // A surrogate pair is two units and four bytes, so the reserve also covers it. "é" gives two
    // bytes; a lone surrogate becomes U+FFFD, which takes three.
    out.Reserve(static_cast<size_t>(text.size()) * 3);  // no UTF-16 unit takes more than 3 bytes
    char bytes[4];
    for (qsizetype at = 0; at < text.size(); ++at) {
        char32_t c = text.at(at).unicode();
        // Worked pair: D83D followed by DE00 combines to U+1F600, which is written as F0 9F 98 80.
        if (QChar::isHighSurrogate(c) && at + 1 < text.size() && text.at(at + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(static_cast<char16_t>(c), text.at(++at).unicode());
        } else if (QChar::isSurrogate(c)) {
            c = 0xFFFD;
        }
        size_t n = 0;
        if (c < 0x80) {
            bytes[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        out.Append(std::string_view(bytes, n));
    }
    // The scratch buffer still holds the last character's bytes, so it is zeroed before returning.
    zolm::SecureZero(bytes, sizeof bytes);
    return out;
}

// Empties a box and zeroes the text it held. The box's text is shared with the copy taken here;
// once the box lets go of it, the copy is its only owner and is zeroed in place. (Qt's per-character
// undo records of the box are freed by Qt itself; the process is kept from dumps meanwhile.)
void WipeLineEdit(QLineEdit *edit) {
    QString held = edit->text();
    edit->setText(QString());
    // On a QString that is still shared, data() would detach and zero only a fresh copy, so only a
    // sole owner is wiped; an empty one has nothing to wipe.
    if (!held.isEmpty() && held.isDetached()) {
        zolm::SecureZero(held.data(), static_cast<size_t>(held.size()) * sizeof(QChar));
    }
}

}  // namespace

// ---- TInternetErrorForm

TInternetErrorForm::TInternetErrorForm(SettingsAccess settings, const std::string &errorMessage,
                                       ErrorReporter reportError)
    : TStarterForm(QSize(760, 317), DialogIcon::Error),
      settings_(std::move(settings)),
      reportError_(std::move(reportError)),
      lblMessage_(new QLabel(this)) {
    setObjectName(QStringLiteral("TInternetErrorForm"));
    setWindowTitle(Q(texts::kInternetCheckCaption));
    lblMessage_->setObjectName(QStringLiteral("lblMessage"));
    lblMessage_->move(96, 24);
    lblMessage_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    PrepareMessageLabel(lblMessage_, 609, ToQString(texts::kInternetErrorFormat));

    // Buttons sit 20 pixels above the bottom edge: 317 - 20 - 30 gives a row at 267. The proxy
    // button goes right-aligned one row higher, at x 596, y 225.
    const int row = 317 - 20 - kButtonHeight;
    QPushButton *btnRetry =
        AddButton("btnRetry", texts::kRetry, ModalResult::Retry, QRect(96, row, 140, kButtonHeight));
    QPushButton *btnAbort =
        AddButton("btnAbort", texts::kAbort, ModalResult::Abort, QRect(248, row, 140, kButtonHeight));
    QPushButton *btnIgnore =
        AddButton("btnIgnore", texts::kIgnore, ModalResult::Ignore, QRect(400, row, 140, kButtonHeight));
    QPushButton *btnProxy = AddButton("btnProxy", texts::kProxyButton, ModalResult::None,
                                      QRect(760 - 24 - 140, row - kButtonHeight - 12, 140, kButtonHeight));
    for (QPushButton *button : {btnRetry, btnAbort, btnIgnore, btnProxy}) MoveWithLabel(button);
    setTabOrder(btnRetry, btnAbort);
    setTabOrder(btnAbort, btnIgnore);
    setTabOrder(btnIgnore, btnProxy);
    SetDefaultButton(btnRetry);
    SetCancelButton(btnAbort);
    // The proxy button has no modal result, so clicking it does not close the dialog; the handler
    // runs instead.
    connect(btnProxy, &QPushButton::clicked, this, [this] { btnProxyClick(); });

    // The three arguments fill the format's placeholders in order, and the label is then sized to
    // the filled text.
    const std::string text = texts::Format(
        texts::kInternetErrorFormat, {settings_.read("application.title"), settings_.read("probe.url"), errorMessage});
    SizeMessageLabel(lblMessage_, ToQString(text));
}

// The error dialog steps aside for the settings dialog and stays open whatever happened there: new
// settings take effect with the next Retry, and a settings write that failed is told to the user
// before the error dialog comes back, so the probe's loop goes on.
void TInternetErrorForm::btnProxyClick() {
    // The catches keep any exception from leaving the click handler. reportError_ may be empty,
    // and its own failure is swallowed, so show is always reached.
    hide();
    std::string failure;
    try {
        TProxySettingsForm settingsForm(settings_);
        settingsForm.ShowModal();
    } catch (const std::exception &e) {
        failure = e.what();
    } catch (...) {
        failure = "unexpected exception";
    }
    if (!failure.empty() && reportError_) {
        try {
            reportError_(texts::Format(texts::kSettingsNotSavedFormat, {failure}));
        } catch (...) {
            // Nothing more can be told; the error dialog still comes back.
        }
    }
    show();
}

// ---- TProxySettingsForm

TProxySettingsForm::TProxySettingsForm(SettingsAccess settings)
    : TStarterForm(QSize(532, 300), DialogIcon::Globe), settings_(std::move(settings)) {
    setObjectName(QStringLiteral("TProxySettingsForm"));
    setWindowTitle(Q(texts::kInternetSettingsCaption));

    auto *group = new QGroupBox(Q(texts::kProxyGroup), this);
    group->setObjectName(QStringLiteral("grpProxy"));
    group->setGeometry(96, 16, 420, 212);
    cbDirect_ = new QRadioButton(Q(texts::kDirect), group);
    cbDirect_->setObjectName(QStringLiteral("cbDirect"));
    cbDirect_->setGeometry(16, 32, 390, 24);
    cbIE_ = new QRadioButton(Q(texts::kPreconfig), group);
    cbIE_->setObjectName(QStringLiteral("cbIE"));
    cbIE_->setGeometry(16, 60, 390, 24);
    cbProxy_ = new QRadioButton(Q(texts::kExplicitProxy), group);
    cbProxy_->setObjectName(QStringLiteral("cbProxy"));
    cbProxy_->setGeometry(16, 88, 390, 24);
    for (QRadioButton *radio : {cbDirect_, cbIE_, cbProxy_}) UseFormLook(radio);
    lblProxyHost_ = AddLabel(group, "lblProxyHost", Q(texts::kProxyHost), QPoint(40, 124));
    // The host box holds at most 32 characters and the port box 5.
    edtProxyHost_ = AddEdit(group, "edtProxyHost", QRect(40, 146, 250, kEditHeight), 32);
    lblProxyPort_ = AddLabel(group, "lblProxyPort", Q(texts::kProxyPort), QPoint(306, 124));
    edtProxyPort_ = AddEdit(group, "edtProxyPort", QRect(306, 146, 90, kEditHeight), 5);
    // Digits only: a letter, a sign or a blank is refused as it is typed or pasted.
    edtProxyPort_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edtProxyPort_));

    const int row = 300 - 20 - kButtonHeight;
    // OK sits at x 532 - 24 - 220 - 12 = 276 and Cancel at 398. OK has no modal result, so
    // btnOkClick decides whether the dialog closes.
    QPushButton *btnOk = AddButton("btnOk", texts::kOk, ModalResult::None,
                                   QRect(532 - 24 - 2 * kButtonWidth - 12, row, kButtonWidth, kButtonHeight));
    QPushButton *btnCancel = AddButton("btnCancel", texts::kCancel, ModalResult::Cancel,
                                       QRect(532 - 24 - kButtonWidth, row, kButtonWidth, kButtonHeight));
    SetDefaultButton(btnOk);
    SetCancelButton(btnCancel);
    connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });

    // The preconfigured choice is checked first, so an empty or unknown type in the settings
    // leaves it selected.
    cbIE_->setChecked(true);
    for (QRadioButton *radio : {cbDirect_, cbIE_, cbProxy_}) {
        // toggled fires both for the radio turned off and for the one turned on. The handler only
        // reads the current state, so the second call changes nothing.
        connect(radio, &QRadioButton::toggled, this, [this] { cbDirectClick(); });
    }
    const std::string type = settings_.read(texts::kProxyTypeKey);
    if (type == texts::kTypePreconfig) {
        cbIE_->setChecked(true);
    } else if (type == texts::kTypeProxy) {
        cbProxy_->setChecked(true);
    } else if (type == texts::kTypeDirect) {
        cbDirect_->setChecked(true);
    }
    // Values longer than the boxes allow are cut by them, as typing would be.
    edtProxyHost_->setText(QString::fromStdString(settings_.read(texts::kProxyHostKey)));
    edtProxyPort_->setText(QString::fromStdString(settings_.read(texts::kProxyPortKey)));
    // Called once by hand: when the stored type is the preconfigured one, checking the already
    // checked radio emits no toggled, and the host and port boxes would keep their enabled state.
    cbDirectClick();
}

void TProxySettingsForm::cbDirectClick() {
    // Serves all three radios: host and port are editable only while the explicit proxy is chosen.
    const bool explicitProxy = cbProxy_->isChecked();
    for (QWidget *widget :
         std::initializer_list<QWidget *>{lblProxyHost_, edtProxyHost_, lblProxyPort_, edtProxyPort_}) {
        widget->setEnabled(explicitProxy);
    }
}

void TProxySettingsForm::btnOkClick() {
    try {
        const char *type = cbDirect_->isChecked() ? texts::kTypeDirect
                           : cbIE_->isChecked()   ? texts::kTypePreconfig
                                                  : texts::kTypeProxy;
        // Type, host and port are written in that order, host and port even when no explicit proxy
        // is chosen. A write that throws leaves the earlier ones written and ends the dialog
        // through FinishWithError instead of OK.
        settings_.write(texts::kProxyTypeKey, type);
        settings_.write(texts::kProxyHostKey, edtProxyHost_->text().toStdString());
        settings_.write(texts::kProxyPortKey, edtProxyPort_->text().toStdString());
    } catch (...) {
        FinishWithError(std::current_exception());
        return;
    }
    cbDirectClick();
    Finish(ModalResult::Ok);
}

// ---- TProxyPasswordForm

TProxyPasswordForm::TProxyPasswordForm(SettingsAccess settings) : TStarterForm(QSize(532, 314), DialogIcon::Padlock) {
    setObjectName(QStringLiteral("TProxyPasswordForm"));
    setWindowTitle(Q(texts::kInternetSettingsCaption));

    auto *group = new QGroupBox(Q(texts::kPasswordGroup), this);
    group->setObjectName(QStringLiteral("grpPassword"));
    group->setGeometry(96, 16, 420, 226);
    lblMessage_ = new QLabel(group);
    lblMessage_->setObjectName(QStringLiteral("lblMessage"));
    lblMessage_->move(16, 32);
    PrepareMessageLabel(lblMessage_, 340, Q(texts::kProxyPasswordFormat));
    // The rows below the message are placed from the label's height after PrepareMessageLabel, so
    // a taller message moves them down.
    const int below = 32 + lblMessage_->height() + 14;
    QLabel *lblUsername = AddLabel(group, "lblUsername", Q(texts::kUsername), QPoint(16, below + 4));
    edtUsername_ = AddEdit(group, "edtUsername", QRect(180, below, 220, kEditHeight), 32);
    QLabel *lblPassword = AddLabel(group, "lblPassword", Q(texts::kPassword), QPoint(16, below + 40));
    edtPassword_ = AddEdit(group, "edtPassword", QRect(180, below + 36, 220, kEditHeight), 32);
    edtPassword_->setEchoMode(QLineEdit::Password);
    edtPassword_->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));  // "*"
    // With buddies set, a label's shortcut focuses its box.
    lblUsername->setBuddy(edtUsername_);
    lblPassword->setBuddy(edtPassword_);

    const int row = 314 - 20 - kButtonHeight;
    // Unlike the settings dialog, OK here closes the dialog directly with its modal result.
    QPushButton *btnOk = AddButton("btnOk", texts::kOk, ModalResult::Ok,
                                   QRect(532 - 24 - 2 * kButtonWidth - 12, row, kButtonWidth, kButtonHeight));
    QPushButton *btnCancel = AddButton("btnCancel", texts::kCancel, ModalResult::Cancel,
                                       QRect(532 - 24 - kButtonWidth, row, kButtonWidth, kButtonHeight));
    SetDefaultButton(btnOk);
    SetCancelButton(btnCancel);
    for (QWidget *widget :
         std::initializer_list<QWidget *>{lblUsername, edtUsername_, lblPassword, edtPassword_, btnOk, btnCancel}) {
        MoveWithLabel(widget);
    }
    StretchWithLabel(group);
    // The settings passed to the constructor are read only here, to fill in the title.
    SizeMessageLabel(lblMessage_,
                     ToQString(texts::Format(texts::kProxyPasswordFormat, {settings.read("application.title")})));
    edtUsername_->setFocus();
}

// Wipes the password box even when TakePassword was never called.
TProxyPasswordForm::~TProxyPasswordForm() { WipeLineEdit(edtPassword_); }

// The user name is returned as an ordinary string and is not wiped.
std::string TProxyPasswordForm::Username() const { return edtUsername_->text().toStdString(); }

SecretString TProxyPasswordForm::TakePassword() {
    // The password is converted straight into a secret and the box is then wiped, so a second call
    // gets an empty secret.
    SecretString password = SecretUtf8(edtPassword_->text());
    WipeLineEdit(edtPassword_);
    return password;
}

}  // namespace zolm::starter
