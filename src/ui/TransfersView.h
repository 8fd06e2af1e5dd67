#pragma once
// The Transfers page of the log panel: the files being sent, with their bytes, rate and attempt,
// and after a run the files that failed, with their last error, until the next run starts.
#include <QAbstractTableModel>
#include <QTableView>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "run/UploadRun.h"

class TTransfersModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { cName, cFolder, cSize, cSent, cRate, cAttempt, cError, cColumns };
    using Clock = std::chrono::steady_clock;

    explicit TTransfersModel(QObject* parent) : QAbstractTableModel(parent) {}

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void Clear();
    void Started(const TTransferStart& transfer, Clock::time_point now);
    void Bytes(uint64_t id, int64_t bytes, Clock::time_point now);
    void Ended(uint64_t id, TTransferEnd end, const std::string& error);
    // The run ended: only the files that failed or were given up stay.
    void RunEnded();
    // One line per failed file: its path, a tab, its last error.
    std::string FailedText() const;

    struct Row {
        uint64_t Id = 0;
        std::string LocalPath;
        std::string ServerFolder;
        int64_t Size = 0;
        int64_t Sent = 0;
        int32_t Attempt = 1;
        bool Running = true;
        bool GivenUp = false;
        std::string Error;
        // The bytes at moments of the last few seconds, for the rate.
        std::deque<std::pair<Clock::time_point, int64_t>> Samples;
    };
    const std::vector<Row>& Rows() const { return rows_; }

private:
    int Find(uint64_t id) const;
    static double Rate(const Row& row);

    std::vector<Row> rows_;
};

class TTransfersView final : public QTableView {
    Q_OBJECT
public:
    explicit TTransfersView(QWidget* parent);
    TTransfersModel& Model() { return *model_; }

private:
    TTransfersModel* model_;
};
