// The "Log Event" page: a read-only log control filling the page, white text on a
// dark cyan ground. Lines are only ever appended at the end, through a cursor, so
// appending costs the same however long the log has grown.
#pragma once

#include <QDialog>
#include <QFont>
#include <QPlainTextEdit>

namespace zelmor::ui {

// The log control. Space or Ctrl+C typed into it empties the log; the character then
// gets the control's default handling (being read-only, it never enters the text).
class CzelmorLogEventRichEdit final : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CzelmorLogEventRichEdit(QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnChar(QKeyEvent* event);
};

class CzelmorTPToolTabCtrlDlg1 final : public QDialog {
    Q_OBJECT
public:
    explicit CzelmorTPToolTabCtrlDlg1(QWidget* parent);

    // Builds the control, its colours, font and initial text.
    bool OnInitDialog();
    // One-pixel inset at the left and top, reaching the page's right and bottom edges.
    void FitLogControl();
    // Inserts text unchanged at the end, leaves the insertion point after it and
    // gives the log the keyboard focus.
    void AppendLog(const QString& text);

    QFont m_fontLog;
    CzelmorLogEventRichEdit* m_wndLog = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // An Escape for the page or the log control ends here: a dialog would otherwise
    // take it as Cancel and hide itself.
    bool PreTranslateMessage(QEvent* event);
};

}  // namespace zelmor::ui
