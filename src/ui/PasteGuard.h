// Pasting from a clipboard that holds no text: the log's text control reads the first format of
// whatever it is handed and crashes on data with none, and a line edit replaces its selection
// with nothing. A paste with nothing to insert is dropped before any control sees it, so it
// changes nothing.
#pragma once

#include <QClipboard>
#include <QObject>
#include <QPointer>

class QWidget;

namespace korvel::ui {

// True when the clipboard (or the selection) holds text that a paste would insert.
bool hasTextToPaste(QClipboard::Mode mode);

// Watches every editable control inside `window`, including editors opened later.
class PasteGuard : public QObject {
public:
    explicit PasteGuard(QWidget* window);
    ~PasteGuard() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
};

} // namespace korvel::ui
