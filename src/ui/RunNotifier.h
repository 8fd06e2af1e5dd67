#pragma once
// A word to the user when a run ends while the window is behind others: the desktop's
// notification service. An interface, so the window can be tested with a recording stand-in.
#include <QObject>
#include <QString>

class IRunNotifier {
public:
    virtual ~IRunNotifier() = default;
    // Sends without waiting for the service; a desktop without one costs nothing.
    virtual void Notify(const QString& title, const QString& body) = 0;
};

// The freedesktop notification service (org.freedesktop.Notifications) on the session bus.
class TDesktopNotifier final : public QObject, public IRunNotifier {
    Q_OBJECT
public:
    explicit TDesktopNotifier(QObject* parent = nullptr) : QObject(parent) {}
    void Notify(const QString& title, const QString& body) override;

    // Calls made and calls answered (by the service, or by the bus with an error).
    int Sent = 0;
    int Answered = 0;
    // The bus's error for the last call that failed ("...ServiceUnknown" without a service);
    // "no session bus" when there is none to call.
    QString LastError;

signals:
    void answered();
};
