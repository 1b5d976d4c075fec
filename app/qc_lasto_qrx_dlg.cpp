/*
 * Builds the main dialog and the About box in Qt, and does for the dialog's logic what needs a
 * window: fields, boxes, settings, the viewer's start and the worker thread. Clicks, edits and
 * drops go to logic_, which calls back into the same dialog. A library job runs on worker_ while a
 * nested event loop keeps the window responsive, and its reports reach the GUI thread as queued
 * calls. job_ holds the state of the run and waiting_ the loop that waits for it; an earlier
 * worker must be joined before a new one starts. Stop signals come in through a pipe and end a run
 * like Cancel.
 */
#include "qc_lasto_qrx_dlg.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStringList>
#include <QTextCursor>
#include <QThread>
#include <QToolButton>
#include <QUrl>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "dialog_units.h"

namespace quillet::corvane {

namespace {

// Texts of the logic are UTF-8. The length is passed along, so the conversion does not stop at a
// zero byte.
QString qs(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The local files of a drag, in order.
QStringList localFiles(const QMimeData* mime) {
    // A drag without URLs gives an empty list, and links to web pages are left out, as they have
    // no local path.
    QStringList files;
    if (mime == nullptr || !mime->hasUrls()) return files;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) files << url.toLocalFile();
    return files;
}

// The signals that stop the program, and the pipe their handler writes them
// to: the handler only writes, the GUI thread reads.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Global because a signal handler gets no object to work on. Index 0 is the reading end, 1 the
// writing end; -1 means the pipe has not been made yet.
int g_signalPipe[2] = {-1, -1};

// Little is allowed inside a signal handler, but write is. errno is put back because the handler
// may interrupt code that is about to read it.
void onStopSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    (void)!::write(g_signalPipe[1], &number, 1);
    errno = saved;
}

}  // namespace

// One run on the worker thread: its status once it is done.
struct QcLastoQrxDlg::Job {
    // The worker stores status first and done after it. As done is atomic, a thread that sees it
    // true also sees the finished status, which therefore needs no lock.
    std::atomic<bool> done{false};
    int status = 0;
};

QIcon corvaneIcon() {
    QIcon icon;
    // Each size is drawn on its own instead of scaled from one picture, so the small icons keep
    // clear edges.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(corvaneLogo(size));
    return icon;
}

QPixmap corvaneLogo(int size) {
    QPixmap pixmap(size, size);
    // A new pixmap has undefined contents; clearing it leaves the corners outside the rounded
    // square transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(31, 84, 140));
    painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.18, size * 0.18);
    // A few "points" on a grid of sub-cells.
    painter.setBrush(QColor(250, 200, 60));
    // The square is six cells wide and the points use columns and rows 1 to 4. A dot fills 0.7 of
    // its cell with 0.15 free on each side: at size 48 a cell is 8 pixels, so {1, 4} is drawn at
    // (9.2, 33.2), 5.6 wide.
    const double cell = size / 6.0;
    const int cells[][2] = {{1, 4}, {2, 3}, {2, 4}, {3, 2}, {3, 4}, {4, 1}, {4, 3}, {4, 4}};
    for (const auto& c : cells)
        painter.drawEllipse(
            QRectF(c[0] * cell + cell * 0.15, c[1] * cell + cell * 0.15, cell * 0.7, cell * 0.7));
    return pixmap;
}

QcLastoQrxDlg::QcLastoQrxDlg(Library& library, const std::string& commandLineFile, QWidget* parent)
    : QDialog(parent), logic_(*this, library) {
    setWindowTitle(QString::fromUtf8(texts::kTitle));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);
    // Must come before buildControls, which takes the size of a dialog unit from this font.
    setFont(dialogFont());
    setWindowIcon(corvaneIcon());
    setAcceptDrops(true);
    buildControls();
    // Runs over controls_, so a control has to be registered by buildControls to get its tooltip.
    for (auto it = controls_.cbegin(); it != controls_.cend(); ++it)
        it.value()->setToolTip(qs(toolTipFor(it.key())));
    // editingFinished comes on Enter or when the field is left, not at each key, so names are
    // proposed for a whole path. Setting the text from code does not raise it.
    for (int id : {ids::kCompressInput, ids::kDecompressInput}) {
        auto* edit = qobject_cast<QLineEdit*>(control(id));
        connect(edit, &QLineEdit::editingFinished, this, [this, id] { logic_.onFieldEdited(id); });
    }

    // The window system gives no access to its system menu here; the About item
    // sits in the dialog's context menu instead.
    setContextMenuPolicy(Qt::ActionsContextMenu);
    // An empty caption leaves out the About item together with its separator.
    if (*texts::kAboutMenuItem != '\0') {
        auto* separator = new QAction(this);
        separator->setSeparator(true);
        addAction(separator);
        auto* about = new QAction(QString::fromUtf8(texts::kAboutMenuItem), this);
        connect(about, &QAction::triggered, this, [this] { logic_.onSystemCommand(ids::kAboutCommand); });
        addAction(about);
    }
    auto* helpItem = new QAction(QStringLiteral("&Help"), this);
    helpItem->setShortcut(QKeySequence::HelpContents);
    connect(helpItem, &QAction::triggered, this, [this] { logic_.onHelp(); });
    addAction(helpItem);
    // Comes last because the logic works through the controls: before they are registered, text()
    // gives an empty string and setText() does nothing.
    logic_.initialise(commandLineFile);
}

// Destroying a std::thread that is still joinable ends the program, so the join is also needed for
// a run whose wait was given up. It blocks until the job returns.
QcLastoQrxDlg::~QcLastoQrxDlg() {
    // A run still going uses the library and reports here; it ends first.
    if (worker_.joinable()) worker_.join();
    // The children outlive these members and may still signal while they go
    // (a field losing focus as the window hides).
    for (QWidget* child : std::as_const(controls_)) child->disconnect(this);
    // From here on control() finds nothing. The widgets themselves belong to the dialog, which
    // deletes them as its children.
    controls_.clear();
}

// The box is just a frame. The controls drawn inside it are children of the dialog, so their
// positions count from the dialog's corner, not from the group's.
void QcLastoQrxDlg::addGroup(const char* caption, int x, int y, int w, int h) {
    auto* group = new QGroupBox(QString::fromUtf8(caption), this);
    DialogUnits(font()).place(group, x, y, w, h);
}

void QcLastoQrxDlg::addLabel(const char* caption, int x, int y, int w, int h) {
    auto* label = new QLabel(QString::fromUtf8(caption), this);
    label->setTextFormat(Qt::PlainText);
    DialogUnits(font()).place(label, x, y, w, h);
}

QPushButton* QcLastoQrxDlg::addButton(int id, const char* caption, int x, int y, int w, int h) {
    auto* button = new QPushButton(QString::fromUtf8(caption), this);
    // Push buttons in a QDialog are auto-default unless told otherwise, and a focused one would
    // take Enter away from Compress.
    button->setAutoDefault(false);
    DialogUnits(font()).place(button, x, y, w, h);
    // Registration is what lets control(), the tooltips and setRunning reach the button. The id
    // must be unique, since a second insert replaces the first entry.
    controls_.insert(id, button);
    return button;
}

QLineEdit* QcLastoQrxDlg::addEdit(int id, int x, int y, int w, int h) {
    auto* edit = new QLineEdit(this);
    DialogUnits(font()).place(edit, x, y, w, h);
    controls_.insert(id, edit);
    return edit;
}

QAbstractButton* QcLastoQrxDlg::addRadio(int id, const char* caption, int x, int y, int w, int h) {
    auto* radio = new QRadioButton(QString::fromUtf8(caption), this);
    // The dialog keeps each format group exclusive itself.
    radio->setAutoExclusive(false);
    DialogUnits(font()).place(radio, x, y, w, h);
    controls_.insert(id, radio);
    // clicked comes from the user and not from setChecked, so the logic can set the buttons of a
    // group without being called again. With auto-exclusion off, Qt leaves the other buttons as
    // they are and a click on a checked one clears it; onRadio is told of each click.
    connect(radio, &QRadioButton::clicked, this, [this, id] { logic_.onRadio(id); });
    return radio;
}

void QcLastoQrxDlg::buildControls() {
    const DialogUnits units(font());
    // Sizes are in dialog units: with characters 6 pixels wide and 12 high on average, 646 by 296
    // units are 969 by 444 pixels.
    resize(units.x(646), units.y(296));

    // The inner function keeps its own copy of id, since it is called long after this helper is
    // gone.
    auto browse = [this](int id, int x, int y) {
        QPushButton* button = addButton(id, "...", x, y, 32, 14);
        connect(button, &QPushButton::clicked, this, [this, id] { logic_.onBrowse(id); });
    };
    // units is captured by reference, so this helper must not be used after buildControls returns.
    auto checkBox = [this, &units](int id, int x, int y) {
        auto* box = new QCheckBox(QStringLiteral("Overwrite log file"), this);
        units.place(box, x, y, 82, 10);
        controls_.insert(id, box);
    };

    addGroup("Compression:", 7, 7, 430, 100);
    addLabel("LAS  file:", 18, 24, 29, 8);
    addEdit(ids::kCompressInput, 53, 21, 335, 14);
    browse(ids::kBrowseCompressInput, 395, 20);
    addLabel("Q3D file:", 20, 44, 27, 8);
    addEdit(ids::kCompressOutput, 53, 42, 335, 14);
    browse(ids::kBrowseCompressOutput, 395, 42);
    addGroup("Select input format:", 19, 64, 144, 33);
    addRadio(ids::kInputLas, "LAS, Binary", 27, 79, 53, 10);
    addRadio(ids::kInputXyzBinary, "XYZ, Binary", 89, 80, 53, 10);
    addLabel("Resolution (Default 1.0):", 188, 68, 80, 8);
    addEdit(ids::kResolution, 274, 65, 58, 14);
    checkBox(ids::kCompressOverwriteLog, 188, 83);
    QPushButton* compress = addButton(ids::kCompress, "Compress", 363, 76, 64, 14);
    // Makes Enter press Compress; the next line takes back the auto-default setting that addButton
    // switched off.
    compress->setDefault(true);
    compress->setAutoDefault(true);
    connect(compress, &QPushButton::clicked, this, [this] { logic_.onCompress(); });

    addGroup("Decompression:", 7, 112, 429, 96);
    addLabel("Q3D file:", 20, 128, 27, 8);
    addEdit(ids::kDecompressInput, 53, 125, 335, 14);
    browse(ids::kBrowseDecompressInput, 395, 124);
    addLabel("Output:", 22, 149, 26, 8);
    addEdit(ids::kDecompressOutput, 53, 146, 335, 14);
    browse(ids::kBrowseDecompressOutput, 395, 145);
    addGroup("Select output format:", 19, 166, 186, 33);
    addRadio(ids::kOutputLas, "LAS, Binary", 27, 181, 53, 10);
    addRadio(ids::kOutputXyzBinary, "XYZ, Binary", 90, 182, 53, 10);
    addRadio(ids::kOutputXyzAscii, "XYZ,ASCII", 149, 182, 49, 10);
    checkBox(ids::kDecompressOverwriteLog, 223, 181);
    QPushButton* decompress = addButton(ids::kDecompress, "Decompress", 363, 177, 64, 14);
    connect(decompress, &QPushButton::clicked, this, [this] { logic_.onDecompress(); });

    addGroup("Viewing:", 7, 212, 429, 55);
    addLabel("LAS File:", 20, 229, 28, 8);
    addEdit(ids::kViewFile, 53, 226, 335, 14);
    browse(ids::kBrowseView, 395, 226);
    // The limit in this caption also stands in the tooltip of the field; keep the two alike.
    addLabel("Number of sampling points (Max. 9,000,000):", 22, 251, 146, 8);
    addEdit(ids::kSamplingPoints, 192, 247, 61, 14);
    QPushButton* view = addButton(ids::kView, "View", 363, 248, 64, 14);
    connect(view, &QPushButton::clicked, this, [this] { logic_.onView(); });

    addGroup("Messages:", 445, 7, 194, 259);
    messages_ = new QPlainTextEdit(this);
    messages_->setReadOnly(true);
    messages_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    messages_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    units.place(messages_, 453, 22, 178, 236);
    // Registered for the tooltip; setRunning leaves this box and the progress bar out, so both
    // stay readable during a run.
    controls_.insert(ids::kMessages, messages_);

    progress_ = new QProgressBar(this);
    progress_->setTextVisible(false);
    units.place(progress_, 7, 275, 429, 14);
    controls_.insert(ids::kProgress, progress_);

    auto* recent = new QToolButton(this);
    recent->setText(QStringLiteral("Recent"));
    // The button has no action of its own, so a press opens the menu at once.
    recent->setPopupMode(QToolButton::InstantPopup);
    recentMenu_ = new QMenu(recent);
    recent->setMenu(recentMenu_);
    units.place(recent, 445, 275, 56, 14);
    controls_.insert(ids::kRecent, recent);

    QPushButton* cancel = addButton(ids::kCancel, "Cancel", 526, 275, 53, 14);
    // There is nothing to stop yet; setRunning turns the button on for the length of a run.
    cancel->setEnabled(false);
    connect(cancel, &QPushButton::clicked, this, [this] { logic_.onCancel(); });

    QPushButton* about = addButton(ids::kAbout, "About Corvane", 471, 275, 89, 14);
    // Hidden, because it covers units 471 to 560 of the row and would overlap Recent (445 to 501)
    // and Cancel (from 526).
    about->hide();
    connect(about, &QPushButton::clicked, this, [this] { logic_.onAbout(); });
    QPushButton* exit = addButton(ids::kExit, "Exit", 586, 275, 53, 14);
    // Ends in this class's own reject(), the path Escape takes too.
    connect(exit, &QPushButton::clicked, this, &QDialog::reject);
}

// Gives null for an unknown id. The getters and setters pass that through qobject_cast, which
// accepts it, but setRunning uses Cancel and Recent without a test, so these two must be
// registered.
QWidget* QcLastoQrxDlg::control(int id) const { return controls_.value(id, nullptr); }

std::string QcLastoQrxDlg::text(int id) const {
    // The cast also sorts out controls of another type, so asking for the text of a button gives
    // an empty string.
    auto* edit = qobject_cast<QLineEdit*>(control(id));
    return edit != nullptr ? edit->text().toStdString() : std::string();
}

void QcLastoQrxDlg::setText(int id, const std::string& text) {
    if (auto* edit = qobject_cast<QLineEdit*>(control(id))) edit->setText(qs(text));
}

bool QcLastoQrxDlg::isChecked(int id) const {
    auto* button = qobject_cast<QAbstractButton*>(control(id));
    return button != nullptr && button->isChecked();
}

void QcLastoQrxDlg::setChecked(int id, bool checked) {
    if (auto* button = qobject_cast<QAbstractButton*>(control(id))) {
        // Needed for push buttons, which ignore setChecked until they are checkable; radio buttons
        // and check boxes already are.
        button->setCheckable(true);
        button->setChecked(checked);
    }
}

BoxAnswer QcLastoQrxDlg::showMessageBox(const std::string& text, BoxStyle style) {
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("Corvane"));
    // Keeps Qt from reading a file name with "<" in it as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(qs(toDisplayText(text)));
    switch (style) {
        case BoxStyle::Ok:
            box.setIcon(QMessageBox::NoIcon);
            box.setStandardButtons(QMessageBox::Ok);
            break;
        case BoxStyle::OkError:
            box.setIcon(QMessageBox::Critical);
            box.setStandardButtons(QMessageBox::Ok);
            break;
        case BoxStyle::YesNoQuestion:
            box.setIcon(QMessageBox::Information);
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
    }
    const int answer = box.exec();
    if (answer == QMessageBox::Yes) return BoxAnswer::Yes;
    if (answer == QMessageBox::No) return BoxAnswer::No;
    // Closing a Yes/No box without an answer counts as No.
    return style == BoxStyle::YesNoQuestion ? BoxAnswer::No : BoxAnswer::Ok;
}

void QcLastoQrxDlg::appendMessage(const std::string& text) {
    // Widgets may be used on the GUI thread only. A call from the worker is queued to run again
    // there, and queued calls keep their order.
    if (QThread::currentThread() != thread()) {
        // From the worker: the text is valid only during the call, so it is copied.
        QMetaObject::invokeMethod(
            this, [this, copy = text] { appendMessage(copy); }, Qt::QueuedConnection);
        return;
    }
    // The user may have clicked or selected somewhere in the text, and insertion happens at the
    // cursor, so it is moved to the end first. insertPlainText adds no line break of its own,
    // which lets one line arrive in pieces.
    QTextCursor cursor = messages_->textCursor();
    cursor.movePosition(QTextCursor::End);
    messages_->setTextCursor(cursor);
    messages_->ensureCursorVisible();
    messages_->insertPlainText(qs(toDisplayText(text)));
    messages_->ensureCursorVisible();
    messages_->verticalScrollBar()->setValue(messages_->verticalScrollBar()->maximum());
    // The library reports from inside a long call; show each line as it comes.
    messages_->viewport()->repaint();
}

// Touches the bar directly, without the thread check of setProgress, so it is meant for the GUI
// thread.
void QcLastoQrxDlg::setProgressRange(int low, int high, int /*step*/) { progress_->setRange(low, high); }

void QcLastoQrxDlg::setProgress(int percent) {
    // As with messages, a report from the worker is queued, which also keeps it in order with the
    // messages around it.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, percent] { progress_->setValue(percent); }, Qt::QueuedConnection);
        return;
    }
    progress_->setValue(percent);
}

std::optional<std::string> QcLastoQrxDlg::chooseFile(const FileDialogRequest& request) {
    QFileDialog dialog(this, qs(request.title));
    dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(request.mustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setNameFilter(qs(toQtFilter(request.filter)));
    // Added by the dialog when the typed name has no extension.
    dialog.setDefaultSuffix(qs(request.defaultExtension));
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.confirmOverwrite);
    // A remembered folder may be gone by now; the dialog then opens at its own starting place.
    if (!request.directory.empty() && QDir(qs(request.directory)).exists())
        dialog.setDirectory(qs(request.directory));
    // A wildcard name ("*.las") is the listing's filter, which the first
    // filter entry already is; a plain name is proposed in the name field.
    const QString initial = qs(request.initialName);
    // "scan.q3d" is put in the name field, while "*.las" is not.
    if (!initial.isEmpty() && !initial.contains(QLatin1Char('*')) && !initial.contains(QLatin1Char('?')))
        dialog.selectFile(initial);
    // Cancelling and an empty selection both give nullopt, so a returned path is never empty.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || files.first().isEmpty()) return std::nullopt;
    return files.first().toStdString();
}

bool QcLastoQrxDlg::startProcess(const std::string& program, const std::vector<std::string>& args) {
    QStringList arguments;
    for (const std::string& arg : args) arguments << qs(arg);
    // An argument vector, no shell: blanks and quotes in a path stay in it.
    QProcess process;
    process.setProgram(qs(program));
    process.setArguments(arguments);
    // Started from here, the viewer reports its errors in a box.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Added to a copy of the program's own environment, because the set passed on replaces what
    // the viewer would inherit, display settings included.
    environment.insert(QStringLiteral("ORVISEL_INTERACTIVE"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    // Detached, the viewer goes on after this object and even the dialog are gone. True means that
    // it was started, not that it could open the file.
    return process.startDetached();
}

void QcLastoQrxDlg::showAbout() {
    CAboutDlg about(this);
    about.exec();
}

std::optional<int> QcLastoQrxDlg::runInBackground(const std::function<int()>& job) {
    // There is one worker_, and assigning to a std::thread that is still joinable ends the
    // program. If the user gives up on the earlier run again, the new job is not started.
    if (!finishWorker()) return std::nullopt;
    // Shared with the thread, so the state stays valid for a run that goes on after this method
    // has returned.
    auto state = std::make_shared<Job>();
    job_ = state;
    QEventLoop loop;
    waiting_ = &loop;
    // The job is copied into the thread. Even if it ends at once, its closing call is queued and
    // handled inside loop.exec(); a quit() made before the loop ran would be lost.
    worker_ = std::thread([this, state, job] {
        state->status = job();
        state->done = true;
        // Queued after every report of the run, so those are shown first.
        QMetaObject::invokeMethod(
            this,
            [this, state] {
                // An abandoned run may end while a later one is being waited for. Comparing the
                // states keeps it from stopping the wrong loop.
                if (job_ == state && waiting_ != nullptr) waiting_->quit();
            },
            Qt::QueuedConnection);
    });
    loop.exec();
    // loop is local to this call, so the pointer must not outlive it.
    waiting_ = nullptr;
    // The wait ended through stopWaiting. worker_ and job_ are left in place, and finishWorker
    // deals with them before the next run.
    if (!state->done) return std::nullopt;
    // A stop signal may have joined it already.
    if (worker_.joinable()) worker_.join();
    job_.reset();
    // Reports queued by the run before it ended.
    QCoreApplication::sendPostedEvents(this);
    return state->status;
}

void QcLastoQrxDlg::stopWaiting() {
    // Quits whichever loop is waiting, here or in finishWorker. The job itself is not stopped.
    if (waiting_ != nullptr) waiting_->quit();
}

bool QcLastoQrxDlg::finishWorker() {
    if (!worker_.joinable()) return true;
    // The thread may have ended since its wait was given up; then there is nothing to wait for and
    // the join returns soon.
    if (job_ && !job_->done) {
        QEventLoop loop;
        waiting_ = &loop;
        appendMessage("Waiting for the earlier run to end...\r\n");
        // Left when the earlier job ends or stopWaiting is called. Cancel can be pressed here, as
        // runLibrary has switched the controls to running before it gets this far.
        loop.exec();
        waiting_ = nullptr;
        if (!job_->done) return false;  // given up on again
    }
    worker_.join();
    job_.reset();
    // Shows the last reports of the earlier run now, so they do not mix with those of the next.
    QCoreApplication::sendPostedEvents(this);
    return true;
}

void QcLastoQrxDlg::setRunning(bool running) {
    for (auto it = controls_.cbegin(); it != controls_.cend(); ++it) {
        if (it.key() == ids::kMessages || it.key() == ids::kProgress) continue;
        // Cancel is the opposite of the other controls: usable during a run and off outside it.
        it.value()->setEnabled(it.key() == ids::kCancel ? running : !running);
    }
    // Corrects the loop above, which would also turn on Recent when its menu is empty.
    control(ids::kRecent)->setEnabled(!running && !recentMenu_->isEmpty());
    setAcceptDrops(!running);
    // The field or button that had the focus is now disabled; with the focus on Cancel the space
    // bar can stop the run.
    if (running) control(ids::kCancel)->setFocus();
}

bool QcLastoQrxDlg::showAdvice(const std::string& text) {
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("Corvane"));
    box.setTextFormat(Qt::PlainText);
    box.setText(qs(toDisplayText(text)));
    box.setIcon(QMessageBox::NoIcon);
    box.setStandardButtons(QMessageBox::Ok);
    auto* dontShow = new QCheckBox(QStringLiteral("Don't show again"), &box);
    box.setCheckBox(dontShow);
    box.exec();
    // Read while the box still exists, because the check box belongs to it. The tick counts
    // however the box was closed.
    return dontShow->isChecked();
}

std::string QcLastoQrxDlg::setting(const std::string& key) const {
    // A key that was never stored gives an empty string, so callers cannot tell it from an empty
    // value.
    return settings_.value(qs(key)).toString().toStdString();
}

void QcLastoQrxDlg::setSetting(const std::string& key, const std::string& value) {
    settings_.setValue(qs(key), qs(value));
    // Written out at once, so the value is kept even if a signal ends the program later.
    settings_.sync();
}

void QcLastoQrxDlg::showRecentFiles(const std::vector<std::string>& files) {
    recentMenu_->clear();
    for (const std::string& file : files) {
        const QString path = qs(file);
        QAction* item = recentMenu_->addAction(path);
        // A missing file stays in the list but cannot be chosen; the check is made when the menu
        // is filled, not when it is opened.
        item->setEnabled(QFileInfo::exists(path));
        connect(item, &QAction::triggered, this, [this, path] { logic_.onOpenFile(path.toStdString()); });
    }
    // An opened file refills the menu, so the button's state is settled here as well as in
    // setRunning.
    control(ids::kRecent)->setEnabled(!files.empty() && !logic_.running());
}

std::string QcLastoQrxDlg::dataFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Creates the folder with its parents if needed. An empty result means there is no place for
    // the logs, which logPath reports to the user.
    if (folder.isEmpty() || !QDir().mkpath(folder)) return {};
    return folder.toStdString();
}

void QcLastoQrxDlg::reject() {
    // During a run, closing becomes a cancel and the dialog stays open; it takes another request
    // after the run to close it.
    if (logic_.running()) {
        logic_.onCancel();
        return;
    }
    QDialog::reject();
}

void QcLastoQrxDlg::stopOnSignals(std::function<void(int)> end) {
    // Replaced at each call, while the pipe and its notifier are made just once.
    endOnSignal_ = std::move(end);
    if (g_signalPipe[0] < 0) {
        // Non-blocking, so the handler can never hang on a full pipe; closed on exec, so the
        // viewer does not inherit the ends. On failure no handler is installed and the signals
        // keep their earlier effect.
        if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
        // Called from the GUI thread's event loop, where ordinary code is allowed again, unlike in
        // the handler.
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            unsigned char number = 0;
            if (::read(g_signalPipe[0], &number, 1) != 1) return;
            // The run stops at the library's next step; its working files go
            // before the program does.
            if (logic_.running()) logic_.onCancel();
            // A run that does not stop within a while is left to the signal.
            for (int waited = 0; job_ && !job_->done && waited < 1000; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The wait above lasts at most 1000 times 10 ms, about 10 seconds, and the window does
            // not react meanwhile. Joining only a finished job keeps this line from hanging;
            // runInBackground tests joinable() because of this join.
            if (worker_.joinable() && (!job_ || job_->done)) worker_.join();
            // Without a function here the signal merely cancels the run and the program goes on.
            if (endOnSignal_) endOnSignal_(number);
        });
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // System calls that a signal interrupts are resumed where the system supports it, so a run's
    // file access does not fail because of it.
    action.sa_flags = SA_RESTART;
    // Installed last, when the pipe is there for the handler to write to.
    for (int s : kStopSignals) (void)::sigaction(s, &action, nullptr);
}

// Restores the default action and raises the signal again, so the parent process sees the program
// ended by it. A shell then reports 143 for SIGTERM, which is 128 + 15.
void QcLastoQrxDlg::endBySignal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(signal, &action, nullptr);
    (void)::raise(signal);
}

void QcLastoQrxDlg::closeEvent(QCloseEvent* event) {
    // The same rule as in reject(), for the window's close button; ignoring the event keeps the
    // window open.
    if (logic_.running()) {
        logic_.onCancel();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void QcLastoQrxDlg::dragEnterEvent(QDragEnterEvent* event) {
    // One suitable file is enough to accept the drag. Without acceptance here Qt sends no drop
    // event.
    for (const QString& file : localFiles(event->mimeData())) {
        if (isOpenableFile(file.toStdString())) {
            event->acceptProposedAction();
            return;
        }
    }
    event->ignore();
}

void QcLastoQrxDlg::dropEvent(QDropEvent* event) {
    bool taken = false;
    // onOpenFile stands before "|| taken" so that it is called for every file: a .las and a .q3d
    // dropped together each reach their own half of the dialog.
    for (const QString& file : localFiles(event->mimeData()))
        taken = logic_.onOpenFile(file.toStdString()) || taken;
    if (taken)
        event->acceptProposedAction();
    else
        event->ignore();
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromUtf8(texts::kAboutTitle));
    // Set before units is made, so that the box is measured in the dialog font.
    setFont(dialogFont());
    const DialogUnits units(font());
    setFixedSize(units.x(269), units.y(86));

    auto* logo = new QLabel(this);
    // Drawn at the screen's pixel density, so it stays sharp on high-DPI screens.
    const qreal ratio = devicePixelRatioF();
    // At a ratio of 1.5 the logo is drawn 48 pixels wide; with the ratio set on the pixmap it
    // still takes 32 logical pixels, the size of the label.
    QPixmap pixmap = corvaneLogo(static_cast<int>(32 * ratio));
    pixmap.setDevicePixelRatio(ratio);
    logo->setPixmap(pixmap);
    logo->move(units.x(14), units.y(14));
    logo->resize(32, 32);
    auto* text = new QLabel(QString::fromUtf8(texts::kAboutText), this);
    text->setTextFormat(Qt::PlainText);
    units.place(text, 89, 14, 167, 17);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    units.place(ok, 212, 65, 50, 14);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace quillet::corvane
