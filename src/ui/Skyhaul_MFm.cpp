#include "ui/Skyhaul_MFm.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QValidator>
#include <QWheelEvent>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "common/HvCommon.h"
#include "config/HvIni.h"
#include "platform/MessageBoxes.h"
#include "ui/ByteText.h"
#include "ui/FTP_Rename_Fm.h"
#include "ui/HostKeyQuestion.h"
#include "ui/QtPlatform.h"
#include "ui/RunNotifier.h"
#include "ui/Theme.h"
#include "ui/TransfersView.h"
#include "ui/WindowState.h"

// Stands outside the anonymous namespace because Q_INIT_RESOURCE declares a function of the global
// namespace and does not work inside another one. The local static makes the registration run
// once, however many windows are built.
static void InitSkyhaulResources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(skyhaul);
        return true;
    }();
    (void)done;
}

// The first window constructed. A second one leaves the pointer alone, and the destructor clears
// it only when it points to the window being destroyed.
TSkyhaul_MFm_* Skyhaul_MFm_ = nullptr;

namespace {

// Texts of the core are bytes; bytes that are not UTF-8 pass a field unchanged.
QString Q(const std::string& text) {
    return QFromBytes(text);
}
std::string S(const QString& text) {
    return BytesFromQ(text);
}

// A value cannot span lines of the settings file: what is typed or pasted is cut at its first
// line break (or NUL), keeping the text that stood behind the insertion.
void CutAtLineBreak(QLineEdit* edit) {
    // The signal textEdited comes only from the user's editing, not from setText. So the setText
    // below does not call this handler again, and texts set by the program are not cut.
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit](const QString& text) {
        qsizetype at = -1;
        for (qsizetype i = 0; i < text.size() && at < 0; ++i) {
            const QChar c = text[i];
            if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c.isNull())
                at = i;
        }
        if (at < 0)
            return;
        // Example: the field holds "abcd" with the cursor after "ab", and "X", a line break and
        // "Y" are pasted. The break is at 3 and the cursor at 5, so rest is "cd"; the field
        // becomes "abXcd" with the cursor at 3, behind the inserted X.
        const qsizetype cursor = edit->cursorPosition();
        const QString rest = cursor > at ? text.mid(cursor) : QString();
        edit->setText(text.left(at) + rest);
        edit->setCursorPosition(static_cast<int>(at));
    });
}

// A caption or label as a screen reader should say it: no accelerator mark, no padding, no
// trailing colon.
QString SpokenName(QString text) {
    // A doubled ampersand stands for a real one. It is parked as a control character while the
    // single accelerator marks are removed, then put back.
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    text = text.trimmed();
    // Trimmed again after each colon because the labels have a space in front of it: "Timeout (s)
    // :" becomes "Timeout (s)".
    while (text.endsWith(QLatin1Char(':')))
        text = text.chopped(1).trimmed();
    return text;
}

// The edit as the folder component sees it.
class EditAdapter final : public IEditText {
public:
    // The edit is borrowed, not owned, so the adapter must not outlive it. SrcDir_Edit_Exit makes
    // one on the stack for a single call.
    explicit EditAdapter(QLineEdit* edit) : edit_(edit) {}
    std::string Text() const override { return S(edit_->text()); }
    void SetText(const std::string& text) override { edit_->setText(Q(text)); }

private:
    QLineEdit* edit_;
};

// Limits a text to a number of bytes in the system's encoding, so a stored password always
// loads back.
class ByteLengthValidator final : public QValidator {
public:
    ByteLengthValidator(int maxBytes, QObject* parent) : QValidator(parent), max_(maxBytes) {}
    // Invalid makes the line edit refuse the typed or pasted text at once. The size is taken after
    // the conversion to bytes, since one character can need several: 128 letters of two bytes each
    // make 256 and are refused under a limit of 255.
    State validate(QString& input, int&) const override {
        return S(input).size() <= static_cast<size_t>(max_) ? Acceptable : Invalid;
    }

private:
    int max_;
};

// A label's height as drawn: one line of the form's 11-pixel font.
constexpr int kLabelHeight = 13;

// Puts a label above its field, its bottom 3 pixels over the field as drawn. A font with
// taller lines than the drawing's (Nimbus Sans, for one) gets its height where the row has
// room for it, and the label stays below the title of its group box.
void PlaceLabelAbove(QLabel* label, const QRect& field, int width) {
    const int wanted = std::max(kLabelHeight, label->sizeHint().height());
    int top = field.y() - 3 - wanted;
    if (const QWidget* box = label->parentWidget())
        top = std::max(top, box->contentsRect().top());
    label->setGeometry(field.x(), top, width, std::min(wanted, field.y() - top));
}

// Puts a label beside its field, centred on the field's height as drawn.
void PlaceLabelBeside(QLabel* label, int x, const QRect& field, int width) {
    const int height = std::min(field.height(), std::max(kLabelHeight, label->sizeHint().height()));
    label->setGeometry(x, field.y() + (field.height() - height) / 2, width, height);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TUpDown

TUpDown::TUpDown(QWidget* parent)
    : QWidget(parent), up_(new QToolButton(this)), down_(new QToolButton(this)) {
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {up_, down_}) {
        // A click on an arrow must not take the focus from the edit. The spinner as a whole still
        // accepts it, so its own key handling works.
        b->setFocusPolicy(Qt::NoFocus);
        // While an arrow is held down, clicked is sent again and again, so the value keeps
        // stepping without a timer here.
        b->setAutoRepeat(true);
        b->setIconSize(QSize(7, 7));
    }
    connect(up_, &QToolButton::clicked, this, [this] { Step(1); });
    connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
    setFocusPolicy(Qt::StrongFocus);
}

// The spinner becomes an event filter of the edit and shows its current position there. The order
// relative to SetRange and SetPosition is free, because those rewrite the text as soon as an edit
// is known.
void TUpDown::Associate(QLineEdit* edit) {
    edit_ = edit;
    // The validator has no limits of its own, so any integer can be typed. The range is applied
    // later, by the clamping in Position and SetPosition.
    edit_->setValidator(new QIntValidator(edit_));
    edit_->installEventFilter(this);
    edit_->setText(QString::number(position_));
}

// Brings the stored position into the new range and rewrites the edit from it. The minimum must
// not exceed the maximum, because std::clamp is undefined for a reversed range.
void TUpDown::SetRange(int min, int max) {
    min_ = min;
    max_ = max;
    SetPosition(position_);
}

// What is typed counts at once, even before the edit loses the focus. A number outside the range
// gives the nearest limit; an empty text or a lone minus sign gives the last position set. Callers
// therefore always get a usable value.
int TUpDown::Position() const {
    if (edit_) {
        bool ok = false;
        const int v = edit_->text().trimmed().toInt(&ok);
        if (ok)
            return std::clamp(v, min_, max_);
    }
    return position_;
}

void TUpDown::SetPosition(int position) {
    position_ = std::clamp(position, min_, max_);
    if (edit_)
        edit_->setText(QString::number(position_));
}

// Starts from the typed value, not from the stored one: with 7 stored and 12 typed, a step up
// gives 13 if the range allows it. At a limit the clamping in SetPosition holds the value there.
void TUpDown::Step(int delta) {
    if (isEnabled())
        SetPosition(Position() + delta);
}

void TUpDown::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Up)
        Step(1);
    else if (event->key() == Qt::Key_Down)
        Step(-1);
    else
        QWidget::keyPressEvent(event);
}

void TUpDown::wheelEvent(QWheelEvent* event) {
    // One event is one step, however far the wheel turned. Accepting it keeps the parent widgets
    // from handling the same turn.
    Step(event->angleDelta().y() > 0 ? 1 : -1);
    event->accept();
}

void TUpDown::resizeEvent(QResizeEvent*) {
    const int h = height() / 2;
    up_->setGeometry(0, 0, width(), h);
    // The lower arrow takes what the division left over, so an odd height leaves no gap: 21 pixels
    // are split into 10 and 11.
    down_->setGeometry(0, h, width(), height() - h);
}

void TUpDown::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        up_->setEnabled(isEnabled());
        down_->setEnabled(isEnabled());
    }
    QWidget::changeEvent(event);
}

// Lets the up and down keys work while the focus is in the number field. A read-only field or a
// disabled spinner leaves them to the edit.
bool TUpDown::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_ && event->type() == QEvent::KeyPress && isEnabled() &&
        !edit_->isReadOnly()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            Step(key == Qt::Key_Up ? 1 : -1);
            // The key is used up here, so the edit does not handle it as well.
            return true;
        }
    }
    // Leaving the field replaces an empty or out-of-range text by the clamped number. The event is
    // not consumed, so the edit still handles its loss of focus.
    if (watched == edit_ && event->type() == QEvent::FocusOut)
        SetPosition(Position());  // show what the spinner will use
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------
// Form construction

TSkyhaul_MFm_::TSkyhaul_MFm_(QWidget* parent)
    : QWidget(parent), run_(platform::QtMainThread(), *this) {
    InitSkyhaulResources();
    // The run's dispatch tick is the window's, as its controls are; the run deletes it.
    QueueCheck_Timer_ = platform::QtTimerObject(run_.DispatchTimer());
    QueueCheck_Timer_->setParent(this);
    if (!Skyhaul_MFm_)
        Skyhaul_MFm_ = this;
    setObjectName(QStringLiteral("Skyhaul_MFm_"));
    setWindowTitle(QStringLiteral("Skyhaul"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/skyhaul.svg")));
    // The layout was drawn for a small, narrow sans font of 11 pixels.
    QFont f = font();
    f.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                   QStringLiteral("Arial"), QStringLiteral("Nimbus Sans"),
                   QStringLiteral("DejaVu Sans Condensed"), f.family()});
    f.setPixelSize(11);
    setFont(f);
    // The design size; anchors measure their distances against it.
    resize(485, 466 + kTimeoutRow + kIncrementalRow + kRateLimitRow + kProtocolRow + kChoosingRow);
    classicWidth_ = width();
    BuildControls();
    BuildTransfersPage();
    BuildConfigCommands();
    BuildConfigMenu();
    BrowseDirDlg_.Parent = this;
    Rename_Fm_ = new TRename_Fm_(this);
    CertQuestion = [this](const platform::CertInfo& info) {
        // The question gets the normal cursor; the hourglass is back once it is answered.
        QApplication::setOverrideCursor(Qt::ArrowCursor);
        const ScopeExit back{[] { QApplication::restoreOverrideCursor(); }};
        return AskAboutCertificate(this, info);
    };
    HostKeyQuestion = [this](const THostKeyInfo& info) {
        QApplication::setOverrideCursor(Qt::ArrowCursor);
        const ScopeExit back{[] { QApplication::restoreOverrideCursor(); }};
        return AskAboutHostKey(this, info);
    };
}

TSkyhaul_MFm_::~TSkyhaul_MFm_() {
    // Called while this object is still complete. In the destructors of the base classes, virtual
    // calls would no longer reach the methods of this class.
    FormDestroy();
    if (Skyhaul_MFm_ == this)
        Skyhaul_MFm_ = nullptr;
}

QLineEdit* TSkyhaul_MFm_::MakeLabeledEdit(QWidget* parent, const char* name, const QString& label,
                                          int x, int y, int w, int h) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setGeometry(x, y, w, h);
    auto* lbl = new QLabel(label, parent);
    lbl->setObjectName(QLatin1String(name) + QStringLiteral("Label"));
    // The label sits above its edit, as wide as its text.
    PlaceLabelAbove(lbl, edit->geometry(), lbl->sizeHint().width());
    lbl->setBuddy(edit);
    return edit;
}

QPushButton* TSkyhaul_MFm_::MakeButton(QWidget* parent, const char* name, const QString& caption,
                                       const char* glyph, int x, int y, int w, int h) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(x, y, w, h);
    b->setAutoDefault(false);
    if (glyph)
        SetGlyph(b, glyph);
    return b;
}

void TSkyhaul_MFm_::SetGlyph(QPushButton* button, const char* resource) {
    const QString name = QStringLiteral(":/glyphs/") + QLatin1String(resource);
    QPixmap pm(name, "XPM");
    // On a dark palette a glyph too dark for its button gives way to its light variant. The
    // buttons take the window's colours, which a palette change has already reached.
    const QString light = name + QStringLiteral("_LIGHT");
    if (!pm.isNull() && theme::IsDark(palette()) && QFile::exists(light) &&
        theme::PictureContrast(pm.copy(0, 0, 16, 16).toImage(), palette().color(QPalette::Button)) <
            theme::kGlyphContrast)
        pm = QPixmap(light, "XPM");
    QIcon icon;
    if (!pm.isNull()) {
        // Two 16 x 16 pictures side by side: normal and disabled.
        icon.addPixmap(pm.copy(0, 0, 16, 16), QIcon::Normal);
        if (pm.width() >= 32)
            icon.addPixmap(pm.copy(16, 0, 16, 16), QIcon::Disabled);
    }
    button->setIcon(icon);
    button->setIconSize(QSize(16, 16));
    button->setProperty("glyph", QLatin1String(resource));
}

void TSkyhaul_MFm_::BuildControls() {
    // Form level.
    Server_GrBox_ = new QGroupBox(QStringLiteral(" Server parameters "), this);
    Server_GrBox_->setObjectName(QStringLiteral("Server_GrBox_"));
    // The server group holds four rows more than the classic form (the Timeout spinner, the
    // incremental options, the bandwidth limit, the protocol); what lies below it moves down by
    // those rows.
    const int row = kTimeoutRow + kIncrementalRow + kRateLimitRow + kProtocolRow;
    Server_GrBox_->setGeometry(4, 4, 477, 167 + row);
    Local_GrBox_ = new QGroupBox(QStringLiteral(" Local data configuration "), this);
    Local_GrBox_->setObjectName(QStringLiteral("Local_GrBox_"));
    Local_GrBox_->setGeometry(4, 175 + row, 477, 104 + kChoosingRow);
    // What lies below the local group moves down by its added row as well.
    const int below = row + kChoosingRow;

    Upload_BitBtn_ = MakeButton(this, "Upload_BitBtn_", QStringLiteral("&Upload"), "GLYPH_UPLOAD",
                                18, 284 + below, 85, 25);
    Pause_BitBtn_ = MakeButton(this, "Pause_BitBtn_", QStringLiteral("&Pause"), "D_BTN_PAUSE_RED",
                               202, 284 + below, 85, 25);
    Stop_BitBtn_ = MakeButton(this, "Stop_BitBtn_", QStringLiteral("S&top"), "GLYPH_STOP", 294,
                              284 + below, 85, 25);
    Quit_BitBtn_ = MakeButton(this, "Quit_BitBtn_", QStringLiteral(" &Quit "), "GLYPH_QUIT", 386,
                              284 + below, 85, 25);
    Log_GrBox_ = new QGroupBox(QStringLiteral(" Upload result "), this);
    Log_GrBox_->setObjectName(QStringLiteral("Log_GrBox_"));
    Log_GrBox_->setGeometry(4, 314 + below, 477, 149);
    Log_GrBox_->setVisible(false);
    Rename_BitBtn_ = MakeButton(this, "Rename_BitBtn_", QStringLiteral("&Rename"), "GLYPH_RENAME",
                                110, 284 + below, 85, 25);

    // Hints: stored on every button that has one; shown only where the form asks for it.
    Upload_BitBtn_->setProperty(
        "hint",
        QStringLiteral(
            "Upload all files from source folder to FTP server inside Server's top folder"));
    Pause_BitBtn_->setProperty("hint", QStringLiteral("Pause uploading"));
    Stop_BitBtn_->setProperty("hint", QStringLiteral("Stop uploading"));
    Quit_BitBtn_->setProperty("hint", QStringLiteral("Close program"));
    Rename_BitBtn_->setProperty("hint",
                                QStringLiteral("Renames existing server's folder to new name"));
    for (QPushButton* b : {Upload_BitBtn_, Pause_BitBtn_, Rename_BitBtn_})
        b->setToolTip(b->property("hint").toString());
    Pause_BitBtn_->setEnabled(false);
    Stop_BitBtn_->setEnabled(false);
    Rename_BitBtn_->setEnabled(false);

    // Server parameters.
    QWidget* g = Server_GrBox_;
    Host_LEdit_ =
        MakeLabeledEdit(g, "Host_LEdit_", QStringLiteral("FTP Server host :"), 8, 36, 205, 21);
    TopDir_LEdit_ =
        MakeLabeledEdit(g, "TopDir_LEdit_", QStringLiteral("Server's top folder to upload files :"),
                        224, 36, 244, 21);
    UserName_LEdit_ =
        MakeLabeledEdit(g, "UserName_LEdit_", QStringLiteral("User Name :"), 8, 78, 109, 21);
    Password_LEdit_ =
        MakeLabeledEdit(g, "Password_LEdit_", QStringLiteral("Password :"), 8, 118, 109, 21);
    Password_LEdit_->setEchoMode(QLineEdit::Password);
    Password_LEdit_->setValidator(new ByteLengthValidator(255, Password_LEdit_));
    ThreadNum_LEdit_ =
        MakeLabeledEdit(g, "ThreadNum_LEdit_", QStringLiteral("Threads Number :"), 126, 78, 67, 21);
    ThreadNum_UpDown_ = new TUpDown(g);
    ThreadNum_UpDown_->setObjectName(QStringLiteral("ThreadNum_UpDown_"));
    ThreadNum_UpDown_->setGeometry(193, 78, 21, 21);
    ThreadNum_UpDown_->Associate(ThreadNum_LEdit_);
    ThreadNum_UpDown_->SetPosition(7);
    AttNum_LEdit_ =
        MakeLabeledEdit(g, "AttNum_LEdit_", QStringLiteral("Attempts number :"), 126, 118, 67, 21);
    AttNum_UpDown_ = new TUpDown(g);
    AttNum_UpDown_->setObjectName(QStringLiteral("AttNum_UpDown_"));
    AttNum_UpDown_->setGeometry(193, 118, 21, 21);
    AttNum_UpDown_->Associate(AttNum_LEdit_);
    AttNum_UpDown_->SetPosition(5);
    SaveCfg_BitBtn_ = MakeButton(g, "SaveCfg_BitBtn_", QStringLiteral("&Save Configuration"),
                                 "GLYPH_SAVE", 279, 112, 129, 25);
    LogFiles_ChkBox_ = new QCheckBox(QStringLiteral("Show completed files in the log"), g);
    LogFiles_ChkBox_->setObjectName(QStringLiteral("LogFiles_ChkBox_"));
    LogFiles_ChkBox_->setGeometry(224, 79, 239, 17);
    Passive_ChkBox_ = new QCheckBox(QStringLiteral("Passive mode"), g);
    Passive_ChkBox_->setObjectName(QStringLiteral("Passive_ChkBox_"));
    Passive_ChkBox_->setGeometry(8, 145, std::max(109, Passive_ChkBox_->sizeHint().width()), 17);
    Passive_ChkBox_->setToolTip(
        QStringLiteral("Open data connections from this side (EPSV or PASV), for servers behind "
                       "firewalls and NAT"));
    ReuseConn_ChkBox_ = new QCheckBox(QStringLiteral("Reuse connections"), g);
    ReuseConn_ChkBox_->setObjectName(QStringLiteral("ReuseConn_ChkBox_"));
    ReuseConn_ChkBox_->setGeometry(126, 145, std::max(140, ReuseConn_ChkBox_->sizeHint().width()),
                                   17);
    ReuseConn_ChkBox_->setToolTip(
        QStringLiteral("Keep a logged-in connection for the next file instead of connecting and "
                       "logging in for every file"));
    Timeout_label_ = new QLabel(QStringLiteral("Timeout (s) :"), g);
    Timeout_label_->setObjectName(QStringLiteral("Timeout_label_"));
    Timeout_LEdit_ = new QLineEdit(g);
    Timeout_LEdit_->setObjectName(QStringLiteral("Timeout_LEdit_"));
    Timeout_LEdit_->setGeometry(126, 165, 67, 21);
    PlaceLabelBeside(Timeout_label_, 8, Timeout_LEdit_->geometry(),
                     std::max(109, Timeout_label_->sizeHint().width()));
    Timeout_label_->setBuddy(Timeout_LEdit_);
    Timeout_UpDown_ = new TUpDown(g);
    Timeout_UpDown_->setObjectName(QStringLiteral("Timeout_UpDown_"));
    Timeout_UpDown_->setGeometry(193, 165, 21, 21);
    Timeout_UpDown_->Associate(Timeout_LEdit_);
    Timeout_UpDown_->SetPosition(60);
    for (QWidget* t : {static_cast<QWidget*>(Timeout_label_), static_cast<QWidget*>(Timeout_LEdit_),
                       static_cast<QWidget*>(Timeout_UpDown_)})
        t->setToolTip(
            QStringLiteral("Seconds without an answer or data from the server before "
                           "an attempt fails; 0 waits for ever"));
    // Beside the Timeout, in the row the Timeout added.
    Security_label_ = new QLabel(QStringLiteral("Security :"), g);
    Security_label_->setObjectName(QStringLiteral("Security_label_"));
    Security_CmbBox_ = new QComboBox(g);
    Security_CmbBox_->setObjectName(QStringLiteral("Security_CmbBox_"));
    Security_CmbBox_->addItems({QStringLiteral("Plain FTP"), QStringLiteral("Explicit TLS"),
                                QStringLiteral("Implicit TLS")});
    Security_CmbBox_->setGeometry(279, 165, 129, 21);
    PlaceLabelBeside(Security_label_, 224, Security_CmbBox_->geometry(),
                     std::max(50, Security_label_->sizeHint().width()));
    Security_label_->setBuddy(Security_CmbBox_);
    for (QWidget* t :
         {static_cast<QWidget*>(Security_label_), static_cast<QWidget*>(Security_CmbBox_)})
        t->setToolTip(QStringLiteral(
            "Plain FTP sends the password and the files unprotected. Explicit TLS asks the server "
            "for TLS before the login; Implicit TLS speaks TLS from the start (port 990 unless "
            "the host names one)"));

    // The row below the Timeout: how files are compared and published.
    SkipUnchanged_ChkBox_ = new QCheckBox(QStringLiteral("Skip unchanged files"), g);
    SkipUnchanged_ChkBox_->setObjectName(QStringLiteral("SkipUnchanged_ChkBox_"));
    SkipUnchanged_ChkBox_->setGeometry(
        8, 193, std::max(180, SkipUnchanged_ChkBox_->sizeHint().width()), 17);
    SkipUnchanged_ChkBox_->setToolTip(
        QStringLiteral("Do not send a file again when the server's copy has the same size and is "
                       "not older than the local file"));
    SafeUpload_ChkBox_ = new QCheckBox(QStringLiteral("Publish files only when complete"), g);
    SafeUpload_ChkBox_->setObjectName(QStringLiteral("SafeUpload_ChkBox_"));
    SafeUpload_ChkBox_->setGeometry(224, 193, std::max(239, SafeUpload_ChkBox_->sizeHint().width()),
                                    17);
    SafeUpload_ChkBox_->setToolTip(
        QStringLiteral("Send each file under a temporary dot name and rename it when it is "
                       "complete; an interrupted file is resumed by the next run"));
    // The row below: the bandwidth limit of the whole run.
    RateLimit_label_ = new QLabel(QStringLiteral("Rate limit (KiB/s) :"), g);
    RateLimit_label_->setObjectName(QStringLiteral("RateLimit_label_"));
    RateLimit_LEdit_ = new QLineEdit(g);
    RateLimit_LEdit_->setObjectName(QStringLiteral("RateLimit_LEdit_"));
    RateLimit_LEdit_->setGeometry(126, 215, 67, 21);
    PlaceLabelBeside(RateLimit_label_, 8, RateLimit_LEdit_->geometry(),
                     std::max(109, RateLimit_label_->sizeHint().width()));
    RateLimit_label_->setBuddy(RateLimit_LEdit_);
    RateLimit_UpDown_ = new TUpDown(g);
    RateLimit_UpDown_->setObjectName(QStringLiteral("RateLimit_UpDown_"));
    RateLimit_UpDown_->setGeometry(193, 215, 21, 21);
    RateLimit_UpDown_->Associate(RateLimit_LEdit_);
    RateLimit_UpDown_->SetPosition(0);
    for (QWidget* t :
         {static_cast<QWidget*>(RateLimit_label_), static_cast<QWidget*>(RateLimit_LEdit_),
          static_cast<QWidget*>(RateLimit_UpDown_)})
        t->setToolTip(
            QStringLiteral("The most the whole run sends per second, all files "
                           "together, in KiB; 0 sends as fast as it can"));
    // The row below: the protocol, and the key file an SFTP login may use.
    Protocol_label_ = new QLabel(QStringLiteral("Protocol :"), g);
    Protocol_label_->setObjectName(QStringLiteral("Protocol_label_"));
    Protocol_CmbBox_ = new QComboBox(g);
    Protocol_CmbBox_->setObjectName(QStringLiteral("Protocol_CmbBox_"));
    Protocol_CmbBox_->addItems({QStringLiteral("FTP"), QStringLiteral("SFTP")});
    Protocol_CmbBox_->setGeometry(126, 239, 88, 21);
    PlaceLabelBeside(Protocol_label_, 8, Protocol_CmbBox_->geometry(),
                     std::max(109, Protocol_label_->sizeHint().width()));
    Protocol_label_->setBuddy(Protocol_CmbBox_);
    for (QWidget* t :
         {static_cast<QWidget*>(Protocol_label_), static_cast<QWidget*>(Protocol_CmbBox_)})
        t->setToolTip(QStringLiteral(
            "FTP, protected as Security says, or SFTP over SSH (port 22 unless the host names "
            "one); passive mode, reuse and security are FTP's"));
    KeyFile_label_ = new QLabel(QStringLiteral("Key file :"), g);
    KeyFile_label_->setObjectName(QStringLiteral("KeyFile_label_"));
    KeyFile_LEdit_ = new QLineEdit(g);
    KeyFile_LEdit_->setObjectName(QStringLiteral("KeyFile_LEdit_"));
    KeyFile_LEdit_->setGeometry(279, 239, 105, 21);
    PlaceLabelBeside(KeyFile_label_, 224, KeyFile_LEdit_->geometry(),
                     std::max(50, KeyFile_label_->sizeHint().width()));
    KeyFile_label_->setBuddy(KeyFile_LEdit_);
    KeyFile_LEdit_->setPlaceholderText(QStringLiteral("~/.ssh/id_ed25519"));
    KeyFile_BitBtn_ = MakeButton(g, "KeyFile_BitBtn_", QStringLiteral("Br&owse"), "GLYPH_BROWSE",
                                 388, 239, 81, 21);
    for (QWidget* t : {static_cast<QWidget*>(KeyFile_label_), static_cast<QWidget*>(KeyFile_LEdit_),
                       static_cast<QWidget*>(KeyFile_BitBtn_)})
        t->setToolTip(
            QStringLiteral("SFTP: the private key to log in with; empty tries the SSH agent and "
                           "~/.ssh/id_ed25519, "
                           "id_ecdsa and id_rsa"));

    // Local data configuration.
    g = Local_GrBox_;
    SrcDir_label_ = new QLabel(QStringLiteral("Source folder to upload :"), g);
    SrcDir_label_->setObjectName(QStringLiteral("SrcDir_label_"));
    SrcDir_Edit_ = new QLineEdit(g);
    SrcDir_Edit_->setObjectName(QStringLiteral("SrcDir_Edit_"));
    SrcDir_Edit_->setGeometry(8, 36, 376, 21);
    PlaceLabelAbove(SrcDir_label_, SrcDir_Edit_->geometry(),
                    std::max(116, SrcDir_label_->sizeHint().width()));
    {
        QFont bold = SrcDir_Edit_->font();
        bold.setBold(true);
        SrcDir_Edit_->setFont(bold);
        FollowPaletteSrcDir();
    }
    SrcDir_label_->setBuddy(SrcDir_Edit_);
    SrcDir_BitBtn_ =
        MakeButton(g, "SrcDir_BitBtn_", QStringLiteral("&Browse"), "GLYPH_BROWSE", 388, 33, 81, 25);
    Subfold_ChkBox_ = new QCheckBox(QStringLiteral("Recursively upload subfolders"), g);
    Subfold_ChkBox_->setObjectName(QStringLiteral("Subfold_ChkBox_"));
    Subfold_ChkBox_->setGeometry(8, 62, std::max(177, Subfold_ChkBox_->sizeHint().width()), 17);
    Subfold_ChkBox_->setChecked(true);
    KeepStruc_ChkBox_ = new QCheckBox(QStringLiteral("Keep subfolder's structure"), g);
    KeepStruc_ChkBox_->setObjectName(QStringLiteral("KeepStruc_ChkBox_"));
    KeepStruc_ChkBox_->setGeometry(8, 81, std::max(169, KeepStruc_ChkBox_->sizeHint().width()), 17);
    KeepStruc_ChkBox_->setChecked(true);
    Count_BitBtn_ =
        MakeButton(g, "Count_BitBtn_", QStringLiteral(" &Count  "), "GLYPH_COUNT", 388, 72, 81, 25);
    Size_LEdit_ = MakeLabeledEdit(g, "Size_LEdit_", QStringLiteral("Common size of files :"), 279,
                                  76, 104, 21);
    FileNum_LEdit_ =
        MakeLabeledEdit(g, "FileNum_LEdit_", QStringLiteral("Number of files :"), 191, 76, 82, 21);
    for (QLineEdit* e : {Size_LEdit_, FileNum_LEdit_}) {
        e->setReadOnly(true);
        e->setFocusPolicy(Qt::ClickFocus);  // skipped by the Tab key
    }
    // The row below: which files of the folder go.
    Exclude_label_ = new QLabel(QStringLiteral("Exclude :"), g);
    Exclude_label_->setObjectName(QStringLiteral("Exclude_label_"));
    Exclude_LEdit_ = new QLineEdit(g);
    Exclude_LEdit_->setObjectName(QStringLiteral("Exclude_LEdit_"));
    Exclude_LEdit_->setGeometry(62, 103, 270, 21);
    PlaceLabelBeside(Exclude_label_, 8, Exclude_LEdit_->geometry(),
                     std::max(50, Exclude_label_->sizeHint().width()));
    Exclude_label_->setBuddy(Exclude_LEdit_);
    Exclude_LEdit_->setPlaceholderText(QStringLiteral("*.tmp;build/;/top-only.txt"));
    for (QWidget* t :
         {static_cast<QWidget*>(Exclude_label_), static_cast<QWidget*>(Exclude_LEdit_)})
        t->setToolTip(QStringLiteral(
            "Files and folders left out, separated by \";\": *.tmp (a name anywhere), build/ (a "
            "folder anywhere), /top-only.txt (in the source folder only), **/cache/, docs/*.pdf"));
    DotFiles_ChkBox_ = new QCheckBox(QStringLiteral("Upload dot files"), g);
    DotFiles_ChkBox_->setObjectName(QStringLiteral("DotFiles_ChkBox_"));
    DotFiles_ChkBox_->setGeometry(344, 105, std::max(125, DotFiles_ChkBox_->sizeHint().width()),
                                  17);
    DotFiles_ChkBox_->setToolTip(
        QStringLiteral("Files and folders whose names begin with \".\" are uploaded too"));

    // Upload result.
    ProgBar_ = new QProgressBar(Log_GrBox_);
    ProgBar_->setObjectName(QStringLiteral("ProgBar_"));
    ProgBar_->setGeometry(8, 19, 461, 14);
    ProgBar_->setTextVisible(false);
    ProgBar_->setRange(0, 10);
    ProgBar_->setValue(4);
    Status_label_ = new QLabel(Log_GrBox_);
    Status_label_->setObjectName(QStringLiteral("Status_label_"));
    Status_label_->setGeometry(8, 38, 461, 14);
    Status_label_->setTextFormat(Qt::PlainText);
    Log_Memo_ = new QPlainTextEdit(Log_GrBox_);
    Log_Memo_->setObjectName(QStringLiteral("Log_Memo_"));
    Log_Memo_->setGeometry(8, 40 + kStatusRow, 439, 97);
    Log_Memo_->setReadOnly(true);
    Log_Memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Log_Memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
    FollowLog();

    Status_Timer_ = new QTimer(this);
    Status_Timer_->setObjectName(QStringLiteral("Status_Timer_"));
    Status_Timer_->setInterval(250);
    connect(Status_Timer_, &QTimer::timeout, this,
            [this] { Status_label_->setText(Q(StatusText())); });

    // The controls of the settings table's rows. Apart: the source folder (its folder object
    // reads, checks and writes its own key) and the certificate fingerprint (no control; the
    // trust question stores it). The password field shows the password as typed; its stored
    // form is the file's business.
    BindSetting("Host", Host_LEdit_);
    BindSetting("TopDir", TopDir_LEdit_);
    BindSetting("User", UserName_LEdit_);
    BindSetting("Password", Password_LEdit_);
    BindSetting("TreadNum", ThreadNum_UpDown_);
    BindSetting("AttemptsNum", AttNum_UpDown_);
    BindSetting("IsLogCompletedFiles", LogFiles_ChkBox_);
    BindSetting("Passive", Passive_ChkBox_);
    BindSetting("ReuseConnections", ReuseConn_ChkBox_);
    BindSetting("Timeout", Timeout_UpDown_);
    BindSetting("RateLimit", RateLimit_UpDown_);
    BindSetting("Security", Security_CmbBox_);
    BindSetting("SkipUnchanged", SkipUnchanged_ChkBox_);
    BindSetting("SafeUpload", SafeUpload_ChkBox_);
    BindSetting("IsNotTreatSubfolders", Subfold_ChkBox_, true);
    BindSetting("IsNotKeepStructure", KeepStruc_ChkBox_, true);
    BindSetting("Exclude", Exclude_LEdit_);
    BindSetting("UploadDotFiles", DotFiles_ChkBox_);
    BindSetting("Protocol", Protocol_CmbBox_);
    BindSetting("KeyFile", KeyFile_LEdit_);

    for (QLineEdit* e : {Host_LEdit_, TopDir_LEdit_, UserName_LEdit_, Password_LEdit_, SrcDir_Edit_,
                         Exclude_LEdit_, KeyFile_LEdit_})
        CutAtLineBreak(e);

    // Tab order.
    QWidget* order[] = {
        Host_LEdit_,        TopDir_LEdit_,     UserName_LEdit_,   Password_LEdit_,
        ThreadNum_LEdit_,   ThreadNum_UpDown_, AttNum_LEdit_,     AttNum_UpDown_,
        SaveCfg_BitBtn_,    LogFiles_ChkBox_,  Passive_ChkBox_,   ReuseConn_ChkBox_,
        Timeout_LEdit_,     Timeout_UpDown_,   Security_CmbBox_,  SkipUnchanged_ChkBox_,
        SafeUpload_ChkBox_, RateLimit_LEdit_,  RateLimit_UpDown_, Protocol_CmbBox_,
        KeyFile_LEdit_,     KeyFile_BitBtn_,   SrcDir_Edit_,      SrcDir_BitBtn_,
        Subfold_ChkBox_,    KeepStruc_ChkBox_, Count_BitBtn_,     Exclude_LEdit_,
        DotFiles_ChkBox_,   Upload_BitBtn_,    Pause_BitBtn_,     Stop_BitBtn_,
        Quit_BitBtn_,       Log_Memo_,         Rename_BitBtn_};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
    ProgBar_->setFocusPolicy(Qt::NoFocus);

    // Anchors (left and top unless listed).
    SetAnchors(Server_GrBox_, akLeft | akTop | akRight);
    SetAnchors(Local_GrBox_, akLeft | akTop | akRight);
    SetAnchors(TopDir_LEdit_, akLeft | akTop | akRight);
    SetAnchors(SrcDir_Edit_, akLeft | akTop | akRight);
    SetAnchors(SrcDir_BitBtn_, akTop | akRight);
    SetAnchors(Exclude_LEdit_, akLeft | akTop | akRight);
    SetAnchors(KeyFile_LEdit_, akLeft | akTop | akRight);
    SetAnchors(KeyFile_BitBtn_, akTop | akRight);
    SetAnchors(DotFiles_ChkBox_, akTop | akRight);
    SetAnchors(ProgBar_, akLeft | akTop | akRight);
    for (QWidget* p : {static_cast<QWidget*>(Server_GrBox_), static_cast<QWidget*>(Local_GrBox_),
                       static_cast<QWidget*>(Log_GrBox_)})
        p->installEventFilter(this);

    // Events.
    auto guard = [this](void (TSkyhaul_MFm_::*fn)()) {
        return [this, fn] { Guarded([this, fn] { (this->*fn)(); }); };
    };
    connect(Upload_BitBtn_, &QPushButton::clicked, this,
            guard(&TSkyhaul_MFm_::Upload_BitBtn_Click));
    connect(Pause_BitBtn_, &QPushButton::clicked, this, guard(&TSkyhaul_MFm_::Pause_BitBtn_Click));
    connect(Stop_BitBtn_, &QPushButton::clicked, this, guard(&TSkyhaul_MFm_::Stop_BitBtn_Click));
    connect(Quit_BitBtn_, &QPushButton::clicked, this, guard(&TSkyhaul_MFm_::Quit_BitBtn_Click));
    connect(Rename_BitBtn_, &QPushButton::clicked, this,
            guard(&TSkyhaul_MFm_::Rename_BitBtn_Click));
    connect(SaveCfg_BitBtn_, &QPushButton::clicked, this,
            guard(&TSkyhaul_MFm_::SaveCfg_BitBtn_Click));
    connect(Count_BitBtn_, &QPushButton::clicked, this,
            [this] { Guarded([this] { Count_BitBtn_Click(); }); });
    connect(SrcDir_BitBtn_, &QPushButton::clicked, this,
            guard(&TSkyhaul_MFm_::SrcDir_BitBtn_Click));
    connect(KeyFile_BitBtn_, &QPushButton::clicked, this,
            guard(&TSkyhaul_MFm_::KeyFile_BitBtn_Click));
    connect(Protocol_CmbBox_, &QComboBox::currentIndexChanged, this,
            guard(&TSkyhaul_MFm_::FollowProtocol));
    FollowProtocol();
    connect(SrcDir_Edit_, &QLineEdit::textChanged, this, guard(&TSkyhaul_MFm_::SrcDir_Edit_Change));
    connect(TopDir_LEdit_, &QLineEdit::textChanged, this,
            guard(&TSkyhaul_MFm_::TopDir_LEdit_Change));
    SrcDir_Edit_->installEventFilter(this);
    // A folder dragged from a file manager becomes the source folder.
    setAcceptDrops(true);
    // A text field would take the dragged folder as text; the window takes it instead.
    for (QLineEdit* e : findChildren<QLineEdit*>())
        e->installEventFilter(this);

    // Names for screen readers: a control's caption, or the text of its label.
    for (QLabel* l : findChildren<QLabel*>())
        if (l->buddy())
            l->buddy()->setAccessibleName(SpokenName(l->text()));
    for (QAbstractButton* b : findChildren<QAbstractButton*>())
        if (!b->text().isEmpty())
            b->setAccessibleName(SpokenName(b->text()));
    for (QGroupBox* g : {Server_GrBox_, Local_GrBox_, Log_GrBox_})
        g->setAccessibleName(SpokenName(g->title()));
    ThreadNum_UpDown_->setAccessibleName(ThreadNum_LEdit_->accessibleName());
    AttNum_UpDown_->setAccessibleName(AttNum_LEdit_->accessibleName());
    Timeout_UpDown_->setAccessibleName(Timeout_LEdit_->accessibleName());
    RateLimit_UpDown_->setAccessibleName(RateLimit_LEdit_->accessibleName());
    ProgBar_->setAccessibleName(Log_GrBox_->accessibleName());
    Log_Memo_->setAccessibleName(Log_GrBox_->accessibleName());
    Status_label_->setAccessibleName(QStringLiteral("Files, bytes, rate and time left"));
}

// ---------------------------------------------------------------------------------------------
// Anchors

void TSkyhaul_MFm_::SetAnchors(QWidget* widget, uint8_t anchors) {
    // Records how far the widget's right and bottom edges are from those of its parent at this
    // moment. Both must already have the sizes that belong together, or the wrong distance is kept
    // for later resizes. Example: the Browse button at x 388, 81 wide, in a box of 477 gives a
    // right distance of 8.
    QWidget* p = widget->parentWidget();
    const QRect r = widget->geometry();
    const AnchorInfo info{widget, anchors, p->width() - (r.x() + r.width()),
                          p->height() - (r.y() + r.height())};
    for (auto& a : anchors_) {
        // A widget has at most one entry. Anchoring it again replaces the old distances, which
        // ShowLogPanel relies on.
        if (a.widget == widget) {
            a = info;
            return;
        }
    }
    anchors_.push_back(info);
}

void TSkyhaul_MFm_::ApplyAnchors(QWidget* parent) {
    for (const auto& a : anchors_) {
        if (a.widget->parentWidget() != parent)
            continue;
        const QRect was = a.widget->geometry();
        QRect r = was;
        if (a.anchors & akRight) {
            if (a.anchors & akLeft)
                r.setWidth(std::max(0, parent->width() - a.right - r.x()));
            else
                r.moveLeft(parent->width() - a.right - r.width());
        }
        if (a.anchors & akBottom) {
            if (a.anchors & akTop)
                r.setHeight(std::max(0, parent->height() - a.bottom - r.y()));
            else
                r.moveTop(parent->height() - a.bottom - r.height());
        }
        a.widget->setGeometry(r);
        // The label of a labeled edit follows the edit, keeping its place above it.
        if (auto* lbl = parent->findChild<QLabel*>(a.widget->objectName() + QStringLiteral("Label"),
                                                   Qt::FindDirectChildrenOnly))
            lbl->move(lbl->pos() + r.topLeft() - was.topLeft());
    }
}

// ShowLogPanel resizes the window while the log box is still hidden, or after LogPanelShown has
// become false. Those changes therefore fail the test at the end and do not pass for a height
// chosen by the user.
void TSkyhaul_MFm_::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    ApplyAnchors(this);
    // A height the user gives the window while the log shows is the one it takes back when
    // the log shows again; a maximized window's is the screen's, not the user's.
    if (LogPanelShown && Log_GrBox_->isVisible() && !isMaximized() && !isFullScreen())
        shownHeight_ = height();
}

bool TSkyhaul_MFm_::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if ((type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop) &&
        qobject_cast<QLineEdit*>(watched)) {
        // The enter and move events derive from QDropEvent, so this one cast fits all three types.
        // An enter event is also a move event, which is why dragMoveEvent can take both below.
        auto* drop = static_cast<QDropEvent*>(event);
        // Only data with URLs is taken over. Plain text can still be dragged into a field as
        // usual.
        if (drop->mimeData() && drop->mimeData()->hasUrls()) {
            if (type == QEvent::Drop)
                dropEvent(drop);
            else
                dragMoveEvent(static_cast<QDragMoveEvent*>(event));
            // Consumed even when the folder was refused, because the field would otherwise insert
            // the address as text.
            return true;
        }
    }
    if (event->type() == QEvent::Resize &&
        (watched == Server_GrBox_ || watched == Local_GrBox_ || watched == Log_GrBox_))
        ApplyAnchors(static_cast<QWidget*>(watched));
    if (watched == SrcDir_Edit_ && event->type() == QEvent::FocusOut) {
        // Only a move of the focus inside the program counts as leaving the edit.
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // So switching to another program or opening the edit's context menu does not validate a
        // half-typed path.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            Guarded([this] { SrcDir_Edit_Exit(); });
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------
// Log panel, busy state, small handlers

QSize TSkyhaul_MFm_::ClassicSize(bool logShown) const {
    const int m = Local_GrBox_->x();
    const int t = Upload_BitBtn_->y() + Upload_BitBtn_->height() + m;
    int h = logShown ? t + 150 + kStatusRow + kTabsRow : t;
    if (logShown) {
        const QScreen* scr = screen() ? screen() : QGuiApplication::primaryScreen();
        if (scr)
            h = std::min(h, scr->availableGeometry().height());
    }
    return {classicWidth_, h};
}

void TSkyhaul_MFm_::ShowLogPanel(bool show) {
    const int m = Local_GrBox_->x();
    const int t = Upload_BitBtn_->y() + Upload_BitBtn_->height() + m;
    if (show != LogPanelShown) {
        LogPanelShown = show;
        SetAnchors(Log_GrBox_, akLeft | akTop);
    }
    SetAnchors(Log_Memo_, akLeft | akTop);
    SetAnchors(ProgBar_, akLeft | akTop);
    SetAnchors(Status_label_, akLeft | akTop);
    const int before = height();
    // The classic size is the smallest the window can take; set before the resize, so the
    // old minimum does not hold the new height up.
    setMinimumSize(ClassicSize(show).boundedTo(ScreenRoom()));
    if (!show) {
        Log_GrBox_->setVisible(false);
        if (!isMaximized())
            resize(width(), t);
        return;
    }
    // The height the user gave the window the last time the log showed, else the classic one.
    int h = shownHeight_ > 0 ? shownHeight_ : before + 150 + kStatusRow + kTabsRow;
    if (t < h) {
        const QScreen* scr = screen() ? screen() : QGuiApplication::primaryScreen();
        if (scr)
            h = std::min(h, scr->availableGeometry().height());
    }
    if (!isMaximized())
        resize(width(), h);
    Log_GrBox_->setVisible(true);
    Log_GrBox_->setGeometry(m, t, width() - 2 * m, height() - t - m);
    SetAnchors(Log_GrBox_, akLeft | akTop | akRight | akBottom);
    const int ml = Log_Memo_->x();
    Log_Memo_->resize(Log_GrBox_->width() - 2 * ml, Log_GrBox_->height() - ml - Log_Memo_->y());
    SetAnchors(Log_Memo_, akLeft | akTop | akRight | akBottom);
    ProgBar_->resize(Log_GrBox_->width() - 2 * ProgBar_->x(), ProgBar_->height());
    SetAnchors(ProgBar_, akLeft | akTop | akRight);
    Status_label_->resize(ProgBar_->width(), Status_label_->height());
    SetAnchors(Status_label_, akLeft | akTop | akRight);
    if (!isMaximized())
        shownHeight_ = height();
    // The grown window must not reach below the screen's edge.
    KeepOnScreen();
}

void TSkyhaul_MFm_::BusyChanged(bool busy) {
    ShowLogPanel(busy);
    if (busy)
        Status_Timer_->start();
    else
        Status_Timer_->stop();
    Upload_BitBtn_->setEnabled(!busy);
    Pause_BitBtn_->setEnabled(busy);
    Stop_BitBtn_->setEnabled(busy);
    SrcDir_Edit_->setReadOnly(busy);
    SrcDir_BitBtn_->setEnabled(!busy);
    Subfold_ChkBox_->setEnabled(!busy);
    KeepStruc_ChkBox_->setEnabled(!busy);
    Exclude_LEdit_->setReadOnly(busy);
    DotFiles_ChkBox_->setEnabled(!busy);
    for (QLineEdit* e : {UserName_LEdit_, Host_LEdit_, Password_LEdit_, TopDir_LEdit_})
        e->setReadOnly(busy);
    SaveCfg_BitBtn_->setEnabled(!busy);
    Config_TlBtn_->setEnabled(!busy);
    OpenCfg_Action_->setEnabled(!busy);
    Passive_ChkBox_->setEnabled(!busy);
    ReuseConn_ChkBox_->setEnabled(!busy);
    SkipUnchanged_ChkBox_->setEnabled(!busy);
    SafeUpload_ChkBox_->setEnabled(!busy);
    Timeout_LEdit_->setEnabled(!busy);
    Timeout_UpDown_->setEnabled(!busy);
    RateLimit_LEdit_->setEnabled(!busy);
    RateLimit_UpDown_->setEnabled(!busy);
    Security_CmbBox_->setEnabled(!busy);
    Protocol_CmbBox_->setEnabled(!busy);
    KeyFile_LEdit_->setReadOnly(busy);
    KeyFile_BitBtn_->setEnabled(!busy);
    FollowProtocol();
    Count_BitBtn_->setEnabled(!busy);
    ThreadNum_LEdit_->setEnabled(!busy);
    AttNum_LEdit_->setEnabled(!busy);
    ThreadNum_UpDown_->setEnabled(!busy);
    AttNum_UpDown_->setEnabled(!busy);
    // The override cursor is a stack: push once when busy, pop once when idle.
    if (busy && !busyCursor_) {
        QApplication::setOverrideCursor(Qt::BusyCursor);
        busyCursor_ = true;
    } else if (!busy && busyCursor_) {
        QApplication::restoreOverrideCursor();
        busyCursor_ = false;
    }
}

void TSkyhaul_MFm_::FollowProtocol() {
    const bool sftp = Protocol_CmbBox_->currentIndex() == static_cast<int>(session::Protocol::Sftp);
    for (QWidget* w :
         {static_cast<QWidget*>(Passive_ChkBox_), static_cast<QWidget*>(ReuseConn_ChkBox_),
          static_cast<QWidget*>(Security_CmbBox_)})
        w->setEnabled(!Busy && !sftp);
    Security_label_->setEnabled(!sftp);
    for (QWidget* w :
         {static_cast<QWidget*>(KeyFile_LEdit_), static_cast<QWidget*>(KeyFile_BitBtn_)})
        w->setEnabled(!Busy && sftp);
    KeyFile_label_->setEnabled(sftp);
}

void TSkyhaul_MFm_::KeyFile_BitBtn_Click() {
    const std::string file = KeyFileQuestion ? KeyFileQuestion() : std::string();
    if (!file.empty())
        KeyFile_LEdit_->setText(Q(file));
}

// Runs on every change of the text, so Upload is available only while the text names an existing
// folder and no run is active. The count and size shown belong to the former folder and are
// cleared.
void TSkyhaul_MFm_::SrcDir_Edit_Change() {
    Upload_BitBtn_->setEnabled(SourceFolderExists() && !Busy);
    FileNum_LEdit_->setText(QStringLiteral(" "));
    Size_LEdit_->setText(QStringLiteral(" "));
}

// Besides the signal, RunStartRefused, RunStopped and the rename command use this to give the
// button back. The text itself is not examined; only a run keeps the button disabled.
void TSkyhaul_MFm_::TopDir_LEdit_Change() {
    Rename_BitBtn_->setEnabled(!Busy);
}

void TSkyhaul_MFm_::SrcDir_Edit_Exit() {
    // The adapter hands the edit itself to the validation, which can then read the text and also
    // write a corrected one back.
    EditAdapter edit(SrcDir_Edit_);
    Src_CfgDir_.ValidateFromEdit(edit);
}

void TSkyhaul_MFm_::SrcDir_BitBtn_Click() {
    const std::string path = BrowseDirDlg_.ExecuteForEdit(SrcDir_Edit_);
    // Also after Cancel: the edit's text is validated and names the server folder.
    Src_CfgDir_.SetFolder(path);
    TopDir_LEdit_->setText(Q(Src_CfgDir_.GetLastFolder()));
}

std::string TSkyhaul_MFm_::DroppedFolder(const QMimeData* data) const {
    if (!data || Busy || Walking() || renaming_ || run_.Closed() || !data->hasUrls())
        return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile())
        return {};
    std::string path = S(urls.front().toLocalFile());
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return path;
    if (!std::filesystem::exists(path, ec))
        return {};
    // A file stands for the folder that holds it.
    return std::filesystem::path(path).parent_path().string();
}

void TSkyhaul_MFm_::SetDroppedFolder(const std::string& folder) {
    SrcDir_Edit_->setText(Q(folder));
    // The folder must be set before GetLastFolder is asked, or the server's folder would get its
    // name from the previous one.
    Src_CfgDir_.SetFolder(folder);
    TopDir_LEdit_->setText(Q(Src_CfgDir_.GetLastFolder()));
}

void TSkyhaul_MFm_::dragEnterEvent(QDragEnterEvent* event) {
    if (!DroppedFolder(event->mimeData()).empty())
        event->acceptProposedAction();
    else
        event->ignore();
}

// The test is repeated while the drag moves, so a run or count that starts meanwhile turns the
// drag away.
void TSkyhaul_MFm_::dragMoveEvent(QDragMoveEvent* event) {
    if (!DroppedFolder(event->mimeData()).empty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TSkyhaul_MFm_::dropEvent(QDropEvent* event) {
    // Tested once more, because the state may have changed since the last move event.
    const std::string folder = DroppedFolder(event->mimeData());
    if (folder.empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    Guarded([this, &folder] { SetDroppedFolder(folder); });
}

void TSkyhaul_MFm_::Rename_BitBtn_Click() {
    RenameCommandContext ctx;
    ctx.TopDir = TopDir_LEdit_;
    ctx.Host = Host_LEdit_;
    ctx.UserName = UserName_LEdit_;
    ctx.Password = Password_LEdit_;
    ctx.UploadButton = Upload_BitBtn_;
    ctx.RenameButton = Rename_BitBtn_;
    ctx.SrcDirChange = [this] { SrcDir_Edit_Change(); };
    ctx.TopDirChange = [this] { TopDir_LEdit_Change(); };
    ctx.Protocol = static_cast<session::Protocol>(Protocol_CmbBox_->currentIndex());
    if (ctx.Protocol == session::Protocol::Ftp) {
        ctx.Ftp = &IdFTP_;
    } else {
        if (!idSftpSession_)
            idSftpSession_ = protocols::NewSession(ctx.Protocol);
        ctx.Ftp = idSftpSession_.get();
    }
    ctx.KeyFile = S(KeyFile_LEdit_->text());
    ctx.TimeoutSec = Timeout_UpDown_->Position();
    ctx.Security = ctx.Protocol == session::Protocol::Sftp
                       ? session::Security::Plain
                       : static_cast<session::Security>(Security_CmbBox_->currentIndex());
    ctx.CertFingerprint = Skyhaul_MFm::CertFingerprint;
    ctx.SettleTrust = [this](std::string& accepted) { return SettleServerTrust(accepted); };
    ctx.HostKeyQuestion = HostKeyQuestion;
    ctx.Abandoned = [this] { return run_.Closed(); };
    renaming_ = true;
    const ScopeExit done{[this] { renaming_ = false; }};
    RunRenameCommand(*Rename_Fm_, ctx);
}

void TSkyhaul_MFm_::ServerCheckStarting() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void TSkyhaul_MFm_::ServerCheckEnded() {
    QApplication::restoreOverrideCursor();
}

void TSkyhaul_MFm_::Quit_BitBtn_Click() {
    // Goes through closeEvent, so the button obeys the same checks as the window's own close box.
    close();
}

// Three signals keep logFollow_ and the view in step. The action handler reads sliderPosition and
// not value, because Qt has moved only the former when that signal is sent. Scrolling back to the
// end turns the following on again.
void TSkyhaul_MFm_::FollowLog() {
    QScrollBar* bar = Log_Memo_->verticalScrollBar();
    // The memo follows on its own only when it was at its end before an append; a panel that
    // was hidden, or grew or shrank meanwhile, would stay behind. Remember instead whether the
    // user left the end, and go back to the end whenever the content or the size changes.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        // Moves made by KeepLogAtEnd itself are left out; they say nothing about what the user
        // wants.
        if (!logAdjusting_)
            logFollow_ = value >= bar->maximum();
    });
    // The memo answers page keys and clicks beside the handle itself, without a value change
    // signal; the action says where the user is going.
    connect(bar, &QScrollBar::actionTriggered, this,
            [this, bar](int) { logFollow_ = bar->sliderPosition() >= bar->maximum(); });
    // The range changes when lines are added and when the panel gets a new size, so both cases
    // bring the view back to the end.
    connect(bar, &QScrollBar::rangeChanged, this, [this] { KeepLogAtEnd(); });
}

void TSkyhaul_MFm_::KeepLogAtEnd() {
    if (!logFollow_)
        return;
    QScrollBar* bar = Log_Memo_->verticalScrollBar();
    // setValue sends valueChanged before it returns, so the flag has to enclose exactly this call.
    logAdjusting_ = true;
    bar->setValue(bar->maximum());
    logAdjusting_ = false;
}

void TSkyhaul_MFm_::ProgressStep() {
    // Further steps at the end are ignored, so the bar stays within the range set by RunStarted.
    if (ProgBar_->value() < ProgBar_->maximum())
        ProgBar_->setValue(ProgBar_->value() + 1);
}

// ---------------------------------------------------------------------------------------------
// Show and close

void TSkyhaul_MFm_::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    Guarded([this] { FormShow(); });
    if (KeepWindowState && LoadWindowState(WindowStateFile()).Valid) {
        KeepOnScreen();
    } else if (const QScreen* scr = screen()) {
        const QRect a = scr->availableGeometry();
        move(a.x() + (a.width() - frameGeometry().width()) / 2,
             a.y() + (a.height() - frameGeometry().height()) / 2);
    }
}

void TSkyhaul_MFm_::setVisible(bool visible) {
    // The place is given before the window exists on the display, so the window manager frames
    // it there. Moved once it exists but before it is framed, the frame is not known yet: the
    // client would take the frame's corner and the window climb by its title bar every start.
    if (visible && !shown_ && KeepWindowState && !testAttribute(Qt::WA_WState_Created))
        RestoreWindowState();
    QWidget::setVisible(visible);
}

void TSkyhaul_MFm_::RestoreWindowState() {
    const TWindowState state = LoadWindowState(WindowStateFile());
    if (!state.Valid)
        return;
    const QSize classic = ClassicSize(LogPanelShown);
    if (state.LogHeight > 0)
        shownHeight_ = std::max(state.LogHeight, ClassicSize(true).height());
    // The log panel is hidden at the start: the window takes the saved width and place.
    const QSize size(std::max(state.Frame.width(), classic.width()), height());
    if (state.HasClient) {
        setGeometry(QRect(state.Client, size));
    } else {
        // Older files hold the frame's corner only; the frame is not known before the window
        // manager framed the window, so the client goes there, as those versions did. The next
        // save holds the client's place.
        setGeometry(QRect(state.Frame.topLeft(), size));
    }
}

void TSkyhaul_MFm_::KeepOnScreen() {
    if (isMaximized() || isFullScreen())
        return;
    // Before the window manager framed the window the frame is the client area itself.
    const QRect f = frameGeometry(), g = geometry();
    const QMargins frame(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(),
                         f.bottom() - g.bottom());
    // A screen that was unplugged or shrank since, or a larger scale, must not hide the window.
    const QRect fit = FitOnScreen(g, frame, ClassicSize(LogPanelShown));
    // Only what changes is set: a place the window manager is still to frame stays its own.
    if (fit.size() != g.size())
        resize(fit.size());
    if (fit.topLeft() != g.topLeft()) {
        setGeometry(fit);
    }
}

void TSkyhaul_MFm_::SaveWindowStateFile() {
    TWindowState state;
    state.Valid = true;
    // A maximized window keeps the place and size it goes back to. The client area's place is
    // what comes back; the frame's corner is for older versions, which read only that.
    const QRect client = isMaximized() || isFullScreen() ? normalGeometry() : geometry();
    state.HasClient = true;
    state.Client = client.topLeft();
    state.Frame =
        QRect(client.topLeft() + frameGeometry().topLeft() - geometry().topLeft(), client.size());
    state.LogHeight = shownHeight_;
    SaveWindowState(WindowStateFile(), state);
}

void TSkyhaul_MFm_::closeEvent(QCloseEvent* event) {
    // The run's question first (Yes stops it), then the one about changed settings.
    bool mayClose = false;
    Guarded([&] { mayClose = FormCloseQuery() && SettleUnsavedSettings(); });
    if (!mayClose) {
        event->ignore();
        return;
    }
    // The window stays open when the run goes on or its log could not be written.
    if (!CloseRun()) {
        event->ignore();
        return;
    }
    if (KeepWindowState)
        SaveWindowStateFile();
    // A rename waiting on its server ends now, so the program can end.
    if (renaming_) {
        IdFTP_.RequestStop();
        if (idSftpSession_)
            idSftpSession_->RequestStop();
    }
    event->accept();
}

// ---------------------------------------------------------------------------------------------
// The run as the window shows it

bool TSkyhaul_MFm_::ReadFields(TRunFields& fields) {
    TakeSettings(fields);
    fields.SourceText = S(SrcDir_Edit_->text());
    fields.CertFingerprint = Skyhaul_MFm::CertFingerprint;
    return true;
}

bool TSkyhaul_MFm_::LogsCompletedFiles(const TRunFields&) {
    // The box stays enabled during a run: it counts from the next finished file on.
    return LogFiles_ChkBox_->isChecked();
}

void TSkyhaul_MFm_::LogLineAdded(const std::string& line) {
    const QString q = Q(line);
    Log_Memo_->appendPlainText(q);
    // Called even though a change of range does the same, because an append need not change the
    // range.
    KeepLogAtEnd();
    emit logLineAppended(q);
}

// CountEnded must follow in every case: it removes the wait cursor pushed here and gives the
// buttons back.
void TSkyhaul_MFm_::CountStarting() {
    Count_BitBtn_->setEnabled(false);
    // Upload would start a second count inside this one.
    uploadWasEnabled_ = Upload_BitBtn_->isEnabled();
    Upload_BitBtn_->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    FileNum_LEdit_->setText(QStringLiteral("... Counting ..."));
    // Painted at once, since the count may keep the event loop from drawing the field until it is
    // over.
    FileNum_LEdit_->repaint();
    Size_LEdit_->setText(QStringLiteral("... Counting ..."));
    Size_LEdit_->repaint();
}

void TSkyhaul_MFm_::CountEnded() {
    QApplication::restoreOverrideCursor();
    Count_BitBtn_->setEnabled(true);
    // Upload returns only if it was available before the count, so a missing source folder does
    // not get an active button. If a run has begun meanwhile, SetBusy decides about it.
    if (uploadWasEnabled_ && !Busy)
        Upload_BitBtn_->setEnabled(true);
}

void TSkyhaul_MFm_::CountShown() {
    FileNum_LEdit_->setText(Q(GroupDigits(std::to_string(FileCount), " ")));
    FileNum_LEdit_->repaint();
    Size_LEdit_->setText(Q(GroupDigits(std::to_string(TotalSize), " ")));
    Size_LEdit_->repaint();
}

void TSkyhaul_MFm_::RunStarting(const TRunFields& fields) {
    Upload_BitBtn_->setEnabled(false);
    Rename_BitBtn_->setEnabled(false);
    // Rewriting the field must not enable Rename again.
    const QSignalBlocker block(TopDir_LEdit_);
    TopDir_LEdit_->setText(Q(fields.TopDir));
}

// Takes back what RunStarting disabled, for a run that never began.
void TSkyhaul_MFm_::RunStartRefused() {
    Upload_BitBtn_->setEnabled(true);
    TopDir_LEdit_Change();
}

void TSkyhaul_MFm_::RunStarted() {
    Pause_BitBtn_->setEnabled(true);
    Stop_BitBtn_->setEnabled(true);
    ProgBar_->setValue(0);
    ProgBar_->setMaximum(std::max(FileCount, 1));
    ProgBar_->setValue(0);
    Status_label_->setText(Q(StatusText()));
    Transfers_View_->Model().Clear();
}

void TSkyhaul_MFm_::RunStopped() {
    Transfers_View_->Model().RunEnded();
    TopDir_LEdit_Change();
    emit runStopped();
}

void TSkyhaul_MFm_::Summary(const std::string& summary) {
    // Before the box, which waits for the user and would make the window the active one.
    NotifyRunEnd(summary);
    Transfers_View_->Model().RunEnded();
    if (FailedCount > 0 && !Transfers_View_->Model().Rows().empty()) {
        if (AskFailedSummary(summary))
            ShowFailedFiles();
        return;
    }
    platform::Boxes().Show(platform::BoxKind::Information, summary);
}

void TSkyhaul_MFm_::RunFinished() {
    emit runFinished(FileCount, UploadedCount, FailedCount);
}

void TSkyhaul_MFm_::FileGivenUp(const std::string& localPath) {
    emit fileGivenUp(Q(localPath));
}

void TSkyhaul_MFm_::NotifyRunEnd(const std::string& summary) {
    // Only a window on the screen that the user is not looking at.
    if (!isVisible() || isActiveWindow())
        return;
    QApplication::alert(this);
    // The notifier is optional; without one the alert in the task bar is all there is.
    if (!Notifier)
        return;
    // The summary's first two lines: the files of the run and those uploaded.
    std::vector<std::string> lines;
    size_t start = 0;
    while (lines.size() < 2 && start < summary.size()) {
        // Example: for "Files: 3", a line break and more text, the break is at 8, the first line
        // has 8 characters, and the next search starts at 10. A last line without a break runs to
        // the end of the text, and the loop then stops.
        size_t end = summary.find("\r\n", start);
        if (end == std::string::npos)
            end = summary.size();
        lines.push_back(summary.substr(start, end - start));
        start = end + 2;
    }
    Notifier->Notify(QStringLiteral("Skyhaul"),
                     Q(lines.empty() ? std::string() : lines[0]) +
                         (lines.size() > 1 ? QStringLiteral("\n") + Q(lines[1]) : QString()));
}

void TSkyhaul_MFm_::PausedChanged(bool flag) {
    if (flag) {
        Pause_BitBtn_->setText(QStringLiteral("Continue"));
        Pause_BitBtn_->setAccessibleName(QStringLiteral("Continue"));
        SetGlyph(Pause_BitBtn_, "D_BTN_PAUSE_BLUE");
    } else {
        Pause_BitBtn_->setText(QStringLiteral("  Pause  "));
        Pause_BitBtn_->setAccessibleName(QStringLiteral("Pause"));
        SetGlyph(Pause_BitBtn_, "D_BTN_PAUSE_RED");
    }
}

// ---------------------------------------------------------------------------------------------
// Program settings

void TSkyhaul_MFm_::FormShow() {
    run_.OpenSettings();
    ShowConfigName();
    LoadRecentList();
    // After the settings, whose folder it replaces; the file on disk keeps its own.
    if (!startFolder_.empty())
        SetDroppedFolder(startFolder_);
    ShowLogPanel(false);
    SrcDir_Edit_Change();
}

bool TSkyhaul_MFm_::SettingsLoaded() {
    ApplySettings();
    NoteSavedSettings();
    return true;
}

void TSkyhaul_MFm_::ApplySettings() {
    try {
        // Empty unless a folder was saved: Upload waits until one is chosen.
        SrcDir_Edit_->setText(Q(Src_CfgDir_.GetFolder()));
        if (Src_CfgDir_.StoredRootRefused)
            AppendLog(run_.StoredRootNotice());
        ShowSettings(Skyhaul_MFm::Settings);
    } catch (const std::exception& e) {
        platform::Boxes().Show(platform::BoxKind::Error,
                               std::string("Error to init global variables.\r\n") + e.what());
    }
}

void TSkyhaul_MFm_::CollectSettings() {
    TakeSettings(Skyhaul_MFm::Settings);
}

void TSkyhaul_MFm_::BindSetting(const char* key, TSettingWidget widget, bool inverted) {
    const TSettingRow* row = FindSetting(key);
    if (!row)
        throw std::logic_error(std::string("No setting ") + key);
    const bool fits = std::visit(
        [row](auto* control) {
            using T = std::remove_pointer_t<decltype(control)>;
            if constexpr (std::is_same_v<T, QCheckBox>)
                return row->Kind == TSettingKind::Bool;
            else if constexpr (std::is_same_v<T, QLineEdit>)
                return row->Kind == TSettingKind::Text || row->Kind == TSettingKind::Password;
            else
                return row->Kind == TSettingKind::Integer;
        },
        widget);
    if (!fits)
        throw std::logic_error(std::string("The control of ") + key + " does not fit its kind");
    if (auto* const* spinner = std::get_if<TUpDown*>(&widget))
        (*spinner)->SetRange(row->Min, row->Max);
    settingControls_.push_back({row, widget, inverted});
}

void TSkyhaul_MFm_::ShowSettings(const TSettings& settings) {
    for (const TSettingControl& c : settingControls_) {
        const TSettingRow& row = *c.Row;
        std::visit(
            [&](auto* control) {
                using T = std::remove_pointer_t<decltype(control)>;
                if constexpr (std::is_same_v<T, QCheckBox>)
                    control->setChecked(settings.*row.Flag != c.Inverted);
                else if constexpr (std::is_same_v<T, TUpDown>)
                    control->SetPosition(settings.*row.Number);
                else if constexpr (std::is_same_v<T, QComboBox>)
                    control->setCurrentIndex(settings.*row.Number);
                else
                    control->setText(Q(settings.*row.Text));
            },
            c.Widget);
    }
}

void TSkyhaul_MFm_::TakeSettings(TSettings& settings) const {
    for (const TSettingControl& c : settingControls_) {
        const TSettingRow& row = *c.Row;
        std::visit(
            [&](auto* control) {
                using T = std::remove_pointer_t<decltype(control)>;
                if constexpr (std::is_same_v<T, QCheckBox>)
                    settings.*row.Flag = control->isChecked() != c.Inverted;
                else if constexpr (std::is_same_v<T, TUpDown>)
                    settings.*row.Number = control->Position();
                else if constexpr (std::is_same_v<T, QComboBox>)
                    settings.*row.Number = control->currentIndex();
                else
                    settings.*row.Text = S(control->text());
            },
            c.Widget);
    }
}

void TSkyhaul_MFm_::SaveCfg_BitBtn_Click() {
    CollectSettings();
    ReadWriteConfig(true);
    ShowConfigName();
    // A save refused or failed (the user was told) leaves the file, and the question, as they
    // were: only what the file now holds counts as saved.
    TSettings file = Skyhaul_MFm::Settings;
    TSettingsReport report;
    THvPrivIniFile ini(run_.IniFileName);
    ReadWriteSettings(false, ini, file, report);
    if (file == Skyhaul_MFm::Settings)
        NoteSavedSettings();
}

// ---------------------------------------------------------------------------------------------
// The configuration by name

std::string TSkyhaul_MFm_::ConfigFileName() const {
    return THvPrivIniFile(run_.IniFileName).FileName();
}

void TSkyhaul_MFm_::ShowConfigName() {
    const std::string full = ConfigFileName();
    std::error_code ec;
    const bool exists = std::filesystem::exists(full, ec);
    setWindowTitle(QStringLiteral("Skyhaul - ") +
                   Q(std::filesystem::path(full).filename().string()) +
                   (exists ? QString() : QStringLiteral(" (new)")));
}

void TSkyhaul_MFm_::BuildConfigCommands() {
    // Each key clicks its button, so a disabled button (Save and Upload during a run) ignores
    // it too, and Quit asks what the button asks.
    const auto bind = [this](const QKeySequence& keys, QPushButton* button) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, button, &QPushButton::click);
    };
    bind(QKeySequence(Qt::CTRL | Qt::Key_S), SaveCfg_BitBtn_);
    bind(QKeySequence(Qt::CTRL | Qt::Key_Q), Quit_BitBtn_);
    bind(QKeySequence(Qt::Key_F5), Upload_BitBtn_);
}

void TSkyhaul_MFm_::SetStartArgument(const std::string& argument) {
    namespace fs = std::filesystem;
    startFolder_.clear();
    std::error_code ec;
    if (!argument.empty() && fs::is_directory(argument, ec)) {
        std::string folder = fs::absolute(argument, ec).lexically_normal().string();
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        startFolder_ = folder;
        return;
    }
    // A file is a configuration when it is an INI, or when the INI its name stands for exists
    // (the extension is replaced by "ini"); any other file stands for the folder that holds it.
    const fs::path path(argument);
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!argument.empty() && fs::is_regular_file(path, ec) && ext != ".ini" &&
        !fs::is_regular_file(ChangeFileExtension(argument, "ini"), ec)) {
        startFolder_ = fs::absolute(path, ec).parent_path().lexically_normal().string();
        return;
    }
    SetCommandLineConfig(argument);
}

void TSkyhaul_MFm_::NoteSavedSettings() {
    savedSettings_ = {};
    TakeSettings(savedSettings_);
    savedFolder_ = S(SrcDir_Edit_->text());
}

bool TSkyhaul_MFm_::SettingsChanged() const {
    TSettings shown;
    TakeSettings(shown);
    return !(shown == savedSettings_) || S(SrcDir_Edit_->text()) != savedFolder_;
}

TSkyhaul_MFm_::TUnsavedAnswer TSkyhaul_MFm_::AskUnsavedQuestion() {
    const auto button = QMessageBox::question(
        this, QStringLiteral("Skyhaul"),
        QStringLiteral("The settings differ from the configuration file \"") +
            Q(std::filesystem::path(ConfigFileName()).filename().string()) +
            QStringLiteral("\".\nSave them before ") + Q(unsavedBefore_) + QStringLiteral("?"),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    return button == QMessageBox::Save      ? TUnsavedAnswer::Save
           : button == QMessageBox::Discard ? TUnsavedAnswer::Discard
                                            : TUnsavedAnswer::Cancel;
}

bool TSkyhaul_MFm_::SettleUnsavedSettings() {
    if (!UnsavedQuestion || !SettingsChanged())
        return true;
    const TUnsavedAnswer answer = UnsavedQuestion();
    if (answer == TUnsavedAnswer::Discard)
        return true;
    if (answer == TUnsavedAnswer::Cancel)
        return false;
    SaveCfg_BitBtn_Click();
    return !SettingsChanged();
}

QSize TSkyhaul_MFm_::ScreenRoom() const {
    const QScreen* scr = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!scr)
        return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    const QRect f = frameGeometry(), g = geometry();
    return scr->availableGeometry().size() - (f.size() - g.size());
}

// ---------------------------------------------------------------------------------------------
// Palette

void TSkyhaul_MFm_::FollowPaletteSrcDir() {
    // Black text under a light palette; a dark one keeps its own text colour (in every colour
    // group, so a read-only or disabled edit still looks so).
    const QPalette window = palette();
    QPalette pal = SrcDir_Edit_->palette();
    const bool dark = theme::IsDark(window);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        pal.setColor(group, QPalette::Text,
                     dark ? window.color(group, QPalette::Text) : QColor(Qt::black));
    SrcDir_Edit_->setPalette(pal);
}

void TSkyhaul_MFm_::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange)
        return;
    FollowPaletteSrcDir();
    for (QPushButton* button : findChildren<QPushButton*>()) {
        const QByteArray glyph = button->property("glyph").toString().toLatin1();
        if (!glyph.isEmpty())
            SetGlyph(button, glyph.constData());
    }
}

// ---------------------------------------------------------------------------------------------
// Open configuration and the configurations opened last

void TSkyhaul_MFm_::BuildConfigMenu() {
    // In the free room right of Save Configuration, as tall as it: no other control moves.
    const QRect save = SaveCfg_BitBtn_->geometry();
    Config_TlBtn_ = new QToolButton(Server_GrBox_);
    Config_TlBtn_->setObjectName(QStringLiteral("Config_TlBtn_"));
    Config_TlBtn_->setGeometry(save.right() + 4, save.y(), save.height(), save.height());
    Config_TlBtn_->setPopupMode(QToolButton::InstantPopup);
    Config_TlBtn_->setArrowType(Qt::DownArrow);
    Config_TlBtn_->setAccessibleName(QStringLiteral("Configurations"));
    Config_TlBtn_->setToolTip(
        QStringLiteral("Open another configuration file, or one of the last opened"));
    Config_Menu_ = new QMenu(Config_TlBtn_);
    Config_Menu_->setObjectName(QStringLiteral("Config_Menu_"));
    OpenCfg_Action_ = new QAction(QStringLiteral("Open configuration..."), this);
    OpenCfg_Action_->setObjectName(QStringLiteral("OpenCfg_Action_"));
    OpenCfg_Action_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    // The window holds the action too, so its key works while the menu is closed; disabled
    // during a run, it ignores the key as the menu does.
    addAction(OpenCfg_Action_);
    connect(OpenCfg_Action_, &QAction::triggered, this,
            [this] { Guarded([this] { OpenCfg_Action_Click(); }); });
    connect(Config_Menu_, &QMenu::aboutToShow, this,
            [this] { Guarded([this] { FillConfigMenu(); }); });
    Config_TlBtn_->setMenu(Config_Menu_);
    setTabOrder(SaveCfg_BitBtn_, Config_TlBtn_);
    FillConfigMenu();
    KeyFileQuestion = [this] {
        const QString ssh = QDir::homePath() + QStringLiteral("/.ssh");
        return S(QFileDialog::getOpenFileName(this, QStringLiteral("Key file"), ssh,
                                              QStringLiteral("All files (*)"), nullptr,
                                              QFileDialog::DontResolveSymlinks));
    };
    OpenConfigQuestion = [this] {
        const std::string folder = std::filesystem::path(ConfigFileName()).parent_path().string();
        return S(QFileDialog::getOpenFileName(
            this, QStringLiteral("Open configuration"), Q(folder),
            QStringLiteral("Configuration files (*.ini);;All files (*)")));
    };
}

void TSkyhaul_MFm_::OpenCfg_Action_Click() {
    if (Busy || !OpenConfigQuestion)
        return;
    const std::string file = OpenConfigQuestion();
    if (!file.empty())
        OpenConfig(file);
}

bool TSkyhaul_MFm_::OpenConfig(const std::string& file) {
    namespace fs = std::filesystem;
    if (Busy)
        return false;
    std::error_code ec;
    std::string path = fs::absolute(file, ec).lexically_normal().string();
    if (ec)
        path = file;
    if (!fs::is_regular_file(path, ec)) {
        recent_.erase(std::remove(recent_.begin(), recent_.end(), path), recent_.end());
        SaveRecentList();
        platform::Boxes().Show(platform::BoxKind::Error,
                               "Configuration file \"" + path + "\" not found.");
        return false;
    }
    // The question names what comes instead; Cancel keeps the loaded configuration.
    unsavedBefore_ = "opening \"" + fs::path(path).filename().string() + "\"";
    const ScopeExit asked{[this] { unsavedBefore_ = "closing"; }};
    if (!SettleUnsavedSettings())
        return false;
    IniFileName = path;
    // A folder the program's argument gave belonged to the configuration it came with.
    startFolder_.clear();
    LoadConfig();
    ShowConfigName();
    SrcDir_Edit_Change();
    RememberConfig(path);
    return true;
}

void TSkyhaul_MFm_::FillConfigMenu() {
    std::vector<std::string> kept;
    std::error_code ec;
    for (const std::string& file : recent_)
        if (std::filesystem::is_regular_file(file, ec))
            kept.push_back(file);
    if (kept != recent_) {
        recent_ = kept;
        SaveRecentList();
    }
    // Entries of the last showing go with the menu; the open command is the window's.
    Config_Menu_->clear();
    Config_Menu_->addAction(OpenCfg_Action_);
    if (!recent_.empty())
        Config_Menu_->addSeparator();
    for (size_t i = 0; i < recent_.size(); ++i) {
        const std::string file = recent_[i];
        QString text = Q(file);
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* entry = Config_Menu_->addAction(QStringLiteral("&%1 %2").arg(i + 1).arg(text));
        entry->setData(Q(file));
        connect(entry, &QAction::triggered, this,
                [this, file] { Guarded([this, &file] { OpenConfig(file); }); });
    }
}

void TSkyhaul_MFm_::RememberConfig(const std::string& file) {
    // A line of the state file cannot hold a line break.
    if (!FitsOnOneLine(file))
        return;
    recent_ = WithRecentConfig(recent_, file);
    SaveRecentList();
}

void TSkyhaul_MFm_::SaveRecentList() {
    if (KeepWindowState)
        SaveRecentConfigs(WindowStateFile(), recent_);
}

void TSkyhaul_MFm_::LoadRecentList() {
    if (KeepWindowState)
        recent_ = LoadRecentConfigs(WindowStateFile());
    // The default configuration is no choice; one the command line named is.
    std::error_code ec;
    if (!IniFileName.empty() && IniFileName.front() == '/' &&
        std::filesystem::is_regular_file(IniFileName, ec))
        RememberConfig(IniFileName);
}

// ---------------------------------------------------------------------------------------------
// The transfers page

namespace {

// Keeps a widget on another's place and size: the Transfers page on the log's.
class TFollowGeometry final : public QObject {
public:
    TFollowGeometry(QWidget* leader, QWidget* follower) : QObject(follower), follower_(follower) {
        leader->installEventFilter(this);
        follower->setGeometry(leader->geometry());
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
            follower_->setGeometry(static_cast<QWidget*>(watched)->geometry());
        return false;
    }

private:
    QWidget* follower_;
};

}  // namespace

void TSkyhaul_MFm_::BuildTransfersPage() {
    // The tabs take a row above the log, which keeps its size: the panel grows by the row.
    Pages_TabBar_ = new QTabBar(Log_GrBox_);
    Pages_TabBar_->setObjectName(QStringLiteral("Pages_TabBar_"));
    Pages_TabBar_->addTab(QStringLiteral("Log"));
    Pages_TabBar_->addTab(QStringLiteral("Transfers"));
    Pages_TabBar_->setExpanding(false);
    Pages_TabBar_->setDrawBase(false);
    Pages_TabBar_->setFocusPolicy(Qt::ClickFocus);  // the Tab key keeps the window's order
    // Two short tabs always fit; its scroll buttons would join the Tab key's order.
    Pages_TabBar_->setUsesScrollButtons(false);
    for (QToolButton* b : Pages_TabBar_->findChildren<QToolButton*>())
        b->setFocusPolicy(Qt::NoFocus);
    Pages_TabBar_->setAccessibleName(QStringLiteral("Upload result"));
    Pages_TabBar_->setGeometry(Log_Memo_->x(), Log_Memo_->y(), Pages_TabBar_->sizeHint().width(),
                               kTabsRow);
    Log_Memo_->move(Log_Memo_->x(), Log_Memo_->y() + kTabsRow);
    Transfers_View_ = new TTransfersView(Log_GrBox_);
    Transfers_View_->setVisible(false);
    new TFollowGeometry(Log_Memo_, Transfers_View_);
    connect(Pages_TabBar_, &QTabBar::currentChanged, this, [this](int page) {
        Log_Memo_->setVisible(page == 0);
        Transfers_View_->setVisible(page == 1);
    });
}

void TSkyhaul_MFm_::TransferStarted(const TTransferStart& transfer) {
    Transfers_View_->Model().Started(transfer, TTransfersModel::Clock::now());
}

void TSkyhaul_MFm_::TransferBytes(uint64_t id, int64_t bytes) {
    Transfers_View_->Model().Bytes(id, bytes, TTransfersModel::Clock::now());
}

void TSkyhaul_MFm_::TransferEnded(uint64_t id, TTransferEnd end, const std::string& error) {
    Transfers_View_->Model().Ended(id, end, error);
}

bool TSkyhaul_MFm_::AskFailedSummary(const std::string& summary) {
    if (FailedSummaryBox)
        return FailedSummaryBox(summary);
    // Without the window's own boxes (a recorder) the summary goes where every box goes.
    if (!dynamic_cast<platform::QtMessageBoxes*>(&platform::Boxes())) {
        platform::Boxes().Show(platform::BoxKind::Information, summary);
        return false;
    }
    QString body = Q(summary);
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(QMessageBox::Information, QStringLiteral("Information"), body, QMessageBox::Ok,
                    QApplication::activeWindow());
    QPushButton* failed =
        box.addButton(QStringLiteral("Show failed files"), QMessageBox::ActionRole);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
    return box.clickedButton() == failed;
}

void TSkyhaul_MFm_::ShowFailedFiles() {
    if (!FailedFiles_Dlg_) {
        FailedFiles_Dlg_ = new QDialog(this);
        FailedFiles_Dlg_->setObjectName(QStringLiteral("FailedFiles_Dlg_"));
        FailedFiles_Dlg_->setWindowTitle(QStringLiteral("Failed files"));
        auto* layout = new QVBoxLayout(FailedFiles_Dlg_);
        auto* text = new QPlainTextEdit(FailedFiles_Dlg_);
        text->setObjectName(QStringLiteral("FailedFiles_Memo_"));
        text->setReadOnly(true);
        text->setLineWrapMode(QPlainTextEdit::NoWrap);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        layout->addWidget(text);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, FailedFiles_Dlg_);
        QPushButton* copy =
            buttons->addButton(QStringLiteral("Copy"), QDialogButtonBox::ActionRole);
        copy->setObjectName(QStringLiteral("FailedFiles_Copy_"));
        connect(copy, &QPushButton::clicked, text,
                [text] { QApplication::clipboard()->setText(text->toPlainText()); });
        connect(buttons, &QDialogButtonBox::rejected, FailedFiles_Dlg_, &QDialog::reject);
        layout->addWidget(buttons);
        FailedFiles_Dlg_->resize(classicWidth_ + 120, 240);
    }
    auto* text = FailedFiles_Dlg_->findChild<QPlainTextEdit*>(QStringLiteral("FailedFiles_Memo_"));
    // One line a file: its path, a tab, its last error.
    text->setPlainText(QFromBytes(Transfers_View_->Model().FailedText()));
    FailedFiles_Dlg_->show();
    FailedFiles_Dlg_->raise();
    FailedFiles_Dlg_->activateWindow();
}
