/*
 * Lets the user choose a folder from a list that shows the path down to the current folder and,
 * below it, that folder's subfolders. THvBrowseDirDialog::Execute builds a new THvDirList_Fm_ for
 * each run, moves it to the initial folder and copies the choice out when the form is accepted.
 * Inside the form every move, whether by the volume box, a double click or the relisting after
 * Create, goes through SetDirectory, which changes directory_ only once the folder has been read.
 * A folder that can't be read is reported by EInOutError. Paths are kept as byte strings and
 * become QString only at the widgets.
 */
#include "ui/HvDirDlg.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "common/HvCommon.h"
#include "folders/HvDir.h"
#include "platform/MessageBoxes.h"
#include "platform/Volumes.h"
#include "ui/ByteText.h"

namespace fs = std::filesystem;

namespace {

// Each list item carries its full path under this role, because its visible text is only an
// indented folder name.
constexpr int kPathRole = Qt::UserRole;

// Restores the cursor however the scope is left.
class OverrideCursor {
public:
    explicit OverrideCursor(Qt::CursorShape shape) { QApplication::setOverrideCursor(shape); }
    ~OverrideCursor() { QApplication::restoreOverrideCursor(); }
    // Qt keeps override cursors on a stack, so each set needs exactly one restore; a copy would
    // restore twice.
    OverrideCursor(const OverrideCursor&) = delete;
    OverrideCursor& operator=(const OverrideCursor&) = delete;
};

// Folder names are bytes; names that are not UTF-8 pass the list and the edit unchanged.
QString Q(const std::string& s) {
    return QFromBytes(s);
}
std::string S(const QString& s) {
    return BytesFromQ(s);
}

// "/a/b/" and "/a/b" become "/a/b"; "/" stays.
std::string WithoutTrailingSeparator(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// True when folder lies at or below mountPoint, compared by whole components.
bool IsUnder(const std::string& folder, const std::string& mountPoint) {
    // The root needs its own case: it already ends in the separator, so the general test would
    // look for a second "/" at index 1 and turn down "/home".
    if (mountPoint == "/")
        return !folder.empty() && folder.front() == '/';
    // The character after the prefix must be a separator. For the mount "/mnt/data" (9
    // characters), "/mnt/data/x" has "/" at index 9 and matches, while "/mnt/data2" has "2" there
    // and does not.
    return folder == mountPoint || (folder.size() > mountPoint.size() &&
                                    folder.compare(0, mountPoint.size(), mountPoint) == 0 &&
                                    folder[mountPoint.size()] == '/');
}

// The subfolders of folder, sorted without regard to ASCII case; names beginning with "." are
// left out as the upload walk leaves them out.
std::vector<std::string> SubfoldersOf(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        throw EInOutError(ec.value(), "Can't read folder \"" + folder + "\": " + ec.message());
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // A separate error code keeps an entry whose type can't be read from looking like a
        // failure of the whole listing; such an entry is just skipped. is_directory follows links,
        // so a link to a folder is listed too.
        std::error_code typeEc;
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.front() != '.' && it->is_directory(typeEc))
            names.push_back(name);
    }
    // A failed increment makes the iterator equal to end, so the loop finishes as if the folder
    // were done. Only ec tells the two apart, and a partial list is never returned.
    if (ec)
        throw EInOutError(ec.value(), "Can't read folder \"" + folder + "\": " + ec.message());
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string la = LowerAscii(a), lb = LowerAscii(b);
        // Names that differ only in case are ordered by their bytes, so "Photos" comes before
        // "photos" and the order does not depend on the order of reading.
        return la != lb ? la < lb : a < b;
    });
    return names;
}

}  // namespace

THvDirList_Fm_::THvDirList_Fm_(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("HvDirList_Fm_"));
    setWindowTitle(QStringLiteral("Choose folder"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    // The widgets are placed by pixel coordinates, not by a layout, so the size must stay fixed:
    // the buttons end at 276 + 75 = 351 of 355 and the status bar at 397 + 19 = 416.
    setFixedSize(355, 416);
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPixelSize(11);
    setFont(f);

    DriveComboBox_ = new QComboBox(this);
    DriveComboBox_->setObjectName(QStringLiteral("DriveComboBox_"));
    DriveComboBox_->setGeometry(0, 14, 272, 19);
    DriveComboBox_->setToolTip(QString::fromUtf8("Окно выбора локального или сетевого диска"));
    // A volume mounted twice at one place shows only the latest mount.
    std::vector<platform::Volume> volumes = platform::MountedVolumes();
    for (size_t i = 0; i < volumes.size(); ++i) {
        const auto later = std::find_if(
            volumes.begin() + static_cast<std::ptrdiff_t>(i) + 1, volumes.end(),
            [&](const platform::Volume& v) { return v.mountPoint == volumes[i].mountPoint; });
        if (later == volumes.end())
            DriveComboBox_->addItem(Q(volumes[i].mountPoint + "  [" + volumes[i].name + "]"),
                                    Q(volumes[i].mountPoint));
    }
    // The root is offered even when the volume list lacks it. As it contains every absolute
    // folder, SelectVolumeOfDirectory then has at least one match.
    if (DriveComboBox_->findData(QStringLiteral("/")) < 0)
        DriveComboBox_->insertItem(0, QStringLiteral("/"), QStringLiteral("/"));

    DirStatusBar_ = new QStatusBar(this);
    DirStatusBar_->setObjectName(QStringLiteral("DirStatusBar_"));
    DirStatusBar_->setGeometry(0, 397, 355, 19);
    DirStatusBar_->setSizeGripEnabled(false);
    DirStatusBar_->setToolTip(
        QString::fromUtf8("Строка для показа полного имени выбранного директория"));

    DiskLabel_ = new QLabel(QStringLiteral("Disk :"), this);
    DiskLabel_->setObjectName(QStringLiteral("DiskLabel_"));
    DiskLabel_->setGeometry(4, 0, 27, 13);
    // Labels size themselves to their text, so a wider font does not cut them.
    DiskLabel_->resize(std::max(27, DiskLabel_->sizeHint().width()), 13);
    TreeLabel_ = new QLabel(QStringLiteral("Folder :"), this);
    TreeLabel_->setObjectName(QStringLiteral("TreeLabel_"));
    TreeLabel_->setGeometry(4, 36, 35, 13);
    TreeLabel_->resize(std::max(35, TreeLabel_->sizeHint().width()), 13);

    OkButton_ = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton),
                                QStringLiteral("   &OK   "), this);
    OkButton_->setObjectName(QStringLiteral("OkButton_"));
    OkButton_->setGeometry(276, 96, 75, 29);
    OkButton_->setDefault(true);
    connect(OkButton_, &QPushButton::clicked, this, &QDialog::accept);

    CancelButton_ = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                                    QStringLiteral("&Cancel"), this);
    CancelButton_->setObjectName(QStringLiteral("CancelButton_"));
    CancelButton_->setGeometry(276, 132, 75, 29);
    connect(CancelButton_, &QPushButton::clicked, this, &QDialog::reject);

    CreateBitBtn_ = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogNewFolder),
                                    QStringLiteral("&Create"), this);
    CreateBitBtn_->setObjectName(QStringLiteral("CreateBitBtn_"));
    CreateBitBtn_->setGeometry(276, 50, 75, 29);
    CreateBitBtn_->setToolTip(QStringLiteral("Create new folder"));
    connect(CreateBitBtn_, &QPushButton::clicked, this, [this] { CreateBitBtn_Click(); });

    DirListBox_ = new QListWidget(this);
    DirListBox_->setObjectName(QStringLiteral("DirListBox_"));
    DirListBox_->setGeometry(0, 50, 272, 348);
    DirListBox_->setUniformItemSizes(true);
    connect(DirListBox_, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { DirListBox_DoubleClick(item); });

    setTabOrder(DriveComboBox_, OkButton_);
    setTabOrder(OkButton_, CancelButton_);
    setTabOrder(CancelButton_, CreateBitBtn_);
    setTabOrder(CreateBitBtn_, DirListBox_);

    HvMkDirDialog_.Parent = this;

    // The list starts at the process's current folder.
    std::error_code ec;
    const std::string cwd = fs::current_path(ec).string();
    try {
        // An unknown or unreadable current folder falls back to the root. If the root can't be
        // read either, the exception leaves the constructor.
        SetDirectory(ec || cwd.empty() ? "/" : cwd);
    } catch (const EInOutError&) {
        SetDirectory("/");
    }
    SelectVolumeOfDirectory();
    FormCreate();

    // Connected last, because filling the box already changes its index and would otherwise run
    // the handler before the list is ready.
    connect(DriveComboBox_, &QComboBox::currentIndexChanged, this,
            [this](int) { DriveComboBox_Change(); });
}

void THvDirList_Fm_::FormCreate() {
    // Shows the folder listed at creation; nothing updates it later.
    DirStatusBar_->showMessage(Q(directory_));
}

// Lists folder and makes it the current one. Throws EInOutError when it can't be read, and callers
// rely on the old list and directory_ still being intact then.
void THvDirList_Fm_::SetDirectory(const std::string& folder) {
    std::error_code ec;
    // The path is made absolute and "." and ".." are resolved by text alone, without following
    // links: "/srv/data/../x/" becomes "/srv/x".
    std::string target =
        WithoutTrailingSeparator(fs::absolute(folder, ec).lexically_normal().string());
    // Must come before clear(): this is the step that throws, and nothing has been changed yet.
    const std::vector<std::string> subfolders = SubfoldersOf(target);

    DirListBox_->clear();
    const QIcon openIcon = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closedIcon = style()->standardIcon(QStyle::SP_DirClosedIcon);
    // The path from the root down to the listed folder, one item per component.
    std::string path = "/";
    int level = 0;
    auto add = [&](const std::string& text, const std::string& full, const QIcon& icon) {
        // Two spaces per level draw the tree. For "/srv/data" the rows are "/" with no indent,
        // "srv" with 2, "data" with 4 and the subfolders with 6.
        auto* item =
            new QListWidgetItem(icon, QString(level * 2, QLatin1Char(' ')) + Q(text), DirListBox_);
        item->setData(kPathRole, Q(full));
    };
    add("/", "/", openIcon);
    for (const auto& part : fs::path(target).relative_path()) {
        const std::string name = part.string();
        if (name.empty())
            continue;
        path = IncludeTrailingSeparator(path) + name;
        ++level;
        add(name, path, openIcon);
    }
    // At this point the last row is the listed folder itself, so it is the one selected; the
    // subfolders are added only afterwards.
    DirListBox_->setCurrentRow(DirListBox_->count() - 1);
    ++level;
    for (const auto& name : subfolders)
        add(name, IncludeTrailingSeparator(target) + name, closedIcon);
    directory_ = target;
}

// Selects the volume holding the listed folder, which is the one with the longest matching mount
// point. For "/mnt/usb/pics" both "/" (length 1) and "/mnt/usb" (length 8) match, and the second
// wins.
void THvDirList_Fm_::SelectVolumeOfDirectory() {
    int best = -1;
    size_t bestLen = 0;
    for (int i = 0; i < DriveComboBox_->count(); ++i) {
        const std::string mount = S(DriveComboBox_->itemData(i).toString());
        if (IsUnder(directory_, mount) && (best < 0 || mount.size() > bestLen)) {
            best = i;
            bestLen = mount.size();
        }
    }
    // Without the blocker the new index would run DriveComboBox_Change, which would replace the
    // listed folder by the root of its volume.
    const QSignalBlocker quiet(DriveComboBox_);
    DriveComboBox_->setCurrentIndex(best);
}

void THvDirList_Fm_::DriveComboBox_Change() {
    // The hint is for the first look only.
    DriveComboBox_->setToolTip(QString());
    const std::string volume = S(DriveComboBox_->currentData().toString());
    try {
        SetDirectory(volume);
        return;
    } catch (const EInOutError&) {
        platform::Boxes().Show(platform::BoxKind::Warning,
                               "Can't access drive \"" + volume + "\".");
    }
    // Back to the volume the list still shows, so the two agree again.
    SelectVolumeOfDirectory();
}

void THvDirList_Fm_::CreateBitBtn_Click() {
    // A name with a separator is taken as a path of its own; a plain one is placed in the listed
    // folder, so "NewDir" in "/srv" proposes "/srv/NewDir".
    if (NewDirName.find('/') != std::string::npos)
        HvMkDirDialog_.SetInitialDir(NewDirName);
    else
        HvMkDirDialog_.SetInitialDir(IncludeTrailingSeparator(directory_) + NewDirName);
    HvMkDirDialog_.Execute();
    // Shows a created folder; the listed folder stays.
    try {
        // Runs whether or not a folder was created. If the listed folder can no longer be read,
        // the old list simply stays, as SetDirectory throws before touching it.
        SetDirectory(directory_);
    } catch (const EInOutError&) {
    }
}

void THvDirList_Fm_::DirListBox_DoubleClick(QListWidgetItem* item) {
    if (!item)
        return;
    // The path is copied out first because SetDirectory clears the list, which deletes item. Rows
    // above the listed folder hold their own paths, so a double click there goes up the tree.
    const std::string path = S(item->data(kPathRole).toString());
    try {
        SetDirectory(path);
    } catch (const EInOutError& e) {
        platform::Boxes().Show(platform::BoxKind::Error, e.what());
    }
}

THvBrowseDirDialog::THvBrowseDirDialog() : NewDirDefaultName("NewDir") {}

void THvBrowseDirDialog::SetInitialDir(const std::string& dir) {
    initialDir_ = IncludeTrailingSeparator(dir);
}

// Returns true only when the form was accepted. On Cancel the selected folder, its name and the
// initial folder keep their earlier values.
bool THvBrowseDirDialog::Execute() {
    QWidget* parent = Parent ? Parent : QApplication::activeWindow();
    std::unique_ptr<THvDirList_Fm_> form;
    {
        // The busy cursor covers only building the form and reading the folders; the block ends
        // before the form is shown, so the user gets the normal cursor back.
        const OverrideCursor starting(Qt::BusyCursor);
        form = std::make_unique<THvDirList_Fm_>(parent);
        form->CreateBitBtn_->setEnabled(MkDirEnabled);
        form->NewDirName = NewDirDefaultName;
        if (!Caption.empty())
            form->setWindowTitle(Q(Caption));
        std::error_code ec;
        // Only an absolute path to an existing folder moves the form. Otherwise it stays where its
        // constructor put it, at the process's current folder or the root.
        if (!initialDir_.empty() && initialDir_.front() == '/' &&
            fs::is_directory(initialDir_, ec)) {
            form->SetDirectory(initialDir_);
            form->SelectVolumeOfDirectory();
        }
    }
    // A ShowModal function, when set, takes the place of exec() and must return a QDialog result
    // code, since only Accepted counts as a choice.
    const int answer = ShowModal ? ShowModal(*form) : form->exec();
    if (answer != QDialog::Accepted)
        return false;
    selectedDir_ = form->Directory();
    // With this set, the next run starts at the folder chosen now.
    if (UpdateInitialDir)
        SetInitialDir(selectedDir_);
    selectedName_ = LastFolderName(selectedDir_);
    return true;
}

// Starts from the edit's text if that names an existing folder; otherwise the initial folder set
// earlier stays in force. On Cancel the edit is left alone and its present text is returned, so
// the result equals the edit's content either way.
std::string THvBrowseDirDialog::ExecuteForEdit(QLineEdit* edit) {
    const std::string text = S(edit->text());
    std::error_code ec;
    if (!text.empty() && fs::is_directory(text, ec))
        SetInitialDir(text);
    if (!Execute())
        return S(edit->text());
    edit->setText(Q(selectedDir_));
    return selectedDir_;
}
