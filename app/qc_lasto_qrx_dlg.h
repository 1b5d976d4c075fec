// The main dialog of corvane on Qt Widgets: the controls of the template at
// their designed places, and the DialogView that the logic drives. All
// behaviour lives in DialogLogic; this class only shows and reads widgets.
// The library's calls run on one worker thread at a time; the callbacks it
// makes there reach the widgets through queued calls on the GUI thread.
#pragma once

#include <QDialog>
#include <QMap>
#include <QSettings>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "corvane_logic.h"

class QAbstractButton;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QEventLoop;
class QIcon;
class QLineEdit;
class QMenu;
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
    std::optional<int> runInBackground(const std::function<int()>& job) override;
    void stopWaiting() override;
    void setRunning(bool running) override;
    bool showAdvice(const std::string& text) override;
    std::string setting(const std::string& key) const override;
    void setSetting(const std::string& key, const std::string& value) override;
    void showRecentFiles(const std::vector<std::string>& files) override;
    std::string dataFolder() override;

    // Escape, the close box and Exit close the dialog when idle and cancel a run.
    void reject() override;

    // SIGINT, SIGTERM and SIGHUP: a run going on is cancelled as Cancel does
    // (the library removes its working files and partial output) and has
    // ended before end is called with the signal. By default end lets the
    // signal end the program as it would have without the handlers. For one
    // dialog of the process.
    void stopOnSignals(std::function<void(int)> end = endBySignal);
    static void endBySignal(int signal);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct Job;
    // Waits, with the window handling input, until an abandoned run has ended;
    // false when the user gave up waiting for it.
    bool finishWorker();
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
    QMenu* recentMenu_ = nullptr;
    mutable QSettings settings_;
    std::thread worker_;
    std::shared_ptr<Job> job_;       // the run the worker does now
    QEventLoop* waiting_ = nullptr;  // the loop of runInBackground, while it waits
    std::function<void(int)> endOnSignal_;
};

// The About box.
class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

// The program's icon and logo, drawn in code; the icon holds every size from
// 16 to 256 pixels so that high-DPI screens get a sharp one.
QPixmap corvaneLogo(int size);
QIcon corvaneIcon();

}  // namespace quillet::corvane
