// The splash window in the test's own process (Qt's offscreen platform): while the progress block
// shows an update running, Escape and closing ask the cancel question instead of ending the splash;
// the answer reaches the block; when the update ends, an open question goes away unanswered.
#include "splash/splash_form.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <random>

#include "platform/progress_block.h"
#include "splash/cancel_question.h"

namespace {

using zolm::platform::ProgressBlock;
using zolm::platform::ProgressPhase;
using zolm::splash::TCancelQuestionForm;

std::string UniquePrefix() {
    static std::mt19937_64 random{std::random_device{}()};
    return "SPLASH-FORM-TEST-" + std::to_string(getpid()) + "-" + std::to_string(random());
}

class SplashForm : public ::testing::Test {
protected:
    // One QApplication serves the whole suite and is made only if none exists yet. Quitting on the
    // last closed window is switched off, so closing the splash or a question does not end Qt's
    // event handling for later tests.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "splash_form_tests";
        static char *argv[] = {name, nullptr};
        if (qApp == nullptr) new QApplication(argc, argv);
        qApp->setQuitOnLastWindowClosed(false);
    }
    void SetUp() override {
        prefix_ = UniquePrefix();
        // The test holds the writing side of the progress block, created before the form is built.
        writer_.emplace(ProgressBlock::Create(prefix_));
        form_ = std::make_unique<TForm1>(prefix_, QString(), false);
        form_->show();
    }
    void TearDown() override {
        // The form goes first, and its destructor removes the block's name; Remove then clears the
        // name if it is still there.
        form_.reset();
        writer_.reset();
        ProgressBlock::Remove(prefix_);
    }
    // Only a visible question counts, since an answered one may stay a child of the form until it
    // is deleted.
    TCancelQuestionForm *Question() const {
        for (TCancelQuestionForm *q : form_->findChildren<TCancelQuestionForm *>()) {
            if (q->isVisible()) return q;
        }
        return nullptr;
    }
    // Writes 5 of 10 bytes and no files, then reads the block at once instead of waiting for the
    // 200 ms check.
    void Publish(ProgressPhase phase) {
        writer_->Publish(phase, 5, 10, 0, 0);
        form_->RefreshProgress();
    }
    // Runs queued events so that a question opened or closed by a key or click has taken effect.
    void Settle() { QCoreApplication::processEvents(); }

    std::string prefix_;
    std::optional<ProgressBlock> writer_;
    std::unique_ptr<TForm1> form_;
};

TEST_F(SplashForm, EscapeWhileDownloadingAsksAndYesSetsTheCancelRequest) {
    Publish(ProgressPhase::Downloading);
    QTest::keyClick(form_.get(), Qt::Key_Escape);
    Settle();
    TCancelQuestionForm *question = Question();
    ASSERT_NE(question, nullptr) << "Escape did not ask";
    EXPECT_TRUE(form_->isVisible());
    EXPECT_EQ(question->windowTitle(), QStringLiteral("Подтвердите выбор"));
    EXPECT_EQ(question->width(), 760);
    QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("btnYes")), Qt::LeftButton);
    Settle();
    // Yes reaches both the block and the form's own snapshot, and the splash stays shown.
    EXPECT_TRUE(writer_->CancelRequested());
    EXPECT_TRUE(form_->isVisible());
    EXPECT_TRUE(form_->Progress().cancelRequested);
}

// Нет, the default button (Return), and Escape in the question all keep the download going.
TEST_F(SplashForm, NoReturnAndEscapeInTheQuestionKeepTheDownload) {
    Publish(ProgressPhase::Installing);
    // Three rounds run on the same form: each answer must close its question, or the next Escape
    // would only raise the old one.
    for (int answer = 0; answer < 3; ++answer) {
        QTest::keyClick(form_.get(), Qt::Key_Escape);
        Settle();
        TCancelQuestionForm *question = Question();
        ASSERT_NE(question, nullptr) << answer;
        if (answer == 0) QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("btnNo")), Qt::LeftButton);
        if (answer == 1) QTest::keyClick(question, Qt::Key_Return);
        if (answer == 2) QTest::keyClick(question, Qt::Key_Escape);
        Settle();
        EXPECT_EQ(Question(), nullptr) << answer;
        EXPECT_FALSE(writer_->CancelRequested()) << answer;
        EXPECT_TRUE(form_->isVisible()) << answer;
    }
}

TEST_F(SplashForm, ClosingWhileAnUpdateRunsAsksInsteadOfClosing) {
    Publish(ProgressPhase::Downloading);
    // close() returns false because the close is refused while the update runs.
    EXPECT_FALSE(form_->close());
    Settle();
    EXPECT_TRUE(form_->isVisible());
    ASSERT_NE(Question(), nullptr);
    // A second Escape while the question is open opens no second question.
    QTest::keyClick(form_.get(), Qt::Key_Escape);
    Settle();
    // Counts every question child, visible or not, so a second one that was made and hidden would
    // still show up here.
    EXPECT_EQ(form_->findChildren<TCancelQuestionForm *>().size(), 1);
}

TEST_F(SplashForm, TheQuestionGoesUnansweredWhenTheUpdateEnds) {
    Publish(ProgressPhase::Downloading);
    QTest::keyClick(form_.get(), Qt::Key_Escape);
    Settle();
    ASSERT_NE(Question(), nullptr);
    // The finished phase, read by RefreshProgress, withdraws the open question without any answer
    // reaching the block.
    Publish(ProgressPhase::Finished);
    Settle();
    EXPECT_EQ(Question(), nullptr);
    EXPECT_FALSE(writer_->CancelRequested());
}

TEST_F(SplashForm, NoUpdateRunningEscapeEndsTheSplash) {
    Publish(ProgressPhase::Finished);
    QTest::keyClick(form_.get(), Qt::Key_Escape);
    Settle();
    EXPECT_EQ(Question(), nullptr);
    EXPECT_FALSE(form_->isVisible());
}

}  // namespace
