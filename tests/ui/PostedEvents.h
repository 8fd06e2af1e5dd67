#pragma once
// A wait that ends on an event rather than after a time: what the main thread was given to do
// has been done.
#include <QObject>
#include <QTest>

#include <functional>

namespace windowtest {

// Handles the events posted to the main thread so far (worker ends, queued dispatch passes,
// layout requests) and, for a few rounds, those their handlers post in turn. True once a marker
// posted behind the last round has run.
inline bool HandlePosted(int rounds = 3, int timeoutMs = 10000) {
    // Queued calls to a context that is gone are dropped: nothing runs after a time-out.
    QObject context;
    int left = rounds;
    std::function<void()> mark = [&] {
        if (--left > 0)
            QMetaObject::invokeMethod(&context, mark, Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(&context, mark, Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return left <= 0; }, timeoutMs);
}

}  // namespace windowtest
