// The main window: the register grid on the left, the connection, range and text groups above
// the log on the right. Every device command is a handler that builds a typed request and hands
// it to the client session; the window's event loop goes on until the outcome comes back, and
// the window shows it.
#pragma once

#include "UserNotice.h"
#include "client.h"
#include "protocol.h"
#include "session.h"
#include "registers.h"
#include "text_registers.h"

#include <QWidget>

#include <memory>
#include <optional>

class QAction;
class QGroupBox;
class QMenu;
class QPushButton;
class QScrollArea;

namespace korvel::ui {
class QueuedNotice;
class LabeledEdit;
class LabeledSpinEdit;
class CommandRunner;
class WindowWait;
class LimitedEdit;
class LogView;
class StringGrid;
} // namespace korvel::ui

struct MainFormOptions {
    korvel::client::Limits limits = korvel::client::kDeviceLimits;
    // Where messages and error reports go; dialog boxes when not given.
    std::unique_ptr<korvel::ui::UserNotice> notice;
};

class TMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TMainForm(MainFormOptions options = MainFormOptions(), QWidget* parent = nullptr);
    ~TMainForm() override;

    // Starts the exchange of `command` with the module in the boxes; false when it cannot
    // start (the user has been told). Its outcome arrives later, on the window's event loop.
    bool SendByTCP(korvel::client::Command command);
    void RefreshSG();
    void Init_SG();
    void CreateTextFromRegs();
    void LogReceive();

    // A command is out and its outcome not yet in: the window takes no input.
    bool commandRunning() const;
    // What came of the last command that finished.
    const korvel::client::Outcome& lastOutcome() const { return lastOutcome_; }

    // Register grid
    QGroupBox* GroupBox1;
    korvel::ui::StringGrid* sg;
    QMenu* pmSendOneReg;
    QAction* pmSendRegister;

    // Every control lies on this area at its design position; a window smaller than the
    // design scrolls it.
    QScrollArea* ScrollBox;
    QWidget* ClientArea;

    // Right-hand side: the controls above the log
    QWidget* PanelClient;
    QWidget* PanelTop;

    // Connection
    QGroupBox* gbClient;
    korvel::ui::LabeledEdit* edIP;
    korvel::ui::LabeledSpinEdit* sePort;

    // Register range and device commands
    QGroupBox* gbReadRegs;
    korvel::ui::LabeledSpinEdit* edRRStart;
    korvel::ui::LabeledSpinEdit* edRRNums;
    QPushButton* btnSendRR;
    QPushButton* btnWriteRangeRegs;
    QPushButton* btnRestartSend;
    QPushButton* btnReadAllRegs;

    // Display text
    QGroupBox* gbText;
    korvel::ui::LimitedEdit* edText;
    QPushButton* BitBtn1;

    // Log
    korvel::ui::LogView* Memo1;

    // The device's registers as last read or edited, and the grid's current row.
    korvel::RegisterTable Regs{};
    int SelRow = 1;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void setupWindow();
    void placeOn(const QRect& available);
    void fitFrame();
    void setupGrid();
    void setupPanels();
    void setupClientGroup();
    void setupRangeGroup();
    void setupTextGroup();
    void setupLog();
    void setupTabOrder();
    void connectHandlers();
    void scrollIntoView(QWidget* focused);

    void FormCreate();
    void btnSendClick();
    void btnSendRRClick();
    void btnReadAllRegsClick();
    void btnRestartSendClick();
    void sgSetEditText(int ACol, int ARow, const QString& Value);
    void sgEditorClosed(int ACol, int ARow);
    void sgSelectCell(int ACol, int ARow);
    void pmSendRegisterClick();
    void btnWriteRangeRegsClick();

    // Runs a handler; an error that escapes it ends it and is reported, and the window goes on.
    template <class Handler> void guarded(Handler&& handler);
    void reportError(const QString& message);
    void refuseCellEdit(int row, const QString& value, const QString& message);

    std::optional<korvel::RegisterRange> rangeFromBoxes();
    void runCommand(korvel::client::Command command);
    void exchangeFinished(const korvel::client::Command& command, korvel::client::Outcome outcome);
    bool reportExchange(const korvel::client::Outcome& outcome);
    void showAnswer(const korvel::client::Command& command);
    void logEntry(const QString& entry);

    korvel::ui::CommandRunner* runner_;
    // From the start of a command until its outcome is in, and the keys after a click it
    // dropped.
    std::unique_ptr<korvel::ui::WindowWait> wait_;
    korvel::client::Outcome lastOutcome_;
    std::unique_ptr<korvel::ui::UserNotice> notice_;
    // Reports raised inside the grid editor's own keystroke, shown once it is over.
    korvel::ui::QueuedNotice* laterNotice_;
    // The last refused cell number, so the editor's closing does not report it again.
    std::optional<std::pair<int, QString>> refusedEdit_;
    // The log moves to its last line on the next turn of the event loop.
    bool logFollowPending_ = false;
    // The window has made room for the frame of its window manager.
    bool frameFitted_ = false;
};
