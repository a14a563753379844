// The three message dialogs: captions, buttons in order with their results, default and cancel
// buttons, and the label sizing rule.
#include "starter/ui/message_forms.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTest>
#include <QWindow>
#include <memory>

#include "starter/ui/tests/qt_test_support.h"

namespace zolm::starter {
namespace {

using testing::Child;
using testing::RunModal;
using testing::TestApp;

// One expected button: its object name, its caption, and the result its click ends the modal loop
// with.
struct ButtonSpec {
    const char *name;
    const char *text;
    ModalResult result;
};

// escapeResult is the cancel button's result, because Escape clicks that button. For the
// one-button dialogs this is Ok rather than Cancel.
struct MessageFormCase {
    const char *name;
    std::function<std::unique_ptr<TMessageForm>(const std::string &)> make;
    const char *caption;
    std::vector<ButtonSpec> buttons;  // left to right
    const char *defaultButton;
    const char *cancelButton;
    ModalResult escapeResult;
};

// Lets googletest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const MessageFormCase &c, std::ostream *out) { *out << c.name; }

// The information form takes no text in its constructor; caption and text are set afterwards, in
// the same order as QtUserInterface::Information.
std::unique_ptr<TMessageForm> MakeInformation(const std::string &text) {
    auto form = std::make_unique<TInformationForm>();
    form->SetCaption("Обновление версии приложения");
    form->SetText(text);
    return form;
}

// In every case the first button is the default one; KeyboardAndCloseButton relies on this for
// Enter.
const MessageFormCase kCases[] = {
    {"Confirmation",
     [](const std::string &t) { return std::make_unique<TConfirmationForm>(t); },
     "Подтвердите выбор",
     {{"btnYes", "Да", ModalResult::Yes},
      {"btnNo", "Нет", ModalResult::No},
      {"btnCancel", "Отмена", ModalResult::Cancel}},
     "btnYes",
     "btnCancel",
     ModalResult::Cancel},
    {"Error",
     [](const std::string &t) { return std::make_unique<TErrorForm>(t); },
     "Ошибка выполнения",
     {{"btnClose", "Закрыть", ModalResult::Ok}},
     "btnClose",
     "btnClose",
     ModalResult::Ok},
    {"Information",
     MakeInformation,
     "Обновление версии приложения",
     {{"btnClose", "ОК", ModalResult::Ok}},
     "btnClose",
     "btnClose",
     ModalResult::Ok},
};

class MessageForm : public ::testing::TestWithParam<MessageFormCase> {
protected:
    void SetUp() override { TestApp(); }
};

TEST_P(MessageForm, CaptionTextAndButtonsInOrder) {
    const MessageFormCase &c = GetParam();
    auto form = c.make("Сообщение для пользователя");
    EXPECT_EQ(form->windowTitle().toStdString(), c.caption);
    EXPECT_EQ(form->MessageLabel()->text().toStdString(), "Сообщение для пользователя");
    // Only the height follows the text. The label starts at x 96 and ends at 729, 31 px short of
    // the 760 px width.
    EXPECT_EQ(form->MessageLabel()->geometry(), QRect(96, 24, 633, form->MessageLabel()->height()));
    EXPECT_EQ(form->size(), QSize(760, 150));
    int lastX = -1;
    for (const ButtonSpec &b : c.buttons) {
        auto *button = Child<QPushButton>(*form, b.name);
        ASSERT_NE(button, nullptr) << b.name;
        EXPECT_EQ(button->text().toStdString(), b.text);
        // lastX starts at -1, so any first button passes, and each later one must stand strictly
        // to the right of the one before.
        EXPECT_GT(button->x(), lastX) << b.name << " stands left of the one before it";
        EXPECT_GT(button->y(), form->MessageLabel()->geometry().bottom()) << "buttons stand below the text";
        lastX = button->x();
    }
    // Counting every push button also rules out a button the case does not list.
    EXPECT_EQ(form->findChildren<QPushButton *>().size(), static_cast<qsizetype>(c.buttons.size()));
    EXPECT_EQ(form->DefaultButton(), Child<QPushButton>(*form, c.defaultButton));
    EXPECT_TRUE(form->DefaultButton()->isDefault());
    EXPECT_EQ(form->CancelButton(), Child<QPushButton>(*form, c.cancelButton));
}

TEST_P(MessageForm, EachButtonEndsWithItsResult) {
    const MessageFormCase &c = GetParam();
    for (const ButtonSpec &b : c.buttons) {
        auto form = c.make("Текст");
        // ShowModal hides the form when its loop ends, which the next line checks.
        EXPECT_EQ(RunModal(*form, [&] { Child<QPushButton>(*form, b.name)->click(); }), b.result) << b.name;
        EXPECT_FALSE(form->isVisible());
    }
}

TEST_P(MessageForm, KeyboardAndCloseButton) {
    const MessageFormCase &c = GetParam();
    const ModalResult defaultResult = c.buttons.front().result;
    {
        auto form = c.make("Текст");
        EXPECT_EQ(RunModal(*form, [&] { QTest::keyClick(form.get(), Qt::Key_Escape); }), c.escapeResult) << "Escape";
    }
    {
        auto form = c.make("Текст");
        EXPECT_EQ(RunModal(*form, [&] { QTest::keyClick(form.get(), Qt::Key_Return); }), defaultResult) << "Enter";
    }
    {
        auto form = c.make("Текст");
        // Unlike Escape, the close button always gives Cancel, even for the one-button dialogs.
        EXPECT_EQ(RunModal(*form, [&] { form->close(); }), ModalResult::Cancel) << "close button";
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, MessageForm, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MessageLabelSizing, TenLinesMakeTheFormTallerByTheLabelsGrowth) {
    TestApp();
    TErrorForm oneLine("Одна строка");
    const int designLabelHeight = oneLine.MessageLabel()->height();
    EXPECT_EQ(oneLine.height(), 150) << "a one-line message keeps the design height";

    std::string tenLines;
    // This makes 10 lines with 9 CR LF breaks between them; ToQString turns them into line feeds
    // before the label measures.
    for (int i = 1; i <= 10; ++i) tenLines += "Строка " + std::to_string(i) + (i < 10 ? "\r\n" : "");
    TErrorForm tall(tenLines);
    const int growth = tall.MessageLabel()->height() - designLabelHeight;
    // Nine added lines must show as more than eight line spacings. With a spacing of 18 px, for
    // example, growth has to exceed 144 px.
    EXPECT_GT(growth, 8 * QFontMetrics(tall.MessageLabel()->font()).lineSpacing());
    EXPECT_EQ(tall.height(), 150 + growth);
    EXPECT_EQ(tall.width(), 760);
    auto *button = Child<QPushButton>(tall, "btnClose");
    // Holds because the button is moved by the label's growth, exactly as the form's height is.
    EXPECT_EQ(tall.height() - button->geometry().bottom(),
              oneLine.height() - Child<QPushButton>(oneLine, "btnClose")->geometry().bottom())
        << "the button keeps its distance from the bottom edge";
    EXPECT_GT(button->y(), tall.MessageLabel()->geometry().bottom());
}

TEST(MessageLabelSizing, LongWordWrappedTextGrowsAndInformationResizesOnEachText) {
    TestApp();
    TInformationForm form;
    form.SetText("короткий");
    EXPECT_EQ(form.height(), 150);
    std::string paragraph;
    for (int i = 0; i < 40; ++i) paragraph += "слово ";
    form.SetText(paragraph);
    EXPECT_GT(form.height(), 150);
    // SizeMessageLabel measures the change from the current height, so shrinking back to one line
    // returns the form to 150.
    form.SetText("снова короткий");
    EXPECT_EQ(form.height(), 150) << form.MessageLabel()->height();
}

TEST(MessageLabelSizing, MarkupInAMessageIsShownAsItStands) {
    TestApp();
    // The label keeps PlainText, so the tags and the ampersand appear as typed.
    TErrorForm form("<b>Ошибка</b> & <a href='x'>ссылка</a>");
    EXPECT_EQ(form.MessageLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(form.MessageLabel()->text().toStdString(), "<b>Ошибка</b> & <a href='x'>ссылка</a>");
}

}  // namespace
}  // namespace zolm::starter

namespace zolm::starter {
namespace {

// Key events as the window system delivers them to the dialog's window.
void SendKey(QWindow *window, QEvent::Type type, bool autoRepeat, quint64 time) {
    // Return with the text a real press carries; the time stamp is set so that a release and a
    // press can share one.
    QKeyEvent event(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), autoRepeat);
    event.setTimestamp(time);
    QCoreApplication::sendEvent(window, &event);
}

// Return held down since the dialog before: its release and the window system's repeats (marked as
// such, or a release and press of one time stamp) reach this dialog, which takes none of them; a
// fresh press after the key was let go answers it.
TEST(KeysOfTheDialogBefore, RepeatsOfAKeyPressedBeforeTheDialogAreNotTaken) {
    TestApp();
    TConfirmationForm form("Продолжить ?");
    ModalResult result = RunModal(form, [&] {
        // 300 ms is past the 200 ms settle time, so any press refused after this is refused as a
        // repeat, not as too early.
        QTest::qWait(300);  // past the first moments after showing, in which no press is taken
        QWindow *window = form.windowHandle();
        ASSERT_NE(window, nullptr);
        // Return was never pressed in this dialog: the release is filtered out and noted as not
        // its own.
        SendKey(window, QEvent::KeyRelease, false, 1000);
        // The press is marked as a repeat of a key this dialog never took, so it is dropped.
        SendKey(window, QEvent::KeyPress, true, 1040);
        SendKey(window, QEvent::KeyRelease, true, 1080);
        SendKey(window, QEvent::KeyRelease, false, 1120);
        // A press with the stamp of the release before it (1120) is paired with that release, and
        // the release was not the dialog's own, so it is dropped even though it is not marked.
        SendKey(window, QEvent::KeyPress, false, 1120);
        EXPECT_EQ(form.Result(), ModalResult::None) << "a repeat of the key before was taken";
        EXPECT_TRUE(form.isVisible());
        // After the key is let go, the press at 2000 matches no release stamp and is past the
        // settle time. It is taken, and Enter clicks the default Yes button.
        SendKey(window, QEvent::KeyRelease, false, 1150);
        SendKey(window, QEvent::KeyPress, false, 2000);
    });
    EXPECT_EQ(result, ModalResult::Yes);
}

}  // namespace
}  // namespace zolm::starter
