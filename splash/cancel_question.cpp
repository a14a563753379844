// The cancel question's layout: the message dialogs' sizes and positions, buttons at the bottom.
#include "splash/cancel_question.h"

#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "starter/ui/dialog_icons.h"
#include "starter/ui/skin_manager_form.h"

namespace zolm::splash {
namespace {

constexpr int kWidth = 760;
constexpr int kHeight = 150;
constexpr int kLabelWidth = 633;
constexpr int kButtonWidth = 110;
constexpr int kButtonHeight = 30;
constexpr int kButtonGap = 12;
constexpr int kBottomMargin = 20;

}  // namespace

TCancelQuestionForm::TCancelQuestionForm(QWidget *splash)
    : QDialog(splash, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("TCancelQuestionForm"));
    setWindowTitle(QString::fromUtf8(kCancelCaption));
    setStyleSheet(starter::BuiltInSkinStyleSheet(QString::fromLatin1(starter::kBuiltInSkinName)));
    QFont font(QStringLiteral("Verdana"));
    font.setPixelSize(15);
    setFont(font);

    auto *picture = new QLabel(this);
    picture->setPixmap(starter::DialogPicture(starter::DialogIcon::Question));
    picture->setGeometry(24, 24, 48, 48);

    auto *message = new QLabel(QStringLiteral("lblMessage"), this);
    message->setObjectName(QStringLiteral("lblMessage"));
    message->setFont(font);  // the style sheet stops the form's font from reaching its children
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->ensurePolished();
    // The design holds one line; every further line makes the form taller by its height, as in the
    // starter's message dialogs.
    const int designHeight = message->heightForWidth(kLabelWidth);
    message->setText(QString::fromUtf8(kCancelQuestion));
    const int textHeight = message->heightForWidth(kLabelWidth);
    message->setGeometry(96, 24, kLabelWidth, textHeight);
    const int height = kHeight + std::max(0, textHeight - designHeight);
    setFixedSize(kWidth, height);

    const int y = height - kBottomMargin - kButtonHeight;
    auto *yes = new QPushButton(QStringLiteral("Да"), this);
    yes->setObjectName(QStringLiteral("btnYes"));
    yes->setFont(font);
    yes->setGeometry(96, y, kButtonWidth, kButtonHeight);
    auto *no = new QPushButton(QStringLiteral("Нет"), this);
    no->setObjectName(QStringLiteral("btnNo"));
    no->setFont(font);
    no->setGeometry(96 + kButtonWidth + kButtonGap, y, kButtonWidth, kButtonHeight);
    // "Нет" is the default: a key held since the Escape that opened the question must not stop the
    // update.
    no->setDefault(true);
    no->setFocus();
    connect(yes, &QPushButton::clicked, this, &QDialog::accept);
    connect(no, &QPushButton::clicked, this, &QDialog::reject);
}

}  // namespace zolm::splash
