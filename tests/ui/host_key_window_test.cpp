// The window's host key and passphrase dialogs: what each shows, its buttons, and the answer
// each button, Return and Escape give.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

#include "ui/HostKeyQuestion.h"

namespace {

// Runs drive on the modal dialog once the event loop shows it; a dialog that never shows fails
// the test instead of hanging it.
void WhenModal(const std::function<void(QWidget*)>& drive) {
    // The timer is queued before the caller opens its dialog and fires inside the event loop that
    // the dialog then runs. It takes its own copy of drive, because WhenModal has returned by
    // then. What drive itself captures by reference lives in the test function, which is still
    // waiting in the call that shows the dialog.
    QTimer::singleShot(0, [drive] {
        QWidget* modal = QApplication::activeModalWidget();
        // QVERIFY leaves just this lambda, not the test function. It marks the test as failed and
        // skips drive, which would otherwise get a null widget.
        QVERIFY(modal);
        drive(modal);
    });
}

// Sorted, so that a comparison does not depend on the order in which the box lists its buttons.
// The texts keep their mnemonic marks, as in "&Once".
QStringList ButtonTexts(const QMessageBox& box) {
    QStringList texts;
    for (QAbstractButton* b : box.buttons())
        texts << b->text();
    texts.sort();
    return texts;
}

// All but the other key types is fixed. unknownKeyQuestion looks for the same host, port, key type
// and fingerprint in the box's text, so a change here needs one there too.
THostKeyInfo Info(std::vector<std::string> otherTypes) {
    return THostKeyInfo{"sftp.example.org",
                        2222,
                        "ssh-ed25519",
                        "blob",
                        "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s",
                        std::move(otherTypes)};
}

}  // namespace

class HostKeyWindowTest : public QObject {
    Q_OBJECT
private slots:
    void unknownKeyQuestion_data();
    void unknownKeyQuestion();
    void refusedKeyIsAnErrorBoxWithoutQuestion();
    void passphraseQuestion_data();
    void passphraseQuestion();
};

void HostKeyWindowTest::unknownKeyQuestion_data() {
    // The button's text, "cancel" the box's Cancel button, or "escape" / "return" for the key.
    QTest::addColumn<QString>("press");
    // The expected answer travels as an int, which QFETCH can read without HostKeyAnswer being
    // registered as a meta type; the test casts the real answer the same way.
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("otherTypes");
    QTest::newRow("once") << "&Once" << static_cast<int>(HostKeyAnswer::Once) << false;
    QTest::newRow("always, other types known")
        << "&Always" << static_cast<int>(HostKeyAnswer::Always) << true;
    QTest::newRow("cancel") << "cancel" << static_cast<int>(HostKeyAnswer::Cancel) << false;
    QTest::newRow("escape") << "escape" << static_cast<int>(HostKeyAnswer::Cancel) << true;
    // Return must refuse the key: somebody who presses it without reading has not decided to trust
    // the server.
    QTest::newRow("return: the default")
        << "return" << static_cast<int>(HostKeyAnswer::Cancel) << false;
}

// The lambda acts as the user and copies what the box shows into locals. The comparisons wait
// until AskAboutHostKey has returned, since the box is not there to be read any more and a failed
// check in the lambda would not end the test.
void HostKeyWindowTest::unknownKeyQuestion() {
    QFETCH(QString, press);
    QFETCH(int, answer);
    QFETCH(bool, otherTypes);
    const THostKeyInfo info =
        Info(otherTypes ? std::vector<std::string>{"ecdsa-sha2-nistp256", "ssh-rsa"}
                        : std::vector<std::string>{});
    QString shown, title;
    QStringList buttons;
    bool cancelIsDefault = false;
    WhenModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        shown = box->text();
        title = box->windowTitle();
        buttons = ButtonTexts(*box);
        // Cancel is a standard button whose caption comes from Qt, so its text is read from the
        // button instead of being spelled out here. What remains is the pair of buttons the
        // question adds itself.
        buttons.removeOne(box->button(QMessageBox::Cancel)
                              ? box->button(QMessageBox::Cancel)->text()
                              : QString());
        cancelIsDefault = box->defaultButton() == box->button(QMessageBox::Cancel) &&
                          box->escapeButton() == box->button(QMessageBox::Cancel);
        if (press == QStringLiteral("escape") || press == QStringLiteral("return")) {
            // The key goes to the box and not to a button, so the box has to find its default or
            // escape button for it.
            QTest::keyClick(box,
                            press == QStringLiteral("escape") ? Qt::Key_Escape : Qt::Key_Return);
            return;
        }
        if (press == QStringLiteral("cancel")) {
            box->button(QMessageBox::Cancel)->click();
            return;
        }
        // Stops at the first match, because the click closes the box and there is nothing left to
        // look for.
        for (QAbstractButton* b : box->buttons())
            if (b->text() == press) {
                b->click();
                return;
            }
        box->done(-1);  // a missing button fails the row below
    });
    // Blocks until the lambda queued above has closed the box, so WhenModal has to come first.
    const HostKeyAnswer got = AskAboutHostKey(nullptr, info);
    QCOMPARE(static_cast<int>(got), answer);
    QCOMPARE(title, QStringLiteral("Host key"));
    // Besides Cancel, the two that trust the key.
    QCOMPARE(buttons, QStringList({QStringLiteral("&Always"), QStringLiteral("&Once")}));
    QVERIFY(cancelIsDefault);
    for (const char* part : {"sftp.example.org (port 2222)", "ssh-ed25519",
                             "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s"})
        QVERIFY2(shown.contains(QString::fromUtf8(part)), qPrintable(shown));
    // Compared with otherTypes instead of just verified, so the row without other types also
    // proves that the sentence is absent.
    QCOMPARE(shown.contains(
                 QStringLiteral("known by another kind of key: ecdsa-sha2-nistp256, ssh-rsa.")),
             otherTypes);
    // The shorter phrase catches a sentence with an empty or differently written list, which the
    // full text above would miss.
    QCOMPARE(shown.contains(QStringLiteral("another kind")), otherTypes);
}

void HostKeyWindowTest::refusedKeyIsAnErrorBoxWithoutQuestion() {
    const std::string message =
        "The host key of [sftp.example.org]:2222 has changed: the server shows the ssh-ed25519 "
        "key with fingerprint SHA256:abc, but /root/.ssh/known_hosts line 4 records another.";
    QString shown;
    QStringList buttons;
    bool okOnly = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    WhenModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        shown = box->text();
        buttons = ButtonTexts(*box);
        // Both halves count: one button in all, and that one is OK, so the box offers no way to
        // accept the key.
        okOnly = box->buttons().size() == 1 && box->button(QMessageBox::Ok);
        icon = box->icon();
        // A message box with a single button takes Escape as that button, so this closes it and
        // lets ShowRefusedHostKey return.
        QTest::keyClick(box, Qt::Key_Escape);
    });
    ShowRefusedHostKey(nullptr, message);
    QCOMPARE(shown, QString::fromStdString(message));
    QCOMPARE(icon, QMessageBox::Critical);
    QVERIFY2(okOnly, qPrintable(buttons.join(QLatin1Char(','))));
}

void HostKeyWindowTest::passphraseQuestion_data() {
    // "ok"/"cancel" click that button; "return"/"escape" press the key in the field.
    QTest::addColumn<QString>("press");
    QTest::addColumn<bool>("answered");
    QTest::newRow("ok") << "ok" << true;
    QTest::newRow("return") << "return" << true;
    QTest::newRow("cancel") << "cancel" << false;
    QTest::newRow("escape") << "escape" << false;
}

// Works like unknownKeyQuestion: the lambda types and answers while AskForPassphrase blocks, and
// the checks run on the copies afterwards.
void HostKeyWindowTest::passphraseQuestion() {
    QFETCH(QString, press);
    QFETCH(bool, answered);
    const QString typed = QStringLiteral("s3cret phrase");
    QString label, title, shownText;
    bool hidden = false;
    WhenModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QDialog*>(modal);
        QVERIFY(dialog);
        title = dialog->windowTitle();
        // All label texts are joined, so the check for the file name does not depend on which
        // label carries it.
        for (auto* l : dialog->findChildren<QLabel*>())
            label += l->text();
        // The field is found by its object name, so renaming it in the dialog makes this test
        // fail.
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("Passphrase_LEdit_"));
        auto* box = dialog->findChild<QDialogButtonBox*>();
        if (!edit || !box) {
            // Ends the dialog so that the test can go on. shownText stays empty then, and its
            // comparison with the typed text reports the failure.
            dialog->done(-1);
            return;
        }
        QTest::keyClicks(edit, typed);
        // Checks the setting and its effect: the field is in password mode, and what it displays
        // differs from what was typed.
        hidden = edit->echoMode() == QLineEdit::Password && edit->displayText() != typed;
        shownText = edit->text();
        if (press == QStringLiteral("return") || press == QStringLiteral("escape")) {
            // Pressed in the field, where the focus is while typing, so the key has to reach the
            // dialog's buttons from there.
            QTest::keyClick(edit,
                            press == QStringLiteral("return") ? Qt::Key_Return : Qt::Key_Escape);
            return;
        }
        box->button(press == QStringLiteral("ok") ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)
            ->click();
    });
    const std::optional<std::string> got = AskForPassphrase(nullptr, "/home/me/.ssh/id_ed25519");
    QCOMPARE(title, QStringLiteral("Key passphrase"));
    QVERIFY2(label.contains(QStringLiteral("/home/me/.ssh/id_ed25519")), qPrintable(label));
    QCOMPARE(shownText, typed);
    QVERIFY(hidden);
    QVERIFY(!label.contains(typed));
    // The optional tells a refusal from an answer: Cancel and Escape give no value at all, not an
    // empty string.
    QCOMPARE(got.has_value(), answered);
    if (answered)
        QCOMPARE(QString::fromStdString(*got), typed);
}

QTEST_MAIN(HostKeyWindowTest)
#include "host_key_window_test.moc"
