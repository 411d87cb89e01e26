#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

#include "app/myservice.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    MyService service(&app, argc, argv);
    QTimer::singleShot(1000, &service, &MyService::start);
    qDebug() << "start main exec";
    return app.exec();
}
