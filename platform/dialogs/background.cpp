/*
 * Runs a piece of work on a second thread while a local event loop keeps the calling thread
 * responsive, then joins and passes on its exception.
 */
#include "platform/dialogs/background.h"

#include <QEventLoop>
#include <QMetaObject>

#include <exception>
#include <thread>

namespace platform {

void runWithLiveEventLoop(const std::function<void()>& work)
{
    QEventLoop loop;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued, so that work which ends before exec() starts still stops the loop.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace platform
