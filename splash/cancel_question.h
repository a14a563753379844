// The splash's question while an update downloads or installs: stop it? In the starter's question
// dialog look (Opus skin, question picture, 760x150, the message at 96,24), with "Да" and "Нет";
// Escape and closing answer "Нет". Opened without blocking, above the splash it belongs to.
#pragma once

#include <QDialog>

namespace zolm::splash {

inline constexpr char kCancelCaption[] = "Подтвердите выбор";
inline constexpr char kCancelQuestion[] =
    "Прервать обновление приложения ? Загрузка будет остановлена, и запустится установленная сейчас версия.";

class TCancelQuestionForm : public QDialog {
    Q_OBJECT
public:
    // Accepted: "Да"; rejected: "Нет", Escape or closed.
    explicit TCancelQuestionForm(QWidget *splash);
};

}  // namespace zolm::splash
