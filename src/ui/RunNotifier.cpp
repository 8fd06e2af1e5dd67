/*
 * Sends a desktop notification as an asynchronous D-Bus call and records how it ended. Notify
 * returns once the call is handed to the bus; the reply arrives later through the event loop,
 * where a watcher updates the counters and the last error and then emits answered.
 */
#include "ui/RunNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

void TDesktopNotifier::Notify(const QString& title, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        LastError = QStringLiteral("no session bus");
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("skyhaul"));
    call << QStringLiteral("Skyhaul") << uint(0) << QStringLiteral("skyhaul") << title << body
         << QStringList() << hints << int(-1);
    // Never waited for: a desktop without the service answers with an error, or not at all.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 25000), this);
    // Counted after the bus check, so a missing session bus changes only LastError and no answered
    // signal follows.
    ++Sent;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<uint> reply = *w;
        // A later success leaves LastError as it was.
        if (reply.isError())
            LastError = reply.error().name();
        ++Answered;
        w->deleteLater();
        emit answered();
    });
}
