// The configuration file: path, default file, conversions of typed keys.
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include "app/myservice.h"
#include "protocol/zvconfig.h"

// Checks where the server's configuration file is found, how a default one is written, and how its
// JSON values become typed settings and warnings. The path and file cases go through MyService,
// while the others parse JSON text straight into a ZVConfig. Two ways of reading are held apart:
// text(), boolean() and integer() give an empty value, false or 0 for another JSON type, whereas
// setting() turns usable values into text and otherwise falls back to a default. Each data-driven
// slot takes its rows from the slot of the same name ending in _data, which QtTest runs first.
class TestConfig : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void path()
    {
        const QString sep = QDir::separator();
        QCOMPARE(MyService::configPathFor({"zvserver"}, "/opt/zv"),
                 QStringLiteral("/opt/zv") + sep + "config" + sep + "config.json");
        // A path on the command line is used as given, without joining it to the directory, and a
        // further argument changes nothing.
        QCOMPARE(MyService::configPathFor({"zvserver", "my.json", "ignored"}, "/opt/zv"), QStringLiteral("my.json"));
    }

    void defaultFileWrittenOnlyWhenMissing()
    {
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/config");
        // The fresh UUID makes sure no such file exists yet, so the first read has to take the
        // path that writes the defaults.
        const QString path = dir + QStringLiteral("/t-") + QUuid::createUuid().toString(QUuid::Id128) + ".json";
        int argc = 0;
        MyService service(qApp, argc, nullptr);
        service.setConfigPath(path);
        const QString text = service.readConfig();
        // Compared character by character, here and on disk: a changed default, key order or
        // indentation in the server must be repeated in this text.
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
        // The same QFile is opened again below for writing, which fails while it is still open.
        f.close();

        // An invalid file is read as it is, never replaced.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("not json");
        f.close();
        QCOMPARE(service.readConfig(), QStringLiteral("not json"));
        QVERIFY(!ZVConfig::fromText(service.readConfig()).isValid());
        // The file lies beside the test program, not in a temporary directory, so nothing else
        // would clean it up.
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
        // A fraction is not rounded or cut: 1.5 reads as 0, not as 1 or 2.
        QTest::newRow("fraction") << "1.5" << "" << false << 0;
        // 4294967296 is 2^32, too large for a 32-bit int.
        QTest::newRow("too big") << "4294967296" << "" << false << 0;
        QTest::newRow("negative") << "-5" << "" << false << -5;
        QTest::newRow("true") << "true" << "" << true << 0;
        QTest::newRow("string true") << "\"true\"" << "true" << false << 0;
        QTest::newRow("null") << "null" << "" << false << 0;
    }
    void conversions()
    {
        QFETCH(QString, json);
        // The row's text goes in without added quotes, so it decides the JSON type: 6666 gives
        // {"k": 6666}, while "6666" with its own quotes gives a string.
        const ZVConfig c = ZVConfig::fromText(QStringLiteral("{\"k\": %1}").arg(json));
        QVERIFY(c.isValid());
        // All three readings are made of the same value, so a row also pins what the two accessors
        // of the wrong type return.
        QTEST(c.text("k"), "text");
        QTEST(c.boolean("k"), "boolean");
        QTEST(c.integer("k"), "integer");
        QCOMPARE(c.text("absent"), QString());
    }

    // Settings read numbers and booleans as well as text; a value that
    // cannot be used is named by a warning and the default applies.
    void typedSettings_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("warned");
        QTest::newRow("port as number") << "smtp_port" << "2525" << "2525" << false;
        QTest::newRow("port as text") << "smtp_port" << "\"2525\"" << "2525" << false;
        QTest::newRow("threads as number") << "request_threads" << "8" << "8" << false;
        QTest::newRow("time limit fraction") << "station_sql_time_limit" << "2.5" << "2.5" << false;
        // Needs more than 32 bits, and all twelve digits must come back; six significant digits
        // would give 5.83907e+11.
        QTest::newRow("big account id") << "test_gateway_account_id" << "583907164830" << "583907164830" << false;
        QTest::newRow("password as number") << "smtp_password" << "123456" << "123456" << false;
        QTest::newRow("text as boolean") << "store_access" << "true" << "true" << false;
        // A boolean passes as text for store_access above, but not as a count: the default 4
        // applies with a warning.
        QTest::newRow("count as boolean") << "request_threads" << "true" << "4" << true;
        QTest::newRow("count as word") << "smtp_port" << "\"many\"" << "465" << true;
        QTest::newRow("silence in seconds") << "idle_timeout" << "2.5" << "2.5" << false;
        QTest::newRow("ping bound as word") << "ping_timeout" << "\"soon\"" << "30" << true;
        QTest::newRow("refusal wait fraction") << "login_refusal_delay_seconds" << "1.5" << "1.5" << false;
        QTest::newRow("refusal wait as text") << "login_refusal_delay_seconds" << "\"2\"" << "2" << false;
        // false is not taken as a wait of 0 seconds; the default of 4 applies.
        QTest::newRow("refusal wait as boolean") << "login_refusal_delay_seconds" << "false" << "4" << true;
        QTest::newRow("refusal wait as word") << "login_refusal_delay_seconds" << "\"long\"" << "4" << true;
        QTest::newRow("array") << "smtp_timeout" << "[5]" << "30" << true;
        QTest::newRow("object") << "smtp_host" << "{}" << "smtp.invalid" << true;
        // A null that is written out is warned about, unlike a key that is left out.
        QTest::newRow("null") << "smtp_host" << "null" << "smtp.invalid" << true;
    }
    void typedSettings()
    {
        QFETCH(QString, key);
        QFETCH(QString, json);
        QFETCH(QString, value);
        QFETCH(bool, warned);
        const ZVConfig c = ZVConfig::fromText(QStringLiteral("{\"%1\": %2}").arg(key, json));
        QVERIFY(c.isValid());
        QCOMPARE(c.setting(key), value);
        const QStringList w = c.warnings();
        // Every other setting is absent from this one-key object, so the exact count also shows
        // that absent keys raise no warning.
        QCOMPARE(w.size(), warned ? 1 : 0);
        if (warned)
            QVERIFY2(w.first().contains(QLatin1Char('"') + key + QLatin1Char('"')), qPrintable(w.first()));
    }

    // The original keys keep their typed reading; a value of another type
    // is named, a secret default is never printed.
    void typedKeyWarnings()
    {
        const ZVConfig c = ZVConfig::fromText(QStringLiteral(
            "{\"port\": \"6666\", \"database_password\": 581047, \"use_free_checker\": \"yes\", "
            "\"server\": \"zorvik\", \"credit_card_settle_interval\": 1.5, \"password_key\": [1], "
            "\"operator_accounts\": 3}"));
        QCOMPARE(c.integer("port"), 0);
        QCOMPARE(c.text("database_password"), QString());
        const QString all = c.warnings().join(QLatin1Char('\n'));
        // Seven keys are given and only server has a fitting type. Just two have been read by now,
        // so warnings do not depend on a key being read first.
        QCOMPARE(c.warnings().size(), 6);
        for (const char *key : {"port", "database_password", "use_free_checker", "credit_card_settle_interval",
                                "password_key", "operator_accounts"})
            QVERIFY2(all.contains(QStringLiteral("\"%1\"").arg(QLatin1String(key))), qPrintable(all));
        QVERIFY(!all.contains("\"server\""));
        // The rejected number has the same digits as the default password, so neither may appear
        // in a warning.
        QVERIFY(!all.contains("581047"));
        QVERIFY(!all.contains(c.setting("password_key")));
        QVERIFY(ZVConfig::fromText(ZVConfig::defaultText()).warnings().isEmpty());
    }

    void settingsDefaults()
    {
        const ZVConfig c = ZVConfig::fromText(QStringLiteral("{}"));
        QCOMPARE(c.setting("store_access"), QStringLiteral("members"));
        QVERIFY(!c.storeAccessOpen());
        QVERIFY(c.operatorAccounts().isEmpty());
        // The number 3 in the account list is dropped, and the valid entry beside it is kept.
        const ZVConfig o = ZVConfig::fromText(
            QStringLiteral("{\"store_access\": \"open\", \"operator_accounts\": [\"op@zorvik\", 3]}"));
        QVERIFY(o.storeAccessOpen());
        QCOMPARE(o.operatorAccounts(), QStringList{"op@zorvik"});
        QVERIFY(!ZVConfig::maskedText(ZVConfig::defaultText()).contains("581047"));
    }
};

// Creates a QCoreApplication without a GUI, which qApp and applicationDirPath() above rely on.
QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
