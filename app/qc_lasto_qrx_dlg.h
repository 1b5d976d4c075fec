// The main dialog of corvane on Qt Widgets: the controls of the template at
// their designed places, and the DialogView that the logic drives. All
// behaviour lives in DialogLogic; this class only shows and reads widgets.
#pragma once

#include <QDialog>
#include <QMap>
#include <string>

#include "corvane_logic.h"

class QAbstractButton;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace quillet::corvane {

class QcLastoQrxDlg : public QDialog, public DialogView {
    Q_OBJECT

public:
    QcLastoQrxDlg(Library& library, const std::string& commandLineFile, QWidget* parent = nullptr);
    ~QcLastoQrxDlg() override;

    // The control with a template id (edit fields, buttons, Messages box,
    // progress bar), or nullptr.
    QWidget* control(int id) const;
    DialogLogic& logic() { return logic_; }

    // DialogView
    std::string text(int id) const override;
    void setText(int id, const std::string& text) override;
    bool isChecked(int id) const override;
    void setChecked(int id, bool checked) override;
    BoxAnswer showMessageBox(const std::string& text, BoxStyle style) override;
    void appendMessage(const std::string& text) override;
    void setProgressRange(int low, int high, int step) override;
    void setProgress(int percent) override;
    std::optional<std::string> chooseFile(const FileDialogRequest& request) override;
    bool startProcess(const std::string& program, const std::vector<std::string>& args) override;
    void showAbout() override;

private:
    void buildControls();
    QPushButton* addButton(int id, const char* caption, int x, int y, int w, int h);
    QLineEdit* addEdit(int id, int x, int y, int w, int h);
    QAbstractButton* addRadio(int id, const char* caption, int x, int y, int w, int h);
    void addGroup(const char* caption, int x, int y, int w, int h);
    void addLabel(const char* caption, int x, int y, int w, int h);

    DialogLogic logic_;
    QMap<int, QWidget*> controls_;
    QPlainTextEdit* messages_ = nullptr;
    QProgressBar* progress_ = nullptr;
};

// The About box.
class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

// The program's icon and logo, drawn in code.
QPixmap corvaneLogo(int size);

}  // namespace quillet::corvane
