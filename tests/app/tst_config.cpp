// The configuration file: path, default file, conversions of typed keys.
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include "app/myservice.h"
#include "app/zvconfig.h"

class TestConfig : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void path()
    {
        const QString sep = QDir::separator();
        QCOMPARE(MyService::configPathFor({"zvserver"}, "/opt/zv"),
                 QStringLiteral("/opt/zv") + sep + "config" + sep + "config.json");
        QCOMPARE(MyService::configPathFor({"zvserver", "my.json", "ignored"}, "/opt/zv"), QStringLiteral("my.json"));
    }

    void defaultFileWrittenOnlyWhenMissing()
    {
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/config");
        const QString path = dir + QStringLiteral("/t-") + QUuid::createUuid().toString(QUuid::Id128) + ".json";
        int argc = 0;
        MyService service(qApp, argc, nullptr);
        service.setConfigPath(path);
        const QString text = service.readConfig();
        const QString expected = QStringLiteral(
            "{\n"
            "    \"certificate\": \"\",\n"
            "    \"credit_card_settle_interval\": 900000,\n"
            "    \"database_name\": \"n2\",\n"
            "    \"database_password\": \"581047\",\n"
            "    \"database_user\": \"root\",\n"
            "    \"enable_credit_card_settle\": true,\n"
            "    \"enable_out_of_band_server\": false,\n"
            "    \"enable_report_generation\": true,\n"
            "    \"key\": \"\",\n"
            "    \"port\": 6666,\n"
            "    \"server\": \"zorvik\"\n"
            "}\n");
        QCOMPARE(text, expected);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(f.readAll()), expected);
        f.close();

        // An invalid file is read as it is, never replaced.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("not json");
        f.close();
        QCOMPARE(service.readConfig(), QStringLiteral("not json"));
        QVERIFY(!ZVConfig::fromText(service.readConfig()).isValid());
        QFile::remove(path);

        // A path in a missing directory elsewhere: nothing written there, defaults used.
        QTemporaryDir tmp;
        service.setConfigPath(tmp.path() + QStringLiteral("/missing/config.json"));
        QCOMPARE(service.readConfig(), expected);
        QVERIFY(!QFile::exists(service.configPath()));
    }

    void conversions_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("boolean");
        QTest::addColumn<int>("integer");
        QTest::newRow("string") << "\"6666\"" << "6666" << false << 0;
        QTest::newRow("number") << "6666" << "" << false << 6666;
        QTest::newRow("fraction") << "1.5" << "" << false << 0;
        QTest::newRow("too big") << "4294967296" << "" << false << 0;
        QTest::newRow("negative") << "-5" << "" << false << -5;
        QTest::newRow("true") << "true" << "" << true << 0;
        QTest::newRow("string true") << "\"true\"" << "true" << false << 0;
        QTest::newRow("null") << "null" << "" << false << 0;
    }
    void conversions()
    {
        QFETCH(QString, json);
        const ZVConfig c = ZVConfig::fromText(QStringLiteral("{\"k\": %1}").arg(json));
        QVERIFY(c.isValid());
        QTEST(c.text("k"), "text");
        QTEST(c.boolean("k"), "boolean");
        QTEST(c.integer("k"), "integer");
        QCOMPARE(c.text("absent"), QString());
    }

    void settingsDefaults()
    {
        const ZVConfig c = ZVConfig::fromText(QStringLiteral("{}"));
        QCOMPARE(c.setting("store_access"), QStringLiteral("members"));
        QVERIFY(!c.storeAccessOpen());
        QVERIFY(c.operatorAccounts().isEmpty());
        const ZVConfig o = ZVConfig::fromText(
            QStringLiteral("{\"store_access\": \"open\", \"operator_accounts\": [\"op@zorvik\", 3]}"));
        QVERIFY(o.storeAccessOpen());
        QCOMPARE(o.operatorAccounts(), QStringList{"op@zorvik"});
        QVERIFY(!ZVConfig::maskedText(ZVConfig::defaultText()).contains("581047"));
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
