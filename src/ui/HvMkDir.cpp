#include "ui/HvMkDir.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/HvCommon.h"
#include "platform/MessageBoxes.h"
#include "platform/Volumes.h"
#include "ui/ByteText.h"

namespace fs = std::filesystem;

THvMakeDirFm_::THvMakeDirFm_(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("HvMakeDirFm_"));
    setWindowTitle(QStringLiteral("Create new folder"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(452, 80);
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPixelSize(11);
    setFont(f);

    MakeDirLabel_ = new QLabel(QStringLiteral("Input new forlder name :"), this);
    MakeDirLabel_->setObjectName(QStringLiteral("MakeDirLabel_"));
    MakeDirLabel_->setGeometry(4, 4, 114, 13);
    // Labels size themselves to their text, so a wider font does not cut them.
    MakeDirLabel_->resize(std::max(114, MakeDirLabel_->sizeHint().width()), 13);

    Edit_ = new QLineEdit(this);
    Edit_->setObjectName(QStringLiteral("Edit_"));
    Edit_->setGeometry(4, 24, 445, 21);

    OkButton_ = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton),
                                QStringLiteral("  &OK    "), this);
    OkButton_->setObjectName(QStringLiteral("OkButton_"));
    OkButton_->setGeometry(267, 52, 86, 24);
    // As the default button, OK is also triggered by Enter in the edit.
    OkButton_->setDefault(true);
    connect(OkButton_, &QPushButton::clicked, this, &QDialog::accept);

    CancelButton_ = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                                    QStringLiteral(" &Cancel"), this);
    CancelButton_->setObjectName(QStringLiteral("CancelButton_"));
    CancelButton_->setGeometry(363, 52, 86, 24);
    connect(CancelButton_, &QPushButton::clicked, this, &QDialog::reject);

    setTabOrder(Edit_, OkButton_);
    setTabOrder(OkButton_, CancelButton_);
    Edit_->setFocus();
}

namespace {

// The nearest folder of path that exists, so a path still to be created can be typed.
fs::path NearestExisting(fs::path p) {
    std::error_code ec;
    p = fs::absolute(p, ec);
    // Climbs one component at a time: for "/mnt/share/x/y" where only "/mnt/share" exists, y and x
    // are dropped and "/mnt/share" is returned.
    while (!p.empty()) {
        if (fs::exists(p, ec))
            return p;
        // The parent of the root is the root itself, so without this test the loop might never
        // end.
        if (p == p.parent_path())
            break;
        p = p.parent_path();
    }
    return "/";
}

}  // namespace

MakeFolderResult MakeFolderWithParents(const std::string& path) {
    MakeFolderResult result;
    // System calls end a path at the first NUL, so such a path would otherwise create a folder
    // with a shortened name.
    if (path.empty() || path.find('\0') != std::string::npos) {
        result.errorText = "Unable to create directory";
        return result;
    }
    const fs::path p(path);
    std::error_code ec;
    if (p.is_relative()) {
        // Only a relative path that continues an existing folder can be created.
        const fs::path first = *p.begin();
        // "photos/new" works only if "photos" is already a folder below the process's current one;
        // a single new name such as "new" is refused, being its own first component.
        if (!fs::is_directory(first, ec)) {
            result.errorText = "Unable to create directory";
            return result;
        }
    }
    // A failure from here on is reported by ok alone; errorText stays empty.
    fs::create_directories(p, ec);
    // create_directories reports no error for a folder that already exists; a file of that
    // name, or a path under a file, is an error.
    result.ok = !ec && fs::is_directory(p, ec);
    return result;
}

void THvMkDirDialog::SetInitialDir(const std::string& dir) {
    initialDir_ = IncludeTrailingSeparator(dir);
}

bool THvMkDirDialog::Execute() {
    createdDir_.clear();
    QWidget* parent = Parent ? Parent : QApplication::activeWindow();
    auto form = std::make_unique<THvMakeDirFm_>(parent);
    // Folder names are bytes: one that is not UTF-8 must come back as it was.
    form->Edit_->setText(QFromBytes(initialDir_));
    const int answer = ShowModal ? ShowModal(*form) : form->exec();
    if (answer != QDialog::Accepted)
        return false;
    const std::string text = BytesFromQ(form->Edit_->text());
    if (text.empty())
        return false;

    const MakeFolderResult made = MakeFolderWithParents(text);
    if (made.ok) {
        createdDir_ = text;
        return true;
    }
    const bool remote =
        platform::DriveTypeOf(NearestExisting(text).string()) == platform::DRIVE_REMOTE;
    const std::string head =
        remote ? "Can't create new folder on remote drive.\r" : "Can't create new folder.\r";
    platform::Boxes().Show(platform::BoxKind::Warning, head + made.errorText);
    return false;
}
