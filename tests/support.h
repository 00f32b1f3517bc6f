// Shared by the window tests: a window whose messages are recorded instead of shown, pointed at
// an in-process simulator on loopback, and keystrokes that carry any character.
#pragma once

#include "LabeledControls.h"
#include "MainUnit.h"
#include "StringGrid.h"
#include "UserNotice.h"
#include "exchange.h"
#include "simulator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <QtTest>

#include <dirent.h>
#include <memory>
#include <random>

namespace test {

struct RecordingNotice : korvel::ui::UserNotice {
    RecordingNotice(QStringList& messages, QStringList& errors)
        : messages(messages), errors(errors) {}
    void showMessage(const QString& text) override { messages << text; }
    void showError(const QString& text) override { errors << text; }
    QStringList& messages;
    QStringList& errors;
};

// Short waits so that a silent device costs a third of a second, not thirty.
inline constexpr korvel::link::Timings kShortTimings{.connect = std::chrono::milliseconds(3000),
                                                     .answer = std::chrono::milliseconds(300),
                                                     .collect = std::chrono::milliseconds(1000)};
inline constexpr korvel::client::Limits kShortLimits = kShortTimings;

enum class Boxes { Recorded, Real };

struct Window {
    explicit Window(korvel::client::Limits limits = kShortLimits, Boxes boxes = Boxes::Recorded) {
        MainFormOptions options;
        options.limits = limits;
        if (boxes == Boxes::Recorded)
            options.notice = std::make_unique<RecordingNotice>(messages, errors);
        form = std::make_unique<TMainForm>(std::move(options));
    }

    // Every test that runs a device command talks to the simulator on loopback only.
    void pointAt(const korvel::sim::Simulator& simulator) {
        form->edIP->setText("127.0.0.1");
        form->sePort->setValue(simulator.port());
    }

    bool showAndActivate() {
        form->show();
        form->activateWindow();
        return QTest::qWaitForWindowActive(form.get());
    }

    QStringList log() const { return form->Memo1->toPlainText().split('\n'); }
    // The window's own event loop runs until the command out has come back and been shown.
    bool finishCommand(int timeoutMs = 60000) const {
        return QTest::qWaitFor([this] { return !form->commandRunning(); }, timeoutMs);
    }
    QString value(int row) const { return form->sg->cell(2, row); }

    QStringList messages;
    QStringList errors;
    std::unique_ptr<TMainForm> form;
};

// Sends one key press and release carrying `text`, as a keyboard with that character would.
inline void typeChar(QWidget* widget, QChar c) {
    // Printable ASCII characters share their code with their Qt key.
    const auto key =
        c.unicode() > 0x20 && c.unicode() < 0x7f ? Qt::Key(c.toUpper().unicode()) : Qt::Key_unknown;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, press.key(), Qt::NoModifier, QString(c));
    QApplication::sendEvent(widget, &release);
}

// Types into whatever has the focus, so the first key may open an editor that takes the rest.
inline void typeText(const QString& text) {
    for (QChar c : text)
        typeChar(QApplication::focusWidget(), c);
}

// Closes the next modal box once it shows, keeping its title and text.
struct ModalCatcher {
    QString title;
    QString text;
    QString objectName;
    int shown = 0;

    void arm() {
        QTimer::singleShot(0, [this] { poll(); });
    }
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(10, [this] { poll(); });
            return;
        }
        ++shown;
        title = box->windowTitle();
        text = box->text();
        objectName = box->objectName();
        QCOMPARE(box->buttons().size(), 1);
        box->buttons().first()->click();
    }
};

// Closes every modal box as it shows, the way a user would: Return, Escape, or a mouse click
// on its button. It looks for the box from a zero-delay timer, so it finds it inside the
// box's own event loop; it stops looking when it goes.
struct BoxCloser {
    enum How { Return, Escape, Click };
    explicit BoxCloser(How how) : how(how) { arm(); }

    How how;
    // When set, each box is closed by a way drawn from it instead.
    std::mt19937* random = nullptr;
    QStringList texts;
    QStringList objectNames;

    void arm() {
        QTimer::singleShot(0, &context_, [this] { poll(); });
    }

private:
    void poll() {
        // A user answers a box that has taken the focus, as the window system gives it.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box->isActiveWindow())
            close(box);
        arm();
    }
    void close(QMessageBox* box) {
        texts << box->text();
        objectNames << box->objectName();
        QWidget* focus = box->focusWidget() ? box->focusWidget() : box;
        switch (random ? How(std::uniform_int_distribution(0, 2)(*random)) : how) {
        case Return: QTest::keyClick(focus, Qt::Key_Return); break;
        case Escape: QTest::keyClick(focus, Qt::Key_Escape); break;
        case Click: QTest::mouseClick(box->buttons().first(), Qt::LeftButton); break;
        }
    }
    QObject context_;
};

// A port on loopback where nothing listens: a simulator's, once it has stopped.
inline int closedPort() {
    korvel::sim::Simulator probe;
    probe.start();
    const int port = probe.port();
    probe.stop();
    return port;
}

// Bytes as the log shows them, without the trailing blank: "03 0A FF".
inline QByteArray hex(const std::vector<std::uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()))
        .toHex(' ')
        .toUpper();
}

// Descriptors this process holds open, to show that nothing leaks one.
inline int openDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

inline void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);
}

} // namespace test
