#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

#include "app/myservice.h"

int main(int argc, char *argv[])
{
    // Qt's own event loop instead of the GLib one: with hundreds of station
    // sockets the GLib loop spends most of each wake-up walking its sources.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    MyService service(&app, argc, argv);
    // SIGTERM and SIGINT stop the server cleanly (MyService::stop).
    service.stopOnSignals();
    QTimer::singleShot(1000, &service, &MyService::start);
    qDebug() << "start main exec";
    return app.exec();
}
