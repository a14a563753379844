// The proxy dialogs: texts and results, the settings dialog's initial state, boxes, radio buttons
// and what OK and Cancel write, the password dialog's boxes, and the connection error dialog's trip
// to the settings dialog.
#include "starter/ui/proxy_forms.h"

#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QStyle>
#include <QTest>
#include <map>
#include <stdexcept>

#include "starter/ui/tests/qt_test_support.h"

namespace zolm::starter {
namespace {

using testing::Child;
using testing::RunModal;
using testing::TestApp;
using testing::WhenShown;

// An in-memory settings store that records writes.
class FakeSettings {
public:
    // The transparent comparator std::less<> lets the reader's find take a string_view without
    // building a std::string. The two preset keys feed the texts checked later: the title appears
    // as "Демо" in the password and error messages, and the probe URL appears in the connection
    // error text.
    std::map<std::string, std::string, std::less<>> values{{"application.title", "Демо"},
                                                           {"probe.url", "https://example.test/probe"}};
    // Each successful write in call order, so a test can compare the exact sequence, for example
    // type, then host, then port.
    std::vector<std::pair<std::string, std::string>> writes;
    // When set, the writer throws before recording anything, so a failed write leaves both writes
    // and values unchanged.
    bool failWrites = false;

    // Both lambdas capture this, so a FakeSettings must outlive every form built from its
    // Access(). A key that is absent reads as an empty string, which is how an unset proxy.type
    // reaches the forms as "".
    SettingsAccess Access() {
        return {[this](std::string_view key) {
                    auto it = values.find(key);
                    return it == values.end() ? std::string() : it->second;
                },
                [this](std::string_view key, std::string_view value) {
                    if (failWrites) throw std::runtime_error("Unable to write to start.ini");
                    writes.emplace_back(key, value);
                    // Writes also land in values, so a later read sees them; the round-trip test
                    // checks store.values["proxy.type"] after OK.
                    values[std::string(key)] = value;
                }};
    }
};

// SetUp runs TestApp() before each test so widgets have an application. Each test gets a fresh
// FakeSettings with only the two preset keys.
class ProxyForms : public ::testing::Test {
protected:
    void SetUp() override { TestApp(); }
    FakeSettings settings;
};

// QAbstractButton covers both push and radio buttons. A group box yields its title. Any other
// widget kind gives "?", so a wrong object name fails the comparison instead of crashing.
std::string Text(QWidget *widget) {
    if (auto *button = qobject_cast<QAbstractButton *>(widget)) return button->text().toStdString();
    if (auto *label = qobject_cast<QLabel *>(widget)) return label->text().toStdString();
    if (auto *group = qobject_cast<QGroupBox *>(widget)) return group->title().toStdString();
    return "?";
}

// ---- TProxySettingsForm

TEST_F(ProxyForms, SettingsDialogTexts) {
    TProxySettingsForm form(settings.Access());
    EXPECT_EQ(form.windowTitle().toStdString(), "Настройка доступа в Интернет");
    EXPECT_EQ(form.size(), QSize(532, 300));
    const std::pair<const char *, const char *> expected[] = {{"grpProxy", " Настройка HTTP прокси-сервера "},
                                                              {"cbDirect", " Прямой доступ в Интернет"},
                                                              {"cbIE", " Прокси-сервер браузера Internet Explorer"},
                                                              {"cbProxy", " Указанный прокси-сервер"},
                                                              {"lblProxyHost", "Имя или IP адрес"},
                                                              {"lblProxyPort", "Порт"},
                                                              {"btnOk", "ОК"},
                                                              {"btnCancel", "Отмена"}};
    for (const auto &[name, text] : expected) EXPECT_EQ(Text(Child(form, name)), text) << name;
    EXPECT_EQ(form.DefaultButton(), Child<QPushButton>(form, "btnOk"));
    EXPECT_EQ(form.CancelButton(), Child<QPushButton>(form, "btnCancel"));
    // OK must sit to the left of Cancel.
    EXPECT_LT(Child(form, "btnOk")->x(), Child(form, "btnCancel")->x());
}

// Only the three exact upper-case values are recognised. An empty, lower-case or unknown type
// falls back to the cbIE choice, and only INTERNET_OPEN_TYPE_PROXY enables the host and port
// controls.
TEST_F(ProxyForms, SettingsDialogOpensWithTheStoredChoice) {
    struct Case {
        const char *type;
        const char *selected;
        bool hostEnabled;
    } cases[] = {{"", "cbIE", false},
                 {"INTERNET_OPEN_TYPE_PRECONFIG", "cbIE", false},
                 {"INTERNET_OPEN_TYPE_DIRECT", "cbDirect", false},
                 {"INTERNET_OPEN_TYPE_PROXY", "cbProxy", true},
                 {"internet_open_type_proxy", "cbIE", false},
                 {"something else", "cbIE", false}};
    settings.values["proxy.host"] = "proxy.example.test";
    settings.values["proxy.port"] = "3128";
    // The same store serves every case; proxy.type is overwritten before each new form reads it at
    // construction.
    for (const Case &c : cases) {
        settings.values["proxy.type"] = c.type;
        TProxySettingsForm form(settings.Access());
        for (const char *radio : {"cbDirect", "cbIE", "cbProxy"}) {
            EXPECT_EQ(Child<QRadioButton>(form, radio)->isChecked(), std::string(radio) == c.selected)
                << c.type << " " << radio;
        }
        for (const char *name : {"lblProxyHost", "edtProxyHost", "lblProxyPort", "edtProxyPort"}) {
            EXPECT_EQ(Child(form, name)->isEnabled(), c.hostEnabled) << c.type << " " << name;
        }
        // Filled from the settings even when disabled.
        EXPECT_EQ(Child<QLineEdit>(form, "edtProxyHost")->text().toStdString(), "proxy.example.test");
        EXPECT_EQ(Child<QLineEdit>(form, "edtProxyPort")->text().toStdString(), "3128");
    }
    // Opening the dialog only reads settings; it writes nothing.
    EXPECT_TRUE(settings.writes.empty());
}

TEST_F(ProxyForms, RadioButtonsEnableHostAndPortOnlyForTheGivenProxy) {
    TProxySettingsForm form(settings.Access());
    form.show();
    // The order moves to and from cbProxy twice, so both enabling and disabling of the host and
    // port controls are exercised. The form is shown so that the mouse clicks are delivered;
    // QPoint(8, 12) lands on the radio button itself.
    for (const char *radio : {"cbProxy", "cbDirect", "cbProxy", "cbIE"}) {
        QTest::mouseClick(Child<QRadioButton>(form, radio), Qt::LeftButton, {}, QPoint(8, 12));
        const bool expected = std::string(radio) == "cbProxy";
        EXPECT_TRUE(Child<QRadioButton>(form, radio)->isChecked()) << radio;
        for (const char *name : {"lblProxyHost", "edtProxyHost", "lblProxyPort", "edtProxyPort"}) {
            EXPECT_EQ(Child(form, name)->isEnabled(), expected) << radio << " " << name;
        }
    }
    form.hide();
}

TEST_F(ProxyForms, PortBoxTakesFiveDigitsOnlyAndHostBox32Characters) {
    // The proxy type enables the boxes; disabled boxes would take no keys at all.
    settings.values["proxy.type"] = "INTERNET_OPEN_TYPE_PROXY";
    TProxySettingsForm form(settings.Access());
    form.show();
    auto *port = Child<QLineEdit>(form, "edtProxyPort");
    // Trace: 8 is kept, a refused, 0 kept, - refused, 8 kept, blank refused, 0 kept, x refused, 1
    // kept, giving five digits; 2, 3 and 4 would be a sixth and are refused.
    QTest::keyClicks(port, "8a0-8 0x1234");
    EXPECT_EQ(port->text().toStdString(), "80801") << "letters, signs and blanks refused; no sixth digit";
    QTest::keyClicks(port, "9");
    EXPECT_EQ(port->text().toStdString(), "80801");
    auto *host = Child<QLineEdit>(form, "edtProxyHost");
    QTest::keyClicks(host, QString(40, QLatin1Char('h')));
    // 40 characters are typed and 32 are kept.
    EXPECT_EQ(host->text().size(), 32);
    form.hide();
}

// Host and port are written even for the direct and browser choices, taken from the boxes while
// they are disabled. The writes come in the fixed order type, host, port.
TEST_F(ProxyForms, OkWritesTypeHostAndPortWhateverTheType) {
    struct Case {
        const char *radio;
        const char *type;
    } cases[] = {{"cbDirect", "INTERNET_OPEN_TYPE_DIRECT"},
                 {"cbIE", "INTERNET_OPEN_TYPE_PRECONFIG"},
                 {"cbProxy", "INTERNET_OPEN_TYPE_PROXY"}};
    for (const Case &c : cases) {
        // Cleared per case so the comparison covers only this form's OK.
        settings.writes.clear();
        settings.values["proxy.type"] = "INTERNET_OPEN_TYPE_PROXY";
        settings.values["proxy.host"] = "10.0.0.1";
        settings.values["proxy.port"] = "8080";
        TProxySettingsForm form(settings.Access());
        ModalResult result = RunModal(form, [&] {
            // keyClicks appends, so the stored 8080 is cleared first; otherwise the box would hold
            // 80803 after the five-digit cap.
            Child<QLineEdit>(form, "edtProxyPort")->clear();
            QTest::keyClicks(Child<QLineEdit>(form, "edtProxyPort"), "3128");
            Child<QRadioButton>(form, c.radio)->click();
            Child<QPushButton>(form, "btnOk")->click();
        });
        EXPECT_EQ(result, ModalResult::Ok) << c.radio;
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"proxy.type", c.type}, {"proxy.host", "10.0.0.1"}, {"proxy.port", "3128"}};
        EXPECT_EQ(settings.writes, expected) << c.radio;
    }
}

// Three dismissals: the Cancel button, Escape (which triggers the cancel button) and closing the
// window. All three must give Cancel.
TEST_F(ProxyForms, CancelEscapeAndCloseWriteNothing) {
    settings.values["proxy.type"] = "INTERNET_OPEN_TYPE_PROXY";
    const std::pair<const char *, std::function<void(TProxySettingsForm &)>> ways[] = {
        {"Cancel", [](TProxySettingsForm &f) { Child<QPushButton>(f, "btnCancel")->click(); }},
        {"Escape", [](TProxySettingsForm &f) { QTest::keyClick(&f, Qt::Key_Escape); }},
        {"close", [](TProxySettingsForm &f) { f.close(); }}};
    for (const auto &[name, act] : ways) {
        TProxySettingsForm form(settings.Access());
        EXPECT_EQ(RunModal(form,
                           [&, &act = act] {
                               // The radio choice and host box are changed before dismissing, so
                               // the test shows edits are dropped, not merely absent.
                               Child<QRadioButton>(form, "cbDirect")->click();
                               QTest::keyClicks(Child<QLineEdit>(form, "edtProxyHost"), "changed");
                               act(form);
                           }),
                  ModalResult::Cancel)
            << name;
    }
    EXPECT_TRUE(settings.writes.empty());
}

// The writer's exception propagates out of RunModal unchanged, with its own message. The dialog is
// nevertheless no longer visible.
TEST_F(ProxyForms, AFailedWriteReachesTheCaller) {
    settings.failWrites = true;
    TProxySettingsForm form(settings.Access());
    try {
        RunModal(form, [&] { Child<QPushButton>(form, "btnOk")->click(); });
        // Reached only if RunModal returned normally, meaning the write error was swallowed.
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Unable to write to start.ini");
    }
    EXPECT_FALSE(form.isVisible());
}

// ---- TProxyPasswordForm

TEST_F(ProxyForms, PasswordDialogTextsBoxesAndResults) {
    TProxyPasswordForm form(settings.Access());
    EXPECT_EQ(form.windowTitle().toStdString(), "Настройка доступа в Интернет");
    EXPECT_EQ(Text(Child(form, "grpPassword")), " Пароль для доступа к HTTP прокси-серверу ");
    EXPECT_EQ(form.MessageLabel()->text().toStdString(),
              "Приложению \"Демо\" требуется доступ в Интернет, однако Ваш HTTP прокси-сервер требует указания "
              "имени пользователя и пароля.");
    EXPECT_EQ(form.MessageLabel()->width(), 340);
    // 314 here against 300 for the settings dialog; a title of normal length does not add a line
    // to the 340-wide message label.
    EXPECT_EQ(form.size(), QSize(532, 314)) << "the design text and the title's text take the same lines";
    EXPECT_EQ(Text(Child(form, "lblUsername")), "Имя пользователя");
    EXPECT_EQ(Text(Child(form, "lblPassword")), "Пароль");
    auto *user = Child<QLineEdit>(form, "edtUsername");
    auto *password = Child<QLineEdit>(form, "edtPassword");
    EXPECT_TRUE(user->text().isEmpty());
    EXPECT_TRUE(password->text().isEmpty());
    EXPECT_EQ(user->maxLength(), 32);
    EXPECT_EQ(password->maxLength(), 32);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // The masking character comes from the style hint that the password box reports.
    EXPECT_EQ(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password), '*');
    EXPECT_EQ(form.DefaultButton(), Child<QPushButton>(form, "btnOk"));
    EXPECT_EQ(form.CancelButton(), Child<QPushButton>(form, "btnCancel"));

    EXPECT_EQ(RunModal(form,
                       [&] {
                           QTest::keyClicks(user, "ivanov");
                           password->insert(QString::fromUtf8("секрет"));  // QTest types ASCII only
                           // Return triggers the default OK button, ending the modal loop with Ok.
                           QTest::keyClick(password, Qt::Key_Return);
                       }),
              ModalResult::Ok);
    EXPECT_EQ(form.Username(), "ivanov");
    // TakePassword hands the text over once and empties the box, so a second call returns "".
    EXPECT_EQ(form.TakePassword(), "секрет");
    EXPECT_TRUE(password->text().isEmpty()) << "the box lets go of the password once it is taken";
    EXPECT_EQ(form.TakePassword(), "");
    EXPECT_TRUE(settings.writes.empty()) << "proxy credentials are never stored";
}

// The password reaches the transport as UTF-8, every character as typed (surrogate pairs joined, a
// lone surrogate as U+FFFD).
TEST_F(ProxyForms, PasswordIsTakenAsUtf8) {
    // The cases cover ASCII; Cyrillic; characters outside the BMP, stored as surrogate pairs; and
    // a lone high surrogate 0xD800, which becomes the three UTF-8 bytes of U+FFFD. The last case
    // is 32 three-byte CJK characters, which gives 96 bytes; the 32 limit counts characters, not
    // bytes.
    struct Case {
        QString typed;
        std::string expected;
    } cases[] = {
        {QStringLiteral("p@ss w0rd"), "p@ss w0rd"},
        {QString::fromUtf8("ПарольЁё"), "ПарольЁё"},
        {QString::fromUtf8("€ 𝄞 😀"), "€ 𝄞 😀"},
        {QString(QChar(0xD800)) + QStringLiteral("x"), "\xEF\xBF\xBDx"},
        {QString(32, QChar(0x4E2D)), [] {
             std::string s;
             for (int i = 0; i < 32; ++i) s += "中";
             return s;
         }()},
    };
    for (const Case &c : cases) {
        TProxyPasswordForm form(settings.Access());
        // setText skips keyboard input, so characters QTest cannot type still reach the box.
        Child<QLineEdit>(form, "edtPassword")->setText(c.typed);
        EXPECT_EQ(form.TakePassword(), c.expected) << c.expected;
    }
}

TEST_F(ProxyForms, PasswordDialogGrowsWithALongTitle) {
    // Built before the title changes; the title is read once, at construction, so this form keeps
    // the normal height.
    TProxyPasswordForm plain(settings.Access());
    settings.values["application.title"] = std::string(200, 'W');
    TProxyPasswordForm form(settings.Access());
    EXPECT_GT(form.height(), 314);
    // All extra height goes to the message label: the rest of the layout and the buttons' distance
    // from the bottom stay as in the normal form. The username box still starts below the label's
    // last line.
    EXPECT_EQ(form.height() - form.MessageLabel()->height(), plain.height() - plain.MessageLabel()->height());
    EXPECT_EQ(form.height() - Child(form, "btnOk")->y(), plain.height() - Child(plain, "btnOk")->y());
    EXPECT_GT(Child(form, "edtUsername")->y(), form.MessageLabel()->geometry().bottom());
}

// ---- TInternetErrorForm

TEST_F(ProxyForms, ConnectionErrorDialogTextButtonsAndResults) {
    // An empty reporter is passed; this test never opens the settings dialog.
    TInternetErrorForm form(settings.Access(), "Вызов HttpSendRequest вернул ошибку 12007: имя не найдено", {});
    EXPECT_EQ(form.windowTitle().toStdString(), "Проверка доступа в Интернет");
    EXPECT_EQ(form.MessageLabel()->text().toStdString(),
              "Приложению \"Демо\" для нормального функционирования необходим доступ в Интернет, однако при "
              "пробном обращении к серверу https://example.test/probe произошла ошибка:\n\nВызов HttpSendRequest "
              "вернул ошибку 12007: имя не найдено\n\nОдна из возможных причин - неправильная настройка HTTP "
              "прокси-сервера, через который Вы выходите в Интернет, пожалуйста, убедитесь, что настройки "
              "прокси-сервера соответствуют действительности и повторите проверку.");
    EXPECT_EQ(form.MessageLabel()->width(), 609);
    const char *order[] = {"btnRetry", "btnAbort", "btnIgnore"};
    const char *labels[] = {"Повторить", "Прервать", "Игнорировать"};
    // The three buttons run left to right as Retry, Abort, Ignore, with the given texts.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Text(Child(form, order[i])), labels[i]);
        if (i > 0) {
            EXPECT_LT(Child(form, order[i - 1])->x(), Child(form, order[i])->x());
        }
    }
    auto *proxy = Child(form, "btnProxy");
    EXPECT_EQ(Text(proxy), "Настроить...");
    EXPECT_LT(proxy->y(), Child(form, "btnRetry")->y()) << "above the others";
    EXPECT_GT(proxy->x(), Child(form, "btnIgnore")->x()) << "at the right";
    // Tab order is Retry, Abort, Ignore, then the settings button. Three Tabs from Retry therefore
    // reach "Настроить...", which the real X server test relies on.
    EXPECT_EQ(Child(form, "btnRetry")->nextInFocusChain(), Child(form, "btnAbort"));
    EXPECT_EQ(Child(form, "btnAbort")->nextInFocusChain(), Child(form, "btnIgnore"));
    EXPECT_EQ(Child(form, "btnIgnore")->nextInFocusChain(), proxy);
    EXPECT_EQ(form.DefaultButton(), Child<QPushButton>(form, "btnRetry"));
    EXPECT_EQ(form.CancelButton(), Child<QPushButton>(form, "btnAbort"));

    // Escape acts through the cancel button (Abort) and Return through the default button (Retry).
    // Closing the window gives Cancel, a result distinct from Abort.
    const std::pair<std::function<void(TInternetErrorForm &)>, ModalResult> ways[] = {
        {[](TInternetErrorForm &f) { Child<QPushButton>(f, "btnRetry")->click(); }, ModalResult::Retry},
        {[](TInternetErrorForm &f) { Child<QPushButton>(f, "btnAbort")->click(); }, ModalResult::Abort},
        {[](TInternetErrorForm &f) { Child<QPushButton>(f, "btnIgnore")->click(); }, ModalResult::Ignore},
        {[](TInternetErrorForm &f) { QTest::keyClick(&f, Qt::Key_Escape); }, ModalResult::Abort},
        {[](TInternetErrorForm &f) { QTest::keyClick(&f, Qt::Key_Return); }, ModalResult::Retry},
        {[](TInternetErrorForm &f) { f.close(); }, ModalResult::Cancel}};
    for (const auto &[act, expected] : ways) {
        // A fresh form for each way, since each ending finishes its modal run.
        TInternetErrorForm again(settings.Access(), "ошибка", {});
        EXPECT_EQ(RunModal(again, [&, &act = act] { act(again); }), expected);
    }
}

TEST_F(ProxyForms, ALongErrorMakesTheConnectionDialogTallerWithButtonsKeepingTheirPlace) {
    TInternetErrorForm shortForm(settings.Access(), "ошибка", {});
    std::string longError;
    // Twelve lines ending in \r\n, enough to make the label taller than it is for the one-word
    // error.
    for (int i = 0; i < 12; ++i) longError += "строка ошибки " + std::to_string(i) + "\r\n";
    TInternetErrorForm longForm(settings.Access(), longError, {});
    const int growth = longForm.MessageLabel()->height() - shortForm.MessageLabel()->height();
    EXPECT_GT(growth, 0);
    // The form grows by exactly the label's growth, and each button keeps its distance from the
    // bottom edge.
    EXPECT_EQ(longForm.height(), shortForm.height() + growth);
    for (const char *name : {"btnRetry", "btnAbort", "btnIgnore", "btnProxy"}) {
        EXPECT_EQ(longForm.height() - Child(longForm, name)->y(), shortForm.height() - Child(shortForm, name)->y())
            << name;
    }
}

// The settings dialog's three endings: OK stores the choice, Cancel stores nothing, and a write
// that fails is told to the user; in each case the error dialog comes back and waits for its answer.
TEST_F(ProxyForms, SettingsButtonOpensTheSettingsDialogAndComesBackWhateverHappened) {
    // storedType "" for cancel and a failed write: a new FakeSettings has no proxy.type, and
    // operator[] then reads an empty string. reported holds the reporter's text, a fixed prefix, a
    // blank line and then the exception's message.
    struct Case {
        const char *name;
        const char *button;
        bool failWrites;
        const char *storedType;
        std::vector<std::string> reported;
    } cases[] = {
        {"ok", "btnOk", false, "INTERNET_OPEN_TYPE_DIRECT", {}},
        {"cancel", "btnCancel", false, "", {}},
        {"failed write", "btnOk", true, "",
         {"Не удалось сохранить настройки доступа в Интернет:\r\n\r\nUnable to write to start.ini"}},
    };
    for (const Case &c : cases) {
        // A separate store per case, so writes and failWrites do not carry over between cases.
        FakeSettings store;
        store.failWrites = c.failWrites;
        std::vector<std::string> reported;
        bool errorVisibleWhileReported = false;
        // The reporter captures form by reference and records, at the moment it is called, whether
        // the error dialog is on screen.
        TInternetErrorForm form(store.Access(), "ошибка", [&](const std::string &message) {
            reported.push_back(message);
            errorVisibleWhileReported = form.isVisible();
        });
        bool settingsSeen = false;
        bool errorHiddenMeanwhile = false;
        ModalResult result = RunModal(form, [&] {
            // Registered before the click, because clicking btnProxy enters the settings dialog's
            // own modal loop and returns only after it ends.
            WhenShown<TProxySettingsForm>([&](TProxySettingsForm &settingsForm) {
                settingsSeen = true;
                errorHiddenMeanwhile = !form.isVisible();
                Child<QRadioButton>(settingsForm, "cbDirect")->click();
                Child<QPushButton>(settingsForm, c.button)->click();
            });
            Child<QPushButton>(form, "btnProxy")->click();
            // Back from the settings dialog: the error dialog is open again and still waits for an answer.
            EXPECT_TRUE(form.isVisible()) << c.name;
            // Returning from the settings dialog sets no result; the error dialog's loop is still
            // running.
            EXPECT_EQ(form.Result(), ModalResult::None) << c.name;
            Child<QPushButton>(form, "btnRetry")->click();
        });
        EXPECT_TRUE(settingsSeen) << c.name;
        EXPECT_TRUE(errorHiddenMeanwhile) << c.name;
        EXPECT_EQ(result, ModalResult::Retry) << c.name;
        EXPECT_EQ(store.values["proxy.type"], c.storedType) << c.name;
        EXPECT_EQ(reported, c.reported) << c.name;
        // The reporter runs while the error dialog is hidden, and the dialog is shown again only
        // afterwards.
        EXPECT_FALSE(errorVisibleWhileReported) << c.name << ": the message is shown while the error dialog is away";
    }
}

// A reporter that fails itself does not end the error dialog either.
TEST_F(ProxyForms, AFailingReporterStillBringsTheErrorDialogBack) {
    // With writes failing, OK in the settings dialog calls the reporter, which itself throws. The
    // error dialog must still reappear and answer Abort.
    settings.failWrites = true;
    TInternetErrorForm form(settings.Access(), "ошибка",
                            [](const std::string &) { throw std::runtime_error("no display"); });
    ModalResult result = RunModal(form, [&] {
        WhenShown<TProxySettingsForm>(
            [&](TProxySettingsForm &settingsForm) { Child<QPushButton>(settingsForm, "btnOk")->click(); });
        Child<QPushButton>(form, "btnProxy")->click();
        EXPECT_TRUE(form.isVisible());
        Child<QPushButton>(form, "btnAbort")->click();
    });
    EXPECT_EQ(result, ModalResult::Abort);
}

}  // namespace
}  // namespace zolm::starter
