// Pasting from a clipboard that holds no text: the log's text control reads the first format of
// whatever it is handed and crashes on data with none, and a line edit replaces its selection
// with nothing. A paste with nothing to insert is dropped before any control sees it, so it
// changes nothing. A paste with text is inserted here, from the one asking of the clipboard that
// the paste makes: a clipboard owner that never answers costs one time limit, not several.
#pragma once

#include <QClipboard>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <optional>

class QWidget;

namespace korvel::ui {

// The text a paste from the clipboard (or the selection) would insert; none when it holds
// none or only empty text.
std::optional<QString> textToPaste(QClipboard::Mode mode);

// Watches every editable control inside `window`, including editors opened later.
class PasteGuard : public QObject {
public:
    explicit PasteGuard(QWidget* window);
    ~PasteGuard() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void paste(QObject* watched, const QString& text, std::optional<QPoint> at);

    struct Asked {
        bool byKey;
        std::optional<QString> text;
    };
    QPointer<QWidget> window_;
    // The answer of the paste under way, for the second event of its gesture.
    std::optional<Asked> asked_;
};

} // namespace korvel::ui
