#include "ui/TransfersView.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

#include <algorithm>

#include "engine/TransferMeter.h"
#include "ui/ByteText.h"

namespace {

// The rate is the average over this last stretch of a transfer.
constexpr std::chrono::seconds kRateWindow{5};

QString FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return QFromBytes(slash == std::string::npos ? path : path.substr(slash + 1));
}

// The sent column: a small bar under the byte count.
class TProgressDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QVariant share = index.data(Qt::UserRole);
        if (!share.isValid()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(1, 1, -1, -1);
        bar.minimum = 0;
        bar.maximum = 1000;
        bar.progress = share.toInt();
        bar.text = index.data(Qt::DisplayRole).toString();
        bar.textVisible = true;
        bar.state = option.state | QStyle::State_Horizontal;
        bar.palette = option.palette;
        bar.fontMetrics = option.fontMetrics;
        const QWidget* w = option.widget;
        (w ? w->style() : QApplication::style())
            ->drawControl(QStyle::CE_ProgressBar, &bar, painter, w);
    }
};

}  // namespace

int TTransfersModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TTransfersModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : cColumns;
}

QVariant TTransfersModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
        case cName:
            return QStringLiteral("Name");
        case cFolder:
            return QStringLiteral("Server folder");
        case cSize:
            return QStringLiteral("Size");
        case cSent:
            return QStringLiteral("Sent");
        case cRate:
            return QStringLiteral("Rate");
        case cAttempt:
            return QStringLiteral("Attempt");
        case cError:
            return QStringLiteral("Error");
        default:
            return {};
    }
}

QVariant TTransfersModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size()))
        return {};
    const Row& r = rows_[static_cast<size_t>(index.row())];
    if (role == Qt::UserRole && index.column() == cSent) {
        if (r.Size <= 0)
            return r.Running ? QVariant() : QVariant(0);
        return static_cast<int>(std::clamp<int64_t>(r.Sent * 1000 / r.Size, 0, 1000));
    }
    if (role == Qt::ToolTipRole && (index.column() == cName || index.column() == cError))
        return index.column() == cName ? QFromBytes(r.LocalPath) : QFromBytes(r.Error);
    if (role == Qt::TextAlignmentRole && index.column() >= cSize && index.column() <= cAttempt)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
        case cName:
            return FileNameOf(r.LocalPath);
        case cFolder:
            return QFromBytes(r.ServerFolder.empty() ? "/" : r.ServerFolder);
        case cSize:
            return QString::fromStdString(ByteUnits(r.Size));
        case cSent:
            return QString::fromStdString(ByteUnits(r.Sent));
        case cRate:
            return r.Running
                       ? QString::fromStdString(ByteUnits(static_cast<int64_t>(Rate(r))) + "/s")
                       : QString();
        case cAttempt:
            return r.Attempt;
        case cError:
            return QFromBytes(r.Error);
        default:
            return {};
    }
}

int TTransfersModel::Find(uint64_t id) const {
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].Id == id)
            return static_cast<int>(i);
    return -1;
}

double TTransfersModel::Rate(const Row& row) {
    if (row.Samples.size() < 2)
        return 0;
    const auto& [t0, b0] = row.Samples.front();
    const auto& [t1, b1] = row.Samples.back();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    return s > 0 ? static_cast<double>(b1 - b0) / s : 0;
}

void TTransfersModel::Clear() {
    beginResetModel();
    rows_.clear();
    endResetModel();
}

void TTransfersModel::Started(const TTransferStart& transfer, Clock::time_point now) {
    int i = Find(transfer.Id);
    if (i < 0) {
        i = static_cast<int>(rows_.size());
        beginInsertRows({}, i, i);
        rows_.push_back({});
        rows_.back().Id = transfer.Id;
        endInsertRows();
    }
    Row& r = rows_[static_cast<size_t>(i)];
    r.LocalPath = transfer.LocalPath;
    r.ServerFolder = transfer.ServerFolder;
    r.Size = transfer.Size;
    r.Sent = 0;
    r.Attempt = transfer.Attempt;
    r.Running = true;
    r.GivenUp = false;
    // The last attempt's error shows until this one ends.
    r.Samples.assign(1, {now, 0});
    emit dataChanged(index(i, 0), index(i, cColumns - 1));
}

void TTransfersModel::Bytes(uint64_t id, int64_t bytes, Clock::time_point now) {
    const int i = Find(id);
    if (i < 0)
        return;
    Row& r = rows_[static_cast<size_t>(i)];
    r.Sent = bytes;
    r.Samples.emplace_back(now, bytes);
    // One sample older than the window stays, so the window is covered from its start.
    while (r.Samples.size() > 2 && now - r.Samples[1].first >= kRateWindow)
        r.Samples.pop_front();
    emit dataChanged(index(i, cSent), index(i, cRate));
}

void TTransfersModel::Ended(uint64_t id, TTransferEnd end, const std::string& error) {
    const int i = Find(id);
    if (i < 0)
        return;
    if (end == TTransferEnd::Done) {
        beginRemoveRows({}, i, i);
        rows_.erase(rows_.begin() + i);
        endRemoveRows();
        return;
    }
    Row& r = rows_[static_cast<size_t>(i)];
    r.Running = false;
    r.GivenUp = end == TTransferEnd::GivenUp;
    if (!error.empty())
        r.Error = error;
    r.Samples.clear();
    emit dataChanged(index(i, 0), index(i, cColumns - 1));
}

void TTransfersModel::RunEnded() {
    // A file stopped with the run, or waiting for its next attempt without an error, did not
    // fail.
    std::vector<Row> kept;
    for (Row& r : rows_)
        if (r.GivenUp || (!r.Running && !r.Error.empty())) {
            r.Running = false;
            kept.push_back(std::move(r));
        }
    beginResetModel();
    rows_ = std::move(kept);
    endResetModel();
}

std::string TTransfersModel::FailedText() const {
    std::string text;
    for (const Row& r : rows_) {
        std::string error = r.Error;
        std::replace(error.begin(), error.end(), '\r', ' ');
        std::replace(error.begin(), error.end(), '\n', ' ');
        text += r.LocalPath + '\t' + error + '\n';
    }
    return text;
}

TTransfersView::TTransfersView(QWidget* parent)
    : QTableView(parent), model_(new TTransfersModel(this)) {
    setObjectName(QStringLiteral("Transfers_View_"));
    setModel(model_);
    setItemDelegateForColumn(TTransfersModel::cSent, new TProgressDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setShowGrid(false);
    setFocusPolicy(Qt::ClickFocus);  // the Tab key keeps the window's order
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setHighlightSections(false);
    const int em = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    const int widths[] = {16, 10, 8, 10, 9, 6};
    for (int c = 0; c < TTransfersModel::cError; ++c)
        setColumnWidth(c, widths[c] * em);
    setAccessibleName(QStringLiteral("Transfers"));
}
