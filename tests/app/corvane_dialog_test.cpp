// The real corvane dialog under the offscreen platform: controls and their
// places, clicks, typing, keys, message boxes and file dialogs caught as they
// open, the viewer started as a process, and a compression and decompression
// of a small LAS file from end to end with a screenshot of the result.
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "corvane_logic.h"
#include "dialog_units.h"
#include "qc_lasto_qrx_dlg.h"

using namespace quillet::corvane;

namespace {

// Writes a LAS 1.2 file of point format 0 with a 227-byte header: a grid of
// side x side points, 0.5 m apart, on a gentle slope.
void writeSmallLas(const QString& path, int side, double minX = 1000.0, double minY = 2000.0) {
    // The whole file is built in memory first, so the header length can be checked before anything
    // is written to disk.
    std::vector<char> bytes;
    // Appends the bytes of a value as they lie in memory. LAS is little-endian, so the result is a
    // valid file on a little-endian host.
    auto put = [&bytes](const void* data, std::size_t size) {
        const char* p = static_cast<const char*>(data);
        bytes.insert(bytes.end(), p, p + size);
    };
    auto u8 = [&](std::uint8_t v) { put(&v, 1); };
    auto u16 = [&](std::uint16_t v) { put(&v, 2); };
    auto u32 = [&](std::uint32_t v) { put(&v, 4); };
    auto i32 = [&](std::int32_t v) { put(&v, 4); };
    auto f64 = [&](double v) { put(&v, 8); };
    auto zeros = [&](std::size_t n) { bytes.insert(bytes.end(), n, '\0'); };

    // A side of 4 gives 16 points and a side of 20 gives 400. This count goes into the header and
    // must equal the number of records the loops below append.
    const std::uint32_t count = static_cast<std::uint32_t>(side * side);
    const double minZ = 10.0;
    // The extent covers side - 1 steps, not side. With side 4 and the default origin, X runs from
    // 1000.0 to 1001.5 and Y from 2000.0 to 2001.5.
    const double maxX = minX + 0.5 * (side - 1), maxY = minY + 0.5 * (side - 1);
    // The highest point is the corner where i and j are both side - 1, hence the factor 2. For
    // side 4 this is 10.0 + 0.1 * 3 * 2 = 10.6.
    const double maxZ = minZ + 0.1 * (side - 1) * 2;
    // Four bytes, so the terminating zero of the literal is left out.
    put("LASF", 4);
    u16(0);     // file source id
    u16(0);     // global encoding
    zeros(16);  // project GUID
    u8(1);      // version major
    u8(2);      // version minor
    zeros(32);  // system identifier
    zeros(32);  // generating software
    u16(1);     // day of year
    u16(2024);  // year
    // Header size and point offset are the same number because no variable length records lie
    // between the header and the points. Adding such records would move the offset but not the
    // header size.
    u16(227);   // header size
    u32(227);   // offset to point data
    u32(0);     // variable length records
    u8(0);      // point data format
    // The record length must match what the point loop appends: three 4-byte coordinates, 2 bytes
    // of intensity, four single bytes and a 2-byte source id make 12 + 2 + 4 + 2 = 20.
    u16(20);    // point record length
    // First the total number of points, then the number of points by return. Every point is a
    // first return, so the first of the five entries repeats the total and the loop below fills
    // the other four with zero.
    u32(count);
    u32(count);
    for (int i = 0; i < 4; ++i) u32(0);
    // Scale 0.01 and offset 0 for the three axes. A reader computes stored * 0.01 + 0, so the
    // point loop has to store coordinates multiplied by 100.
    for (int i = 0; i < 3; ++i) f64(0.01);
    for (int i = 0; i < 3; ++i) f64(0.0);
    // LAS puts the maximum before the minimum for each axis, in the order X, Y, Z.
    f64(maxX);
    f64(minX);
    f64(maxY);
    f64(minY);
    f64(maxZ);
    f64(minZ);
    // Guards the fixed header layout: one field too many or too few would shift all the points
    // behind it. On failure QVERIFY leaves just this helper, before the file is written, and marks
    // the running test as failed.
    QVERIFY(bytes.size() == 227);
    for (int j = 0; j < side; ++j) {
        for (int i = 0; i < side; ++i) {
            // Rounds instead of truncating, because a product such as 10.3 * 100 may land slightly
            // beside the whole number. For i = 1 and the default origin, 1000.5 is stored as
            // 100050.
            i32(static_cast<std::int32_t>(std::lround((minX + 0.5 * i) * 100)));
            i32(static_cast<std::int32_t>(std::lround((minY + 0.5 * j) * 100)));
            i32(static_cast<std::int32_t>(std::lround((minZ + 0.1 * (i + j)) * 100)));
            u16(100);  // intensity
            // The return number sits in the low three bits and the number of returns in the next
            // three, so 1 + (1 << 3) gives 9.
            u8(0x09);  // return 1 of 1
            u8(2);     // ground
            u8(0);     // scan angle
            u8(0);     // user data
            u16(1);    // point source id
        }
    }
    // Binary mode keeps the bytes unchanged. The stream closes when the function ends, so the file
    // is complete once the caller goes on.
    std::ofstream out(path.toStdString(), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Waits for the next modal window of type W and hands it to act (which
// closes it); records whether one came.
template <typename W>
class ModalCatcher {
public:
    // A modal window opened with exec() holds up the test code that caused it, so the answer has
    // to come from inside that window's event loop. The timer polls there every 10 ms. The catcher
    // must therefore exist before the click or key that opens the window.
    explicit ModalCatcher(std::function<void(W*)> act) : act_(std::move(act)) {
        timer_.setInterval(10);
        // The lambda keeps a pointer to this object, so a catcher must stay at its address while
        // the timer runs. The connection ends with timer_, that is, with the catcher.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // A modal window of another type gives null here, and the polling simply goes on until
            // one of type W is active.
            if (auto* w = qobject_cast<W*>(QApplication::activeModalWidget())) {
                // Stopped before act_ runs, since act_ may itself process events and would
                // otherwise be entered again. It also means a catcher handles at most one window,
                // so caught() is 0 or 1.
                timer_.stop();
                ++caught_;
                act_(w);
            }
        });
        timer_.start();
    }
    int caught() const { return caught_; }

private:
    // Receives the open window and is expected to close it, or the call that opened the window
    // does not return.
    std::function<void(W*)> act_;
    QTimer timer_;
    int caught_ = 0;
};

// A message box, answered with one of its buttons.
struct BoxSeen {
    // These values are copied while the box is open, so a test can compare them after the box is
    // gone.
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// Returns the catcher on the heap, where its address stays fixed for the timer's lambda. The
// caller keeps it alive until the box has come, and seen must live at least as long. The same
// BoxSeen may serve several catchers in turn, each overwriting the values of the one before.
std::unique_ptr<ModalCatcher<QMessageBox>> answerBox(BoxSeen* seen, QMessageBox::StandardButton answer) {
    return std::make_unique<ModalCatcher<QMessageBox>>([seen, answer](QMessageBox* box) {
        seen->text = box->text();
        seen->icon = box->icon();
        seen->buttons = box->standardButtons();
        // Comes last, because the click ends the box. The answer must be one of the box's standard
        // buttons, since button() returns null for any other.
        box->button(answer)->click();
    });
}

// The real exports, but with the install directory of the test's choice.
class InstallDirLibrary : public Library {
public:
    // The directory is handed out exactly as given. The viewer test passes it with a slash at the
    // end, and a caller with another folder should do the same.
    explicit InstallDirLibrary(std::string dir) : dir_(std::move(dir)) {}
    std::string message(int id) override { return realLibrary().message(id); }
    int setMessageFunc(QZ_MessageFunc f) override { return realLibrary().setMessageFunc(f); }
    int setProgressFunc(QZ_ProgressFunc f) override { return realLibrary().setProgressFunc(f); }
    int fileExists(const std::string& p) override { return realLibrary().fileExists(p); }
    int fileSize(const std::string& p) override { return realLibrary().fileSize(p); }
    char formatByteSize(int s, const std::string& sep, std::string* o) override {
        return realLibrary().formatByteSize(s, sep, o);
    }
    // The one call that is not forwarded. It reports success with the chosen directory, which lets
    // a test put its own viewer program there.
    int installDir(std::string* output) override {
        *output = dir_;
        return 0;
    }
    int compress(const std::string& i, const std::string& o, double r, const std::string& b,
                 const std::string& l, int w, int t) override {
        return realLibrary().compress(i, o, r, b, l, w, t);
    }
    int decompress(const std::string& i, const std::string& o, const std::string& l, int w, int t) override {
        return realLibrary().decompress(i, o, l, w, t);
    }
    bool cancelRun() override { return realLibrary().cancelRun(); }

private:
    std::string dir_;
};

// A compression that reports a little and then waits until the test lets it
// end, or until it is cancelled (when the library honours that).
class GatedLibrary : public InstallDirLibrary {
public:
    // With honoursCancel false, cancelRun() refuses and the run goes on waiting, which forces the
    // dialog to stop waiting by itself. With true, the run ends with result 1.
    explicit GatedLibrary(bool honoursCancel)
        : InstallDirLibrary("/nowhere/"), honoursCancel_(honoursCancel) {}
    // Ignores its arguments and writes no output file. Both reports are made before started_ is
    // set, so a test that sees started() knows they have been sent, though they may not have
    // reached the window yet. They are also made without holding the mutex, so started() on the
    // window's thread cannot be held up by a report.
    int compress(const std::string&, const std::string&, double, const std::string&, const std::string&, int,
                 int) override {
        // On the worker thread, as the library's own reports come.
        AppendMessage("Reading the input file...\r\n");
        ShowProgress(40, 1);
        std::unique_lock<std::mutex> lock(mutex_);
        started_ = true;
        changed_.notify_all();
        // The condition is tested before sleeping and after each wake-up, so a release that came
        // earlier is not missed and a spurious wake-up does no harm. Because released_ stays true,
        // a later run on the same object passes straight through.
        changed_.wait(lock, [this] { return released_ || cancelled_; });
        // Set after the wait and still under the lock, so returned() tells the test that the run
        // is past its gate.
        returned_ = true;
        // A cancelled run gives 1 and a released one gives 0. If both happened, the cancellation
        // wins.
        return cancelled_ ? 1 : 0;
    }
    // Returning false leaves the state untouched and tells the dialog that this run will not stop.
    // Returning true promises that the waiting compress() has been woken and is about to end.
    bool cancelRun() override {
        if (!honoursCancel_) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
        return true;
    }
    // Opens the gate for good: it frees a run that is waiting now and any run that starts later.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Called from the test's thread while the worker may be writing the flag, hence the lock.
    bool started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    bool returned() {
        std::lock_guard<std::mutex> lock(mutex_);
        return returned_;
    }

private:
    // Fixed at construction, so cancelRun() may read it before taking the lock.
    bool honoursCancel_;
    // Guards the four flags below, which are shared by the worker thread and the thread of the
    // dialog.
    std::mutex mutex_;
    std::condition_variable changed_;
    // The flags change from false to true and are not set back, so one object serves one scenario.
    // A test that needs a fresh gate must make a new library.
    bool started_ = false;
    bool returned_ = false;
    bool released_ = false;
    bool cancelled_ = false;
};

// The cast is not checked, so the id must belong to a line edit.
QString fieldText(QcLastoQrxDlg& d, int id) { return qobject_cast<QLineEdit*>(d.control(id))->text(); }
// Works for push buttons, tool buttons, radio buttons and check boxes alike, since all derive from
// QAbstractButton. Any other control gives null.
QAbstractButton* button(QcLastoQrxDlg& d, int id) { return qobject_cast<QAbstractButton*>(d.control(id)); }
QPlainTextEdit* messagesBox(QcLastoQrxDlg& d) {
    return qobject_cast<QPlainTextEdit*>(d.control(ids::kMessages));
}

}  // namespace

// QTest::qExec() runs the private slots in the order they are declared. Most of them build their
// own dialog, drive it with simulated input, and place a ModalCatcher or a timer before any action
// that blocks. The settings folder is shared for the whole program, so a file remembered by one
// test is visible to dialogs built later.
class CorvaneDialogTest : public QObject {
    Q_OBJECT

private slots:
    // QTest calls this slot once before the first test. AppendMessage and ShowProgress take no
    // dialog argument, so the tests that call them directly rely on this set-up to reach the
    // window.
    void initTestCase() {
        // Callbacks registered once, as the program does at start.
        startApplication({"corvane"}, realLibrary());
    }

    void controlsStartWithTheirDefaultsAtTheirPlaces() {
        QcLastoQrxDlg dialog(realLibrary(), std::string());
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Corvane - Point Cloud Compressor"));
        QCOMPARE(dialog.font().pointSize(), 8);
        QCOMPARE(fieldText(dialog, ids::kResolution), QStringLiteral("1.0"));
        QCOMPARE(fieldText(dialog, ids::kSamplingPoints), QStringLiteral("9000000"));
        for (int id : {ids::kCompressInput, ids::kCompressOutput, ids::kDecompressInput,
                       ids::kDecompressOutput, ids::kViewFile})
            QVERIFY(fieldText(dialog, id).isEmpty());
        QVERIFY(button(dialog, ids::kInputLas)->isChecked());
        QVERIFY(button(dialog, ids::kOutputLas)->isChecked());
        for (int id : {ids::kInputXyzBinary, ids::kOutputXyzBinary, ids::kOutputXyzAscii,
                       ids::kCompressOverwriteLog, ids::kDecompressOverwriteLog})
            QVERIFY(!button(dialog, id)->isChecked());
        auto* progress = qobject_cast<QProgressBar*>(dialog.control(ids::kProgress));
        QCOMPARE(progress->minimum(), 0);
        QCOMPARE(progress->maximum(), 100);
        QCOMPARE(progress->value(), 0);
        QVERIFY(messagesBox(dialog)->isReadOnly());
        // The About control exists but stays hidden; the box is opened through an action of the
        // dialog instead, as the About test does.
        QVERIFY(!dialog.control(ids::kAbout)->isVisible());
        QVERIFY(dialog.control(ids::kExit)->isVisible());
        QCOMPARE(button(dialog, ids::kCompress)->text(), QStringLiteral("Compress"));
        // The default button is the one that Enter presses, which enterRunsCompressAndEscapeCloses
        // relies on.
        QVERIFY(qobject_cast<QPushButton*>(dialog.control(ids::kCompress))->isDefault());

        // Template positions in dialog units, and they stay on resizing.
        const DialogUnits units(dialog.font());
        // Expected sizes are computed from the dialog's own font, because dialog units grow with
        // it. Plain pixel numbers would fail with other font metrics.
        QCOMPARE(dialog.size(), QSize(units.x(646), units.y(296)));
        QCOMPARE(dialog.control(ids::kCompressInput)->geometry(), units.rect(53, 21, 335, 14));
        QCOMPARE(dialog.control(ids::kMessages)->geometry(), units.rect(453, 22, 178, 236));
        QCOMPARE(dialog.control(ids::kExit)->geometry(), units.rect(586, 275, 53, 14));
        // Enlarges the window and then looks at controls near its lower edge, where a layout that
        // follows the window size would show first.
        dialog.resize(dialog.width() + 300, dialog.height() + 200);
        QCOMPARE(dialog.control(ids::kView)->geometry(), units.rect(363, 248, 64, 14));
        QCOMPARE(dialog.control(ids::kProgress)->geometry(), units.rect(7, 275, 429, 14));
    }

    void radioGroupsAreKeptExclusiveByTheDialog() {
        QcLastoQrxDlg dialog(realLibrary(), std::string());
        dialog.show();
        // Each click must change its own group and leave the other as it was. Both groups are
        // switched in turn, so a single shared group would fail here.
        QTest::mouseClick(button(dialog, ids::kOutputXyzBinary), Qt::LeftButton);
        QVERIFY(button(dialog, ids::kOutputXyzBinary)->isChecked());
        QVERIFY(!button(dialog, ids::kOutputLas)->isChecked());
        QVERIFY(!button(dialog, ids::kOutputXyzAscii)->isChecked());
        QVERIFY(button(dialog, ids::kInputLas)->isChecked());  // the other group is apart
        // A second click on the chosen button must leave it chosen. A plain toggle would switch it
        // off and leave the group without a choice.
        QTest::mouseClick(button(dialog, ids::kOutputXyzBinary), Qt::LeftButton);
        QVERIFY(button(dialog, ids::kOutputXyzBinary)->isChecked());
        QTest::mouseClick(button(dialog, ids::kInputXyzBinary), Qt::LeftButton);
        QVERIFY(!button(dialog, ids::kInputLas)->isChecked());
        QVERIFY(button(dialog, ids::kInputXyzBinary)->isChecked());
        QVERIFY(button(dialog, ids::kOutputXyzBinary)->isChecked());
    }

    void enterRunsCompressAndEscapeCloses() {
        QcLastoQrxDlg dialog(realLibrary(), std::string());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* input = qobject_cast<QLineEdit*>(dialog.control(ids::kCompressInput));
        // Focus matters here: the Return key goes to the field and must travel from there to the
        // dialog's default button.
        input->setFocus();
        QTest::keyClicks(input, QStringLiteral("/no/such/file.las"));
        BoxSeen seen;
        auto catcher = answerBox(&seen, QMessageBox::Ok);
        // Does not return until the error box has been answered, which is why the catcher is
        // created first.
        QTest::keyClick(input, Qt::Key_Return);
        QCOMPARE(catcher->caught(), 1);
        QCOMPARE(seen.text,
                 QStringLiteral("The input file does not exist. Please verify the input file path"));
        QCOMPARE(seen.icon, QMessageBox::Critical);
        QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(dialog.isVisible());
        // The empty message area shows that the path was checked before a run began, as a run
        // would have left lines there.
        QVERIFY(messagesBox(dialog)->toPlainText().isEmpty());

        // With no run going, Escape rejects the dialog. During a run the same key cancels the run
        // instead, which aRunCanBeCancelledWhileTheWindowStaysAlive covers.
        QTest::keyClick(input, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    void exitButtonAndCloseBoxClose() {
        QcLastoQrxDlg dialog(realLibrary(), std::string());
        dialog.show();
        QTest::mouseClick(button(dialog, ids::kExit), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        // Shown again after Exit, so the same object can test the second way of closing. close()
        // returns true when the window accepted the request.
        dialog.show();
        QVERIFY(dialog.close());
        QVERIFY(!dialog.isVisible());
    }

    void resolutionQuestionOnTypedNonsense() {
        QTemporaryDir dir;
        const QString las = dir.filePath(QStringLiteral("in.las"));
        // A readable input file, so the wrong resolution is the one thing left to ask about.
        writeSmallLas(las, 4);
        QcLastoQrxDlg dialog(realLibrary(), las.toStdString());
        dialog.show();
        auto* resolution = qobject_cast<QLineEdit*>(dialog.control(ids::kResolution));
        // keyClicks() inserts at the cursor, so without clearing first the default 1.0 would
        // remain in the field beside the typed text.
        resolution->clear();
        QTest::keyClicks(resolution, QStringLiteral("abc"));
        BoxSeen seen;
        auto catcher = answerBox(&seen, QMessageBox::No);
        QTest::mouseClick(button(dialog, ids::kCompress), Qt::LeftButton);
        QCOMPARE(catcher->caught(), 1);
        QCOMPARE(seen.text,
                 QStringLiteral("Resolution is out of range. Do you want to continue this process with "
                                "default value of 1.0?)"));
        QCOMPARE(seen.icon, QMessageBox::Information);
        QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No);
        // Answering No must stop before the run and keep the typed text, so the user can correct
        // it rather than find it replaced by the default.
        QVERIFY(messagesBox(dialog)->toPlainText().isEmpty());
        QCOMPARE(resolution->text(), QStringLiteral("abc"));
    }

    void browseWritesTheChosenFileAndProposesNames() {
        QTemporaryDir dir;
        const QString las = dir.filePath(QStringLiteral("my tile.las"));
        writeSmallLas(las, 4);
        QcLastoQrxDlg dialog(realLibrary(), std::string());
        dialog.show();
        QString title;
        QStringList filters;
        QString suffix;
        // Reads the dialog's set-up first and accepts it last, since accepting closes it. The
        // results go into the locals above by reference and are compared after the click has
        // returned.
        ModalCatcher<QFileDialog> catcher([&](QFileDialog* fd) {
            title = fd->windowTitle();
            filters = fd->nameFilters();
            suffix = fd->defaultSuffix();
            // Typed into the name field, as a person would: selectFile()
            // is lost while the dialog's listing is still loading.
            auto* name = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name != nullptr);
            // The field is found by the object name that Qt's own file dialog gives it, so this
            // works with that dialog and not with a native one of the desktop.
            name->setText(las);
            // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so
            // the file dialog's own version still runs.
            static_cast<QDialog*>(fd)->accept();
        });
        QTest::mouseClick(button(dialog, ids::kBrowseCompressInput), Qt::LeftButton);
        QCOMPARE(catcher.caught(), 1);
        QCOMPARE(title, QStringLiteral("Select LAS File"));
        QCOMPARE(filters,
                 QStringList({QStringLiteral("LIDAR Files (*.las *.laz)"), QStringLiteral("All Files (*.*)")}));
        QCOMPARE(suffix, QStringLiteral("las"));
        // One choice fills five fields, each name built on the one before: "my tile.las" gives "my
        // tile-comp(0).q3d", which gives "my tile-comp(0)-uncomp(0).las". The last is also
        // proposed for viewing.
        const QString base = dir.filePath(QStringLiteral("my tile"));
        QCOMPARE(fieldText(dialog, ids::kCompressInput), las);
        QCOMPARE(fieldText(dialog, ids::kCompressOutput), base + "-comp(0).q3d");
        QCOMPARE(fieldText(dialog, ids::kDecompressInput), base + "-comp(0).q3d");
        QCOMPARE(fieldText(dialog, ids::kDecompressOutput), base + "-comp(0)-uncomp(0).las");
        QCOMPARE(fieldText(dialog, ids::kViewFile), base + "-comp(0)-uncomp(0).las");

        // A cancelled dialog changes nothing.
        ModalCatcher<QFileDialog> cancel([](QFileDialog* fd) { fd->reject(); });
        // The first catcher stopped its timer when it handled its dialog, so this one meets the
        // second catcher, which rejects it.
        QTest::mouseClick(button(dialog, ids::kBrowseDecompressOutput), Qt::LeftButton);
        QCOMPARE(cancel.caught(), 1);
        QCOMPARE(fieldText(dialog, ids::kDecompressOutput), base + "-comp(0)-uncomp(0).las");
    }

    void aboutBoxFromTheMenuItem() {
        QcLastoQrxDlg dialog(realLibrary(), std::string());
        dialog.show();
        QAction* item = nullptr;
        // The menu item is an action attached to the dialog itself, so it is looked up by its
        // text.
        for (QAction* a : dialog.actions())
            if (a->text() == QStringLiteral("&About Corvane...")) item = a;
        QVERIFY(item != nullptr);
        QString title;
        QString text;
        bool logoSharp = false;
        ModalCatcher<CAboutDlg> catcher([&](CAboutDlg* about) {
            title = about->windowTitle();
            for (QLabel* label : about->findChildren<QLabel*>()) {
                // The box holds labels with text and labels with a picture. An empty text is
                // skipped, so a picture label does not overwrite the text found before.
                if (!label->text().isEmpty()) text = label->text();
                // The logo is drawn at the screen's density, not scaled up.
                if (!label->pixmap().isNull())
                    logoSharp = label->pixmap().devicePixelRatio() == about->devicePixelRatioF() &&
                                label->pixmap().width() == qRound(32 * about->devicePixelRatioF());
            }
            saveScreenshot(*about, "corvane_about.png");
            // Closing the box lets trigger() below return. The picture is taken before that, while
            // the box is still shown.
            about->findChild<QPushButton*>()->click();
        });
        item->trigger();
        QCOMPARE(catcher.caught(), 1);
        QCOMPARE(title, QStringLiteral("About Corvane - Point Cloud Compressor"));
        QCOMPARE(text, QStringLiteral("Corvane Version 2.0.0.1\nPoint Cloud Compressor"));
        // Starts as false, so a missing logo fails as well. At a screen ratio of 1.5 the picture
        // must carry that ratio and be 48 pixels wide, which shows as 32 units.
        QVERIFY(logoSharp);
        // The window icon has a drawn size for large and dense screens too.
        QVERIFY(dialog.windowIcon().availableSizes().contains(QSize(256, 256)));
    }

    void libraryLinesAppendAtTheEndAndScrollIntoView() {
        QcLastoQrxDlg dialog(realLibrary(), std::string());
        dialog.show();
        // Enough lines to overfill the message area, so that scrolling has something to do.
        for (int i = 0; i < 80; ++i) AppendMessage(("line " + std::to_string(i) + "\r\n").c_str());
        // A message need not be a whole line. Two pieces sent one after the other must join into
        // "no line end continued", with no break put between them.
        AppendMessage("no line end");
        AppendMessage(" continued\r\n");
        const QString shown = messagesBox(dialog)->toPlainText();
        QVERIFY(!shown.contains(QLatin1Char('\r')));
        QVERIFY(shown.startsWith(QStringLiteral("line 0\nline 1\n")));
        QVERIFY(shown.endsWith(QStringLiteral("line 79\nno line end continued\n")));
        QScrollBar* bar = messagesBox(dialog)->verticalScrollBar();
        // Without this the next check could pass with both values 0, in a box that has nothing to
        // scroll.
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(messagesBox(dialog)->textCursor().atEnd());
        // Called on the window's own thread, so the bar is expected to show the value at once,
        // without a wait for events.
        ShowProgress(37, 1);
        QCOMPARE(qobject_cast<QProgressBar*>(dialog.control(ids::kProgress))->value(), 37);
    }

    void viewStartsTheViewerWithOneArgumentPerValue() {
        QTemporaryDir dir;
        // A stand-in viewer that writes each argument it gets on a line.
        const QString viewer = dir.filePath(QStringLiteral("orvisel"));
        {
            // The inner block closes the file before the viewer is started. Until then part of the
            // script may still be in a buffer, and the system may refuse to run a file that is
            // open for writing.
            QFile script(viewer);
            QVERIFY(script.open(QIODevice::WriteOnly));
            // The script writes the arguments under a temporary name and renames that file as its
            // last step. When args.txt appears it is therefore complete, and env.txt has already
            // been written.
            script.write(
                "#!/bin/sh\n"
                "out=\"$(dirname \"$0\")\"\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out/args.tmp\"\n"
                "printf '%s\\n' \"$ORVISEL_INTERACTIVE\" > \"$out/env.txt\"\n"
                "mv \"$out/args.tmp\" \"$out/args.txt\"\n");
        }
        // A file written through QFile is not executable by default, so the owner's execute bit is
        // set here.
        QFile::setPermissions(viewer,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Blanks and both kinds of quotes in the name would be split or lost if the command passed
        // through a shell or were joined into one string.
        const QString las = dir.filePath(QStringLiteral("a \"quoted\" 'name' with blanks.las"));
        writeSmallLas(las, 4);

        InstallDirLibrary library(dir.path().toStdString() + "/");
        QcLastoQrxDlg dialog(library, std::string());
        dialog.show();
        qobject_cast<QLineEdit*>(dialog.control(ids::kViewFile))->setText(las);
        auto* points = qobject_cast<QLineEdit*>(dialog.control(ids::kSamplingPoints));
        points->clear();
        // The field takes text after the number. The viewer must receive just the leading 5000, as
        // the argument check below shows.
        QTest::keyClicks(points, QStringLiteral("5000 points"));
        BoxSeen seen;
        auto catcher = answerBox(&seen, QMessageBox::Ok);
        QTest::mouseClick(button(dialog, ids::kView), Qt::LeftButton);
        // The viewer is a separate process, so its result is polled for up to 20 seconds. The
        // macro keeps the event loop running meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(QStringLiteral("args.txt"))), 20000);
        QCOMPARE(catcher->caught(), 0);
        // This catcher met no box, so its timer is still running. Left alive, it could answer the
        // box expected next and leave the new catcher's count at 0.
        catcher.reset();
        QFile args(dir.filePath(QStringLiteral("args.txt")));
        QVERIFY(args.open(QIODevice::ReadOnly));
        const QStringList lines =
            QString::fromUtf8(args.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines,
                 QStringList({QStringLiteral("-i"), las, QStringLiteral("-points"), QStringLiteral("5000")}));
        QVERIFY(messagesBox(dialog)->toPlainText().isEmpty());
        // Started from here, the viewer shows its errors in a box.
        QFile env(dir.filePath(QStringLiteral("env.txt")));
        QVERIFY(env.open(QIODevice::ReadOnly));
        QCOMPARE(env.readAll(), QByteArray("1\n"));

        // A viewer file that cannot be run.
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("args.txt"))));
        // The file is still there but can no longer be executed, which must give a different
        // message from a file that is missing.
        QFile::setPermissions(viewer, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        auto refused = answerBox(&seen, QMessageBox::Ok);
        QTest::mouseClick(button(dialog, ids::kView), Qt::LeftButton);
        QCOMPARE(refused->caught(), 1);
        refused.reset();
        QCOMPARE(seen.text, QStringLiteral("Failed to run QR-Orvisel.exe"));
        QCOMPARE(seen.icon, QMessageBox::NoIcon);

        // Without the viewer file the user is told and nothing starts.
        QVERIFY(QFile::remove(viewer));
        // With the file deleted, the search fails before any start is tried, so the text speaks of
        // finding and not of running.
        auto missing = answerBox(&seen, QMessageBox::Ok);
        QTest::mouseClick(button(dialog, ids::kView), Qt::LeftButton);
        QCOMPARE(missing->caught(), 1);
        QCOMPARE(seen.text, QStringLiteral("Failed to find QR-Orvisel.exe"));
        QCOMPARE(seen.icon, QMessageBox::NoIcon);
    }

    void everyControlHasATooltipAndCancelWaitsForARun() {
        QcLastoQrxDlg dialog(realLibrary(), std::string());
        dialog.show();
        saveScreenshot(dialog, "corvane_empty.png");
        for (int id : {ids::kCompressInput,
                       ids::kBrowseCompressInput,
                       ids::kCompressOutput,
                       ids::kBrowseCompressOutput,
                       ids::kInputLas,
                       ids::kInputXyzBinary,
                       ids::kResolution,
                       ids::kCompressOverwriteLog,
                       ids::kCompress,
                       ids::kDecompressInput,
                       ids::kBrowseDecompressInput,
                       ids::kDecompressOutput,
                       ids::kBrowseDecompressOutput,
                       ids::kOutputLas,
                       ids::kOutputXyzBinary,
                       ids::kOutputXyzAscii,
                       ids::kDecompressOverwriteLog,
                       ids::kDecompress,
                       ids::kViewFile,
                       ids::kBrowseView,
                       ids::kSamplingPoints,
                       ids::kView,
                       ids::kMessages,
                       ids::kProgress,
                       ids::kCancel,
                       ids::kRecent,
                       ids::kExit}) {
            // Checked before the next line uses the pointer. The id is added to the failure text,
            // because the loop would not otherwise show which control failed.
            QVERIFY2(dialog.control(id) != nullptr, qPrintable(QString::number(id)));
            QVERIFY2(!dialog.control(id)->toolTip().isEmpty(), qPrintable(QString::number(id)));
        }
        QVERIFY(dialog.control(ids::kCancel)->isVisible());
        // Cancel is shown from the start but has nothing to act on until a run begins.
        QVERIFY(!dialog.control(ids::kCancel)->isEnabled());
        QVERIFY(dialog.acceptDrops());

        // F1 shows the help.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        BoxSeen seen;
        auto catcher = answerBox(&seen, QMessageBox::Ok);
        // The help is a message box, so this call returns once the catcher has answered it. Its
        // text begins like the output of --help, which helpAndVersionNeedNoDisplay checks.
        QTest::keyClick(&dialog, Qt::Key_F1);
        QCOMPARE(catcher->caught(), 1);
        QVERIFY(seen.text.startsWith(QStringLiteral("Usage: corvane [FILE]")));
    }

    // QTest runs the test of the same name once for each row. The rows differ in whether the
    // library obeys the cancel request and in the line the dialog must then show.
    void aRunCanBeCancelledWhileTheWindowStaysAlive_data() {
        QTest::addColumn<bool>("honoured");
        QTest::addColumn<QString>("line");
        // Trimmed so that line ends at the edges of the constant do not matter when it is searched
        // for in the message area.
        QTest::newRow("the library stops") << true << QString::fromUtf8(texts::kCancelled).trimmed();
        QTest::newRow("the dialog stops waiting") << false << QString::fromUtf8(texts::kAbandoned).trimmed();
    }

    void aRunCanBeCancelledWhileTheWindowStaysAlive() {
        QFETCH(bool, honoured);
        QFETCH(QString, line);
        QTemporaryDir dir;
        const QString las = dir.filePath(QStringLiteral("tile.las"));
        writeSmallLas(las, 4);
        // Declared before the dialog and so destroyed after it. In the second row an abandoned
        // worker may still be inside this object while the dialog exists.
        GatedLibrary library(honoured);
        QcLastoQrxDlg dialog(library, las.toStdString());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        saveScreenshot(dialog, "corvane_filled.png");

        bool checked = false;
        // The click on Compress does not return until the run is over, so the checks are queued
        // beforehand and run inside the event loop that the dialog keeps going during the run.
        QTimer::singleShot(0, &dialog, [&] {
            // started() turning true proves the worker is at its gate. The reports cross from
            // another thread, so the checks after it also poll instead of comparing once.
            QTRY_VERIFY(library.started());
            // The reports of the worker reach the window while it runs.
            QTRY_VERIFY(
                messagesBox(dialog)->toPlainText().contains(QStringLiteral("Reading the input file")));
            QTRY_COMPARE(qobject_cast<QProgressBar*>(dialog.control(ids::kProgress))->value(), 40);
            // Whatever could start a second run, change its input or close the window must be
            // locked while the run goes on.
            for (int id :
                 {ids::kCompress, ids::kDecompress, ids::kView, ids::kCompressInput, ids::kResolution,
                  ids::kBrowseCompressInput, ids::kInputLas, ids::kExit, ids::kRecent})
                QVERIFY2(!dialog.control(id)->isEnabled(), qPrintable(QString::number(id)));
            QVERIFY(dialog.control(ids::kCancel)->isEnabled());
            // Dropping a file would change the fields too, so drops are refused for the length of
            // the run.
            QVERIFY(!dialog.acceptDrops());
            if (honoured) saveScreenshot(dialog, "corvane_running.png");
            // Escape during a run cancels it and does not close the window.
            if (honoured)
                QTest::keyClick(&dialog, Qt::Key_Escape);
            else
                QTest::mouseClick(button(dialog, ids::kCancel), Qt::LeftButton);
            // A failed check inside the lambda returns from the lambda alone, not from the test.
            // The flag shows that the lambda ran to its end.
            checked = true;
        });
        // Blocks until the run has been cancelled or abandoned. Everything below looks at the
        // state the dialog returns to.
        QTest::mouseClick(button(dialog, ids::kCompress), Qt::LeftButton);
        QVERIFY(checked);
        QVERIFY(dialog.isVisible());
        const QString shown = messagesBox(dialog)->toPlainText();
        QVERIFY2(shown.contains(line), qPrintable(shown));
        QVERIFY(shown.endsWith(
            QStringLiteral("-------------------------------------------------------------\n")));
        QVERIFY(dialog.control(ids::kCompress)->isEnabled());
        QVERIFY(!dialog.control(ids::kCancel)->isEnabled());
        // The bar stood at 40 during the run and must be cleared, so that a cancelled run does not
        // look half done.
        QCOMPARE(qobject_cast<QProgressBar*>(dialog.control(ids::kProgress))->value(), 0);
        // In the first row the worker has ended and nothing is left to wait for. The rest concerns
        // the run that still sits in the library.
        if (honoured) return;

        // A new run first waits for the abandoned one, which still uses the library.
        bool waited = false;
        // Queued before the second click for the same reason as above. The dialog must say that it
        // is waiting, and Cancel must be usable, while the old run holds the library.
        QTimer::singleShot(0, &dialog, [&] {
            QTRY_VERIFY(messagesBox(dialog)->toPlainText().contains(
                QStringLiteral("Waiting for the earlier run to end")));
            QVERIFY(dialog.control(ids::kCancel)->isEnabled());
            waited = true;
            // One release serves both runs: the abandoned one wakes up, and the second finds the
            // gate already open and returns 0.
            library.release();
        });
        BoxSeen seen;
        // This run ends normally and shows a result box, so a catcher must be ready before the
        // click.
        auto result = answerBox(&seen, QMessageBox::Ok);
        QTest::mouseClick(button(dialog, ids::kCompress), Qt::LeftButton);
        QVERIFY(waited);
        QCOMPARE(result->caught(), 1);  // the second run's result
        QVERIFY2(seen.text.startsWith(QStringLiteral("Done!")), qPrintable(seen.text));
        QVERIFY(dialog.control(ids::kCompress)->isEnabled());
    }

    // SIGTERM during a run: the run is cancelled and has ended (the library
    // has removed what it made) before the signal ends the program.
    void aStopSignalCancelsTheRunBeforeTheProgramEnds() {
        QTemporaryDir dir;
        const QString las = dir.filePath(QStringLiteral("tile.las"));
        writeSmallLas(las, 4);
        GatedLibrary library(true);
        QcLastoQrxDlg dialog(library, las.toStdString());
        int endedBy = 0;
        bool runEndedFirst = false;
        // The callback takes the place of ending the program. It records which signal came and
        // whether the library had already left its wait, which is the order this test is about.
        dialog.stopOnSignals([&](int signal) {
            endedBy = signal;
            runEndedFirst = library.returned();
        });
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTimer::singleShot(0, &dialog, [&] {
            // Waits for the worker first. A signal raised earlier would find no run to cancel.
            QTRY_VERIFY(library.started());
            ::raise(SIGTERM);
        });
        QTest::mouseClick(button(dialog, ids::kCompress), Qt::LeftButton);
        // The default handling is put back before the checks, because a failed check leaves the
        // function at once. Otherwise handlers tied to this dialog could stay in place for later
        // tests.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &standard, nullptr);
        // endedBy starts at 0, which is no signal, so a callback that did not run fails here.
        QCOMPARE(endedBy, SIGTERM);
        QVERIFY(runEndedFirst);
        const QString shown = messagesBox(dialog)->toPlainText();
        QVERIFY2(shown.contains(QString::fromUtf8(texts::kCancelled).trimmed()), qPrintable(shown));
    }

    void droppedFilesFillTheFields() {
        QTemporaryDir dir;
        // The ending is in capitals, which must be accepted just like a lower-case one and be
        // taken off for the proposed name.
        const QString las = dir.filePath(QStringLiteral("dropped tile.LAS"));
        writeSmallLas(las, 4);
        QcLastoQrxDlg dialog(realLibrary(), std::string());
        dialog.show();
        // Imitates what the window system does: the drop is sent only if the drag was accepted on
        // entering. sendEvent() works at once, so the events may point to the local mime object.
        auto drop = [&](const QString& file) {
            QMimeData mime;
            mime.setUrls({QUrl::fromLocalFile(file)});
            QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&dialog, &enter);
            const bool accepted = enter.isAccepted();
            if (accepted) {
                QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(&dialog, &dropped);
            }
            return accepted;
        };
        // Refused while still dragging, so no drop follows and the field stays empty. The file
        // does not exist on disk either.
        QVERIFY(!drop(dir.filePath(QStringLiteral("notes.txt"))));
        QVERIFY(fieldText(dialog, ids::kCompressInput).isEmpty());
        QVERIFY(drop(las));
        QCOMPARE(fieldText(dialog, ids::kCompressInput), las);
        QCOMPARE(fieldText(dialog, ids::kCompressOutput),
                 dir.filePath(QStringLiteral("dropped tile-comp(0).q3d")));
        // The dropped file is offered in the Recent menu, also by a new dialog.
        QcLastoQrxDlg later(realLibrary(), std::string());
        auto* recent = qobject_cast<QToolButton*>(later.control(ids::kRecent));
        QVERIFY(recent->isEnabled());
        QVERIFY(!recent->menu()->actions().isEmpty());
        // The newest file stands first, so files remembered by earlier tests do not disturb the
        // comparison.
        QCOMPARE(recent->menu()->actions().first()->text(), las);
        // Choosing the entry must fill the input field of the new dialog, which so far knows the
        // file only from the stored list.
        recent->menu()->actions().first()->trigger();
        QCOMPARE(fieldText(later, ids::kCompressInput), las);
    }

    void typedPathProposesNamesWhenItsFieldIsLeft() {
        QcLastoQrxDlg dialog(realLibrary(), std::string());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* input = qobject_cast<QLineEdit*>(dialog.control(ids::kCompressInput));
        input->setFocus();
        QTest::keyClicks(input, QStringLiteral("/tmp/typed/area.las"));
        // Tab moves the focus away, and leaving the field is what brings the proposals. The path
        // is made up, so the names come from the text alone.
        QTest::keyClick(input, Qt::Key_Tab);
        QCOMPARE(fieldText(dialog, ids::kCompressOutput), QStringLiteral("/tmp/typed/area-comp(0).q3d"));
        QCOMPARE(fieldText(dialog, ids::kViewFile), QStringLiteral("/tmp/typed/area-comp(0)-uncomp(0).las"));
    }

    void anEmptyOutputIsRefusedBeforeTheRun() {
        QTemporaryDir dir;
        const QString las = dir.filePath(QStringLiteral("tile.las"));
        writeSmallLas(las, 4);
        QcLastoQrxDlg dialog(realLibrary(), las.toStdString());
        dialog.show();
        // The dialog proposed an output name from the input path it was given, so the field has to
        // be emptied by hand.
        qobject_cast<QLineEdit*>(dialog.control(ids::kCompressOutput))->clear();
        BoxSeen seen;
        // Written out instead of using answerBox(), because the pictures of the box and of the
        // dialog behind it must be taken before the click closes the box.
        auto catcher = std::make_unique<ModalCatcher<QMessageBox>>([&](QMessageBox* box) {
            seen.text = box->text();
            seen.icon = box->icon();
            saveScreenshot(*box, "corvane_error_box.png");
            saveScreenshot(dialog, "corvane_error.png");
            box->button(QMessageBox::Ok)->click();
        });
        QTest::mouseClick(button(dialog, ids::kCompress), Qt::LeftButton);
        QCOMPARE(catcher->caught(), 1);
        QCOMPARE(
            seen.text,
            QStringLiteral("Please enter the name of the Q3D file to write, or click its browse button."));
        QCOMPARE(seen.icon, QMessageBox::Critical);
        QVERIFY(messagesBox(dialog)->toPlainText().isEmpty());
        // The input is still the only file in the folder, so the refusal came before any output
        // was created.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("tile.las")});
    }

    void coordinatesInDegreesAreAskedAboutFirst() {
        QTemporaryDir dir;
        const QString las = dir.filePath(QStringLiteral("lonlat.las"));
        // Same size as the other small files, but X runs from 10.0 to 11.5 and Y from 50.0 to
        // 51.5, which fits longitude and latitude. The default origin of 1000 and 2000 lies
        // outside those ranges and raises no such question.
        writeSmallLas(las, 4, 10.0, 50.0);  // 1.5 units wide: degrees, not metres
        QcLastoQrxDlg dialog(realLibrary(), las.toStdString());
        dialog.show();
        BoxSeen seen;
        auto catcher = answerBox(&seen, QMessageBox::No);
        QTest::mouseClick(button(dialog, ids::kCompress), Qt::LeftButton);
        QCOMPARE(catcher->caught(), 1);
        // Only the beginning and the end of the text are compared, so the wording between them may
        // change freely.
        QVERIFY2(seen.text.startsWith(QStringLiteral("Warning: the coordinates look like degrees")),
                 qPrintable(seen.text));
        QVERIFY2(seen.text.endsWith(QStringLiteral("Do you want to compress it anyway?")), qPrintable(seen.text));
        QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No);
        QVERIFY(messagesBox(dialog)->toPlainText().isEmpty());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("lonlat.las")});
    }

    void helpAndVersionNeedNoDisplay() {
        struct Case {
            const char* option;
            const char* starts;
        };
        for (const Case& c :
             {Case{"--help", "Usage: corvane [FILE]"}, Case{"--version", "corvane 2.0.0.1"}}) {
            QProcess process;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // The test itself may run with the offscreen platform set in its environment. Passing
            // that on would hide a program that needs a display for these options, so it is
            // removed along with the display names.
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
                environment.remove(QString::fromLatin1(name));
            process.setProcessEnvironment(environment);
            process.start(QStringLiteral(CORVANE_PROGRAM), {QString::fromLatin1(c.option)});
            QVERIFY(process.waitForFinished(20000));
            // Checked before the exit code, which means nothing for a process that crashed.
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
            QVERIFY(QString::fromUtf8(process.readAllStandardOutput()).startsWith(QLatin1String(c.starts)));
        }
    }

    void followsADarkPalette() {
        // The palette belongs to the whole application, so it is put back at the end for the tests
        // that follow.
        const QPalette saved = QApplication::palette();
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(40, 42, 46));
        dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
        dark.setColor(QPalette::Base, QColor(28, 30, 33));
        dark.setColor(QPalette::Text, QColor(230, 230, 230));
        dark.setColor(QPalette::Button, QColor(52, 54, 58));
        dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
        // Must come after the calls above: setColor() without a group sets the role for all
        // groups, and would overwrite these colours for disabled controls.
        for (QPalette::ColorRole role : {QPalette::ButtonText, QPalette::Text, QPalette::WindowText})
            dark.setColor(QPalette::Disabled, role, QColor(120, 120, 120));
        QApplication::setPalette(dark);
        {
            // The dialog lives in this inner block and is gone before the old palette returns.
            QTemporaryDir dir;
            const QString las = dir.filePath(QStringLiteral("tile.las"));
            writeSmallLas(las, 4);
            QcLastoQrxDlg dialog(realLibrary(), las.toStdString());
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            AppendMessage("A line in the dark.\r\n");
            QCOMPARE(messagesBox(dialog)->palette().color(QPalette::Base), QColor(28, 30, 33));
            QCOMPARE(dialog.control(ids::kCompressInput)->palette().color(QPalette::Text),
                     QColor(230, 230, 230));
            const QImage shot = dialog.grab().toImage();
            // A point close to the left edge, where the window's own background shows. It checks
            // the painted picture, not merely the palette that was set.
            QCOMPARE(shot.pixelColor(2, shot.height() / 2), QColor(40, 42, 46));
            saveScreenshot(dialog, "corvane_dark.png");
        }
        QApplication::setPalette(saved);
    }

    void compressAndDecompressEndToEnd() {
        QTemporaryDir dir;
        const QString las = dir.filePath(QStringLiteral("tile.las"));
        writeSmallLas(las, 20);  // 400 points
        QcLastoQrxDlg dialog(realLibrary(), las.toStdString());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* resolution = qobject_cast<QLineEdit*>(dialog.control(ids::kResolution));
        // The decompression below depends on this value: 0.5 / 2 plus half of the 0.01 step gives
        // the bound 0.255 that the messages must contain.
        resolution->clear();
        QTest::keyClicks(resolution, QStringLiteral("0.5"));

        BoxSeen seen;
        auto catcher = answerBox(&seen, QMessageBox::Ok);
        QTest::mouseClick(button(dialog, ids::kCompress), Qt::LeftButton);
        // The catcher handles one box, so the run must have ended with its result box and no
        // question before it.
        QCOMPARE(catcher->caught(), 1);
        saveScreenshot(dialog, "corvane.png");
        const QString shown = messagesBox(dialog)->toPlainText();

        QVERIFY2(seen.text.startsWith(QStringLiteral("Done! Compression Ratio = ")), qPrintable(seen.text));
        QVERIFY(seen.text.contains(QStringLiteral(" bytes->")));
        QCOMPARE(seen.icon, QMessageBox::NoIcon);
        // 227 header bytes and 400 records of 20 bytes.
        const qint64 q3dSize = QFileInfo(fieldText(dialog, ids::kCompressOutput)).size();
        QVERIFY(q3dSize > 0);
        // Output size as a percentage of the input size, so a smaller number means better
        // compression. A Q3D file of 2,000 bytes would give 24.31. The same text is then expected
        // in the messages and in the box.
        const QString ratio = QString::asprintf("%.2f", static_cast<double>(q3dSize) / 8227.0 * 100.0);
        QVERIFY2(shown.contains(QStringLiteral("Input File Size = 8,227 bytes\nOutput File Size = ")),
                 qPrintable(shown));
        QVERIFY(shown.contains(QStringLiteral("\nCompression Ratio = ") + ratio +
                               QStringLiteral(" percent to reduced\n")));
        QVERIFY(seen.text.startsWith(QStringLiteral("Done! Compression Ratio = ") + ratio +
                                     QStringLiteral("%(8,227 bytes->")));
        QVERIFY(shown.endsWith(
            QStringLiteral("-------------------------------------------------------------\n")));
        QVERIFY(!shown.contains(QLatin1Char('\r')));
        QVERIFY(qobject_cast<QProgressBar*>(dialog.control(ids::kProgress))->value() > 0);
        const QString q3d = fieldText(dialog, ids::kCompressOutput);
        QVERIFY(QFile::exists(q3d));
        // The field already names the file just written, so the click on Decompress below needs no
        // further input.
        QCOMPARE(fieldText(dialog, ids::kDecompressInput), q3d);

        // The run log lies in the user's data folder.
        const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QVERIFY2(QFile::exists(data + QStringLiteral("/corvane.log")), qPrintable(data));

        const QString lasOut = fieldText(dialog, ids::kDecompressOutput);
        bool offered = false;
        // Does more than answer the box: it notes whether the check box is offered and ticks it,
        // so that the second decompression can show that the choice is kept.
        auto done = std::make_unique<ModalCatcher<QMessageBox>>([&](QMessageBox* box) {
            seen.text = box->text();
            offered =
                box->checkBox() != nullptr && box->checkBox()->text() == QStringLiteral("Don't show again");
            saveScreenshot(dialog, "corvane_finished.png");
            saveScreenshot(*box, "corvane_advice_box.png");
            if (box->checkBox() != nullptr) box->checkBox()->setChecked(true);
            box->button(QMessageBox::Ok)->click();
        });
        QTest::mouseClick(button(dialog, ids::kDecompress), Qt::LeftButton);
        QCOMPARE(done->caught(), 1);
        QVERIFY(offered);
        QVERIFY2(seen.text.startsWith(QStringLiteral("Done!\nYou want to get more high quality output,")),
                 qPrintable(seen.text));
        QVERIFY(QFile::exists(lasOut));
        // More than a bare header, so the file holds more than an empty shell.
        QVERIFY(QFileInfo(lasOut).size() > 227);
        const QString after = messagesBox(dialog)->toPlainText();
        // The bound of the written LAS file: r / 2 + half its step 0.01
        // + the float rounding.
        QVERIFY2(after.contains(QStringLiteral("\nError bound of the output : 0.255")), qPrintable(after));
        QVERIFY(after.endsWith(
            QStringLiteral("Done!\n-------------------------------------------------------------\n")));
        QVERIFY(QFile::exists(data + QStringLiteral("/cvnubrix.log")));
        // The log must lie in the data folder and not in whatever folder the program was started
        // from.
        QVERIFY(!QFile::exists(QStringLiteral("cvnubrix.log")));

        // Turned off, the advice does not come again; replacing the output is asked first.
        auto again = answerBox(&seen, QMessageBox::Yes);
        // The output exists from the first decompression, so the question about replacing it comes
        // now and did not come then. The catcher stops after this box, so no other box may follow
        // or nothing would answer it.
        QTest::mouseClick(button(dialog, ids::kDecompress), Qt::LeftButton);
        QCOMPARE(again->caught(), 1);
        QVERIFY2(seen.text.endsWith(QStringLiteral("already exists.\nDo you want to replace it?")),
                 qPrintable(seen.text));
        again.reset();
        // Gives events that are still queued time to arrive before the message area is read for
        // the last time.
        QTest::qWait(100);
        QVERIFY(messagesBox(dialog)->toPlainText().endsWith(
            QStringLiteral("Done!\n-------------------------------------------------------------\n")));
    }

private:
    // Draws the widget itself instead of copying the screen, so it works on the offscreen platform
    // and with windows in front. A failed check leaves this helper and marks the running test as
    // failed.
    static void saveScreenshot(QWidget& window, const char* name) {
        const QString folder = QStringLiteral(CORVANE_ARTIFACT_DIR "/screenshots");
        QVERIFY(QDir().mkpath(folder));
        // On a dense screen (QT_SCALE_FACTOR=2) the image has twice the pixels: "name@2x.png".
        QString file = QLatin1String(name);
        if (window.devicePixelRatioF() > 1.0)
            file.insert(file.lastIndexOf(QLatin1Char('.')),
                        QStringLiteral("@%1x").arg(window.devicePixelRatioF()));
        QVERIFY(window.grab().save(folder + QLatin1Char('/') + file));
    }
};

// The order matters: the environment is prepared before QApplication exists, because Qt and the
// settings code take their folders from it, and the folders are removed after the application
// object is gone.
int main(int argc, char** argv) {
    // A private runtime folder keeps Qt quiet about a missing one.
    char runtime[] = "/tmp/corvane-test-XXXXXX";
    const char* given = std::getenv("XDG_RUNTIME_DIR");
    // mkdtemp() is called only if the variable is missing or empty, and it writes the final name
    // into runtime. own is true just when a folder was made here, so a folder given from outside
    // is not deleted at the end.
    const bool own = (given == nullptr || *given == '\0') && mkdtemp(runtime) != nullptr;
    if (own) setenv("XDG_RUNTIME_DIR", runtime, 1);
    // Settings and run logs go to folders of the test's own, not the user's.
    char home[] = "/tmp/corvane-home-XXXXXX";
    // Without this folder the tests would read and change the user's own settings, so the program
    // ends instead.
    if (mkdtemp(home) == nullptr) return 1;
    setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        // Both names become part of the path of the data folder, which the end-to-end test asks
        // for when it looks for the logs. They are set before any test runs.
        QCoreApplication::setOrganizationName(QStringLiteral("Quillet"));
        QCoreApplication::setApplicationName(QStringLiteral("Corvane"));
        CorvaneDialogTest test;
        // The number of failed tests, 0 if all passed. It becomes the exit code.
        result = QTest::qExec(&test, argc, argv);
    }
    if (own) rmdir(runtime);
    std::error_code error;
    // The form with an error code does not throw, so a clean-up that fails cannot change the
    // result of the tests.
    std::filesystem::remove_all(home, error);
    return result;
}

#include "corvane_dialog_test.moc"
