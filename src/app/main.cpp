#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QTimer>

#include "app/myservice.h"
#include "app/protocolreference.h"
#include "protocol/zvlog.h"
#include "streams/sepolldispatcher.h"
#include "streams/sstreamguard.h"

#include <cstdio>

int main(int argc, char *argv[])
{
    // Qt's own event loop instead of the GLib one: with hundreds of station
    // sockets the GLib loop spends most of each wake-up walking its sources.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // The C library reads the zone file again on every local-time
    // conversion while TZ is unset (a file status call each time, about ten
    // per order set); named once, it is read once. A change of the machine's
    // time zone then needs a restart, as it does for most servers.
    if (!qEnvironmentVariableIsSet("TZ") && QFileInfo::exists(QStringLiteral("/etc/localtime")))
        qputenv("TZ", ":/etc/localtime");
    // The main thread's loop on epoll: a turn costs what is ready, not the
    // number of stations connected (see SEpollDispatcher).
    if (qgetenv("ZV_EVENT_LOOP") != "qt") {
        auto *dispatcher = new SEpollDispatcher;
        if (dispatcher->isValid())
            QCoreApplication::setEventDispatcher(dispatcher);
        else
            delete dispatcher;
    }
    QCoreApplication app(argc, argv);
    if (app.arguments().value(1) == QLatin1String("--protocol")) {
        // The station protocol, from the server's own descriptions.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        const QByteArray text = protocolReference().toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        return 0;
    }
    // Warnings, errors and the lines an operator needs go to the terminal too.
    ZVLog::setTerminalEcho(true);
    MyService service(&app, argc, argv);
    // SIGTERM and SIGINT stop the server cleanly (MyService::stop).
    service.stopOnSignals();
    QTimer::singleShot(1000, &service, &MyService::start);
    const int code = app.exec();
    // A large stanza still being parsed reports to the application object:
    // it is done before that object goes.
    SStreamGuard::waitForParses();
    return code;
}
