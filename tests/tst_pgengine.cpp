// The data layer on PostgreSQL as on SQLite: every kind of statement the
// program writes in the Jet dialect, run on both engines over the same rows,
// gives the same rows.
#include "config/korvinaerror.h"
#include "data/database.h"
#include "data/dataset.h"
#include "data/databaseaddress.h"
#include "data/schema.h"
#include "data/views.h"
#include "pgserver.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestPgEngine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void shownAddress_data();
    void shownAddress();
    void storedPasswordKept_data();
    void storedPasswordKept();
    void passwordNeverShown();
    void sameRows_data();
    void sameRows();
    void counters_data();
    void counters();
    void manyRows_data();
    void manyRows();
    void manyRowsTakeEveryKindOfValue();
    void refusedRowFailsItsRowsWhole();
    void clientsStampFollowsEverySession_data();
    void clientsStampFollowsEverySession();
    void selectInto();
    void mergedViews();
    void failureKinds();
    void editTablesByKey_data();
    void editTablesByKey();
    void platformTableByPagesAsOnFiles_data();
    void platformTableByPagesAsOnFiles();
    void tableByPagesAsOnFiles_data();
    void tableByPagesAsOnFiles();

private:
    // Runs the same Jet statement on both engines.
    void both(const QString &jet, const QVariantMap &params = {});
    static QStringList normalized(const Database::Rows &rows);

    PgServer m_server;
    QTemporaryDir m_dir;
    QString m_pgQuikUri, m_pgAlertsUri;
    std::unique_ptr<Database> m_sqliteQuik, m_sqliteAlerts, m_pgQuik, m_pgAlerts;
};

void TestPgEngine::both(const QString &jet, const QVariantMap &params)
{
    const bool alerts = jet.contains(QLatin1String("Orders (")) && !jet.contains(QLatin1String("tQuikOrders"));
    (alerts ? m_sqliteAlerts : m_sqliteQuik)->execute(jet, params);
    (alerts ? m_pgAlerts : m_pgQuik)->execute(jet, params);
}

void TestPgEngine::initTestCase()
{
    if (const QString why = PgServer::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QVERIFY2(m_server.start(), qPrintable(m_server.error()));
    const QString quikUri = m_server.createDatabase(QStringLiteral("quikdata"));
    const QString alertsUri = m_server.createDatabase(QStringLiteral("alerts"));
    QVERIFY2(!quikUri.isEmpty() && !alertsUri.isEmpty(), qPrintable(m_server.error()));
    schema::createDatabaseFile(quikUri, schema::Kind::QuikData);
    schema::createDatabaseFile(alertsUri, schema::Kind::Alerts);
    schema::createDatabaseFile(m_dir.filePath(QStringLiteral("q.sqlite")), schema::Kind::QuikData);
    schema::createDatabaseFile(m_dir.filePath(QStringLiteral("a.sqlite")), schema::Kind::Alerts);

    auto open = [](const QString &name, const QString &where) {
        auto db = std::make_unique<Database>(name);
        QString error;
        if (!db->open(where, &error))
            qFatal("%s: %s", qPrintable(where), qPrintable(error));
        return db;
    };
    m_sqliteQuik = open(QStringLiteral("sq"), m_dir.filePath(QStringLiteral("q.sqlite")));
    m_sqliteAlerts = open(QStringLiteral("sa"), m_dir.filePath(QStringLiteral("a.sqlite")));
    m_pgQuik = open(QStringLiteral("pq"), quikUri);
    m_pgQuikUri = quikUri;
    m_pgAlertsUri = alertsUri;
    m_pgAlerts = open(QStringLiteral("pa"), alertsUri);
    QCOMPARE(m_pgQuik->engine(), Database::Engine::PostgreSQL);

    const QString filled = QStringLiteral("INSERT INTO FilledOrders (ID, Symbol, [Order], [Fill Price], [Time Filled], [System], Workspace) "
                                          "VALUES (:id, :symbol, :order, :price, :filled, :system, :ws)");
    struct Alert { int id; const char *symbol, *order; double price; const char *time, *system; };
    const Alert alerts[] = {{1, "SBER", "Buy", 250.5, "2026-03-01T10:00:00", "Trend"},
                            {2, "GAZP", "Sell Short", 99.25, "2026-03-02T11:30:00", "TREND"},
                            {3, "sber", "Sell", 251.0, "2026-03-03T09:15:00", "Breakout \"X\""},
                            {4, "LKOH", "Buy to Cover", 7000.0, "2026-03-04T18:45:00", "trend"}};
    for (const Alert &a : alerts)
        both(filled, {{QStringLiteral("id"), a.id}, {QStringLiteral("symbol"), QLatin1String(a.symbol)},
                      {QStringLiteral("order"), QLatin1String(a.order)}, {QStringLiteral("price"), a.price},
                      {QStringLiteral("filled"), QDateTime::fromString(QLatin1String(a.time), Qt::ISODate)},
                      {QStringLiteral("system"), QString::fromUtf8(a.system)}, {QStringLiteral("ws"), QStringLiteral("a.orw")}});
    both(QStringLiteral("INSERT INTO tClients (Code, client, Active, LongEnb, id_quik) VALUES (\"C1\", \"Иванов\", True, True, 1)"));
    both(QStringLiteral("INSERT INTO tClients (Code, client, Active, LongEnb, id_quik) VALUES (\"c2\", \"Петров\", False, True, 2)"));
    both(QStringLiteral("INSERT INTO tClients (Code, client, Active, LongEnb, id_quik) VALUES (\"C3\", \"Сидоров\", True, False, 1)"));
    both(QStringLiteral("INSERT INTO tQuik (id_quik, active, quik, path) VALUES (1, True, \"Брокер 1\", \"C:\\QUIK1\")"));
    both(QStringLiteral("INSERT INTO tQuik (id_quik, active, quik, path) VALUES (2, False, \"Брокер \"\"2\"\"\", \"C:\\QUIK 2\")"));
    both(QStringLiteral("INSERT INTO tOrderNumber (trans_id, id_order, filled, code, status) VALUES (12, 1, True, \"C1\", 3)"));
    both(QStringLiteral("INSERT INTO tOrderNumber (trans_id, id_order, filled, code, status) VALUES (13, 2, True, \"c2\", 0)"));
    both(QStringLiteral("INSERT INTO tClientOpenPositions (symbol, quantity, [System], Workspace, [Interval], code, [Position]) "
                        "VALUES (\"SBER\", 10, \"Trend\", \"a.orw\", \"5\", \"C1\", \"Long\")"));
}

void TestPgEngine::shownAddress_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("shown");
    QTest::newRow("password") << "postgresql://robot:s3cret@db.example:5433/quikdata?sslmode=require"
                              << "postgresql://robot@db.example:5433/quikdata?sslmode=require";
    QTest::newRow("no password") << "postgresql://robot@db/quikdata" << "postgresql://robot@db/quikdata";
    QTest::newRow("encoded password") << "postgres://robot:p%40ss%3Aw@10.0.0.5/alerts" << "postgres://robot@10.0.0.5/alerts";
    QTest::newRow("unreadable URI keeps no password") << "postgresql://robot:s3cret@bad host/x" << "postgresql://robot@bad host/x";
    QTest::newRow("file path unchanged") << "/home/u/Korvina/Data/dbQuikData.sqlite" << "/home/u/Korvina/Data/dbQuikData.sqlite";
}

void TestPgEngine::shownAddress()
{
    QFETCH(QString, setting);
    QFETCH(QString, shown);
    QCOMPARE(DatabaseAddress::shown(setting), shown);
}

// The options dialog shows a server's address without its password; what
// the operator leaves or edits there is stored with the password put back
// while it names the same user and no password of its own.
void TestPgEngine::storedPasswordKept_data()
{
    QTest::addColumn<QString>("entered");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("saved");
    const QString stored = QStringLiteral("postgresql://robot:s3cret@db.example:5433/quikdata?sslmode=require");
    QTest::newRow("left as shown") << "postgresql://robot@db.example:5433/quikdata?sslmode=require" << stored << stored;
    QTest::newRow("another host") << "postgresql://robot@db2.example/quikdata" << stored << "postgresql://robot:s3cret@db2.example/quikdata";
    QTest::newRow("another user") << "postgresql://admin@db.example/quikdata" << stored << "postgresql://admin@db.example/quikdata";
    QTest::newRow("a password typed") << "postgresql://robot:new@db.example/quikdata" << stored << "postgresql://robot:new@db.example/quikdata";
    QTest::newRow("a file now") << "/home/u/dbQuikData.sqlite" << stored << "/home/u/dbQuikData.sqlite";
    QTest::newRow("none stored") << "postgresql://robot@db/quikdata" << "postgresql://robot@db/quikdata" << "postgresql://robot@db/quikdata";
    QTest::newRow("was a file") << "postgresql://robot@db/quikdata" << "/home/u/dbQuikData.sqlite" << "postgresql://robot@db/quikdata";
    QTest::newRow("password with @ : /") << "postgres://robot@10.0.0.5/alerts" << "postgres://robot:p%40ss%3Aw%2F@10.0.0.5/alerts"
                                         << "postgres://robot:p%40ss%3Aw%2F@10.0.0.5/alerts";
}

void TestPgEngine::storedPasswordKept()
{
    QFETCH(QString, entered);
    QFETCH(QString, stored);
    QFETCH(QString, saved);
    const QString result = DatabaseAddress::withStoredPassword(entered, stored);
    QCOMPARE(result, saved);
    // What is saved is read back as the same address.
    if (DatabaseAddress::isServer(saved))
        QCOMPARE(DatabaseAddress(result).password(), DatabaseAddress(saved).password());
}

void TestPgEngine::passwordNeverShown()
{
    // A refused connection's message names no password, and the shown path
    // of the connection has none.
    Database db(QStringLiteral("refused"));
    QString error;
    const QString uri = QStringLiteral("postgresql://nobody:Zq9secretZq9@127.0.0.1:%1/nothere").arg(m_server.port());
    QVERIFY(!db.open(uri, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY2(!error.contains(QLatin1String("Zq9secretZq9")), qPrintable(error));
    QVERIFY(!db.shownPath().contains(QLatin1String("Zq9secretZq9")));
    QVERIFY(db.shownPath().contains(QLatin1String("nobody@127.0.0.1")));
    // A password missing from the URI is left to libpq (PGPASSWORD here);
    // the trusting test server lets the user in either way.
    Database ok(QStringLiteral("ok"));
    QVERIFY2(ok.open(m_server.uri(QStringLiteral("quikdata")), &error), qPrintable(error));
}

void TestPgEngine::sameRows_data()
{
    QTest::addColumn<bool>("alerts");
    QTest::addColumn<QString>("jet");
    QTest::addColumn<QVariantMap>("params");
    QTest::addColumn<int>("rows"); // on both engines

    const QVariantMap none;
    QTest::newRow("names with blanks and reserved words")
        << true << "SELECT ID, [Fill Price], [Order], [System] FROM FilledOrders WHERE [Fill Price] > 100 ORDER BY ID" << none << 3;
    QTest::newRow("text compares without regard to case")
        << true << "SELECT ID FROM FilledOrders WHERE [System] = \"TREND\" ORDER BY ID" << none << 3;
    QTest::newRow("case-blind in a parameter and LIKE")
        << true << "SELECT ID, Symbol FROM FilledOrders WHERE Symbol = :s OR [System] LIKE \"break%\" ORDER BY ID"
        << QVariantMap{{QStringLiteral("s"), QStringLiteral("Sber")}} << 2;
    QTest::newRow("a doubled quote in a literal")
        << true << "SELECT ID FROM FilledOrders WHERE [System] = \"Breakout \"\"X\"\"\"" << none << 1;
    QTest::newRow("True and False") << false << "SELECT Code, client FROM tClients WHERE Active = True ORDER BY Code" << none << 2;
    QTest::newRow("False on another yes/no column")
        << false << "SELECT Code FROM tClients WHERE [tClients].[LongEnb] = False" << none << 1;
    QTest::newRow("TOP") << true << "SELECT TOP 2 ID, Symbol FROM FilledOrders ORDER BY ID DESC" << none << 2;
    QTest::newRow("DISTINCT TOP") << true << "SELECT DISTINCT TOP 5 Symbol FROM FilledOrders ORDER BY Symbol" << none << 3;
    QTest::newRow("#date# literal")
        << true << "SELECT ID FROM FilledOrders WHERE [Time Filled] >= #2026-03-02# AND [Time Filled] < #03/04/2026# ORDER BY ID"
        << none << 2;
    QTest::newRow("#date time# literal")
        << true << "SELECT ID FROM FilledOrders WHERE [Time Filled] > #2026-03-02 11:30:00# ORDER BY ID" << none << 2;
    QTest::newRow("IIF") << true
                         << "SELECT ID, IIF([Fill Price] > 200, \"дорого\", IIF([Order] = \"buy\", \"покупка\", \"прочее\")) AS kind "
                            "FROM FilledOrders ORDER BY ID"
                         << none << 4;
    QTest::newRow("Now()") << true << "SELECT COUNT(*) AS n FROM FilledOrders WHERE [Time Filled] < Now()" << none << 1;
    QTest::newRow("folded values, the same prepared form")
        << false << "SELECT trans_id, code, status FROM tOrderNumber WHERE trans_id = 13 AND code = \"C2\"" << none << 1;
    QTest::newRow("qualified bracketed names and parameters")
        << false
        << "SELECT Quantity FROM tClientOpenPositions WHERE code=:code and symbol=:symbol and system=:system and "
           "[tClientOpenPositions].[interval] = :interval and [tClientOpenPositions].[position] =:position"
        << QVariantMap{{QStringLiteral("code"), QStringLiteral("c1")}, {QStringLiteral("symbol"), QStringLiteral("SBER")},
                       {QStringLiteral("system"), QStringLiteral("trend")}, {QStringLiteral("interval"), QStringLiteral("5")},
                       {QStringLiteral("position"), QStringLiteral("long")}}
        << 1;
    QTest::newRow("aggregates as the directory totals read them")
        << false << "Select Count(Active) as SumTraded,  Sum(id_quik) as SumQuik From tClients Where Active =  True" << none << 1;
    QTest::newRow("a parenthesised join and a subquery")
        << false
        << "SELECT DISTINCT code FROM (SELECT c.Code AS code FROM (tClients AS c INNER JOIN tQuik AS q ON c.id_quik = q.id_quik) "
           "WHERE q.active = True) ORDER BY code"
        << none << 2;
    QTest::newRow("an UPDATE's effect") << false << "SELECT code, status FROM tOrderNumber ORDER BY trans_id" << none << 2;
    QTest::newRow("a literal with the terminal's name")
        << false << "SELECT id_quik, quik, path FROM tQuik WHERE quik = \"Брокер \"\"2\"\"\"" << none << 1;
}

QStringList TestPgEngine::normalized(const Database::Rows &rows)
{
    QStringList out;
    for (const auto &row : rows.rows) {
        QStringList cells;
        for (const QVariant &v : row) {
            if (v.isNull()) {
                cells << QStringLiteral("NULL");
                continue;
            }
            const QDateTime dt = dateTimeValue(v);
            bool number = false;
            const double d = v.toString().toDouble(&number);
            if (v.typeId() == QMetaType::QDateTime || (v.typeId() == QMetaType::QString && dt.isValid() && !number))
                cells << dt.toString(Qt::ISODateWithMs);
            else if (number)
                cells << QString::number(d, 'g', 12);
            else
                cells << v.toString();
        }
        out << cells.join(QLatin1Char('|'));
    }
    return out;
}

void TestPgEngine::sameRows()
{
    QFETCH(bool, alerts);
    QFETCH(QString, jet);
    QFETCH(QVariantMap, params);
    QFETCH(int, rows);
    // A data change first, so the last rows read what it wrote.
    if (QTest::currentDataTag() == QLatin1String("an UPDATE's effect")) {
        const QString update = QStringLiteral("UPDATE tOrderNumber SET status = :s, description = \"Исполнена\" WHERE code = \"C2\"");
        QCOMPARE(m_sqliteQuik->execute(update, {{QStringLiteral("s"), 3}}), 1);
        QCOMPARE(m_pgQuik->execute(update, {{QStringLiteral("s"), 3}}), 1);
    }
    Database &sqlite = alerts ? *m_sqliteAlerts : *m_sqliteQuik;
    Database &pg = alerts ? *m_pgAlerts : *m_pgQuik;
    const QStringList expected = normalized(sqlite.fetch(jet, params));
    const QStringList got = normalized(pg.fetch(jet, params));
    QCOMPARE(expected.size(), rows);
    QCOMPARE(got, expected);
    // Run again: the kept prepared form gives the same.
    QCOMPARE(normalized(pg.fetch(jet, params)), expected);
}

void TestPgEngine::counters_data()
{
    QTest::addColumn<QString>("insert");
    QTest::newRow("counter") << "INSERT INTO tWorkSpaces (workspace) VALUES (:w)";
    QTest::newRow("row key") << "INSERT INTO tOrderHistory (trans_id, trans_text) VALUES (7, :w)";
}

void TestPgEngine::counters()
{
    // A key the database gives is told back on both engines, from 1 up.
    QFETCH(QString, insert);
    for (int i = 1; i <= 3; ++i) {
        qint64 sqliteId = -1, pgId = -1;
        m_sqliteQuik->execute(insert, {{QStringLiteral("w"), QStringLiteral("w%1.orw").arg(i)}}, &sqliteId);
        m_pgQuik->execute(insert, {{QStringLiteral("w"), QStringLiteral("w%1.orw").arg(i)}}, &pgId);
        QCOMPARE(pgId, sqliteId);
        QCOMPARE(pgId, qint64(i));
    }
    // A table without a counter tells none.
    qint64 none = 0;
    m_pgQuik->execute(QStringLiteral("INSERT INTO tGroupClients (id_group, id_client) VALUES (1, 1)"), {}, &none);
    QCOMPARE(none, qint64(-1));
}

void TestPgEngine::manyRows_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("keysLater"); // the same rows added once before without asking for their ids
    // (First: the statements stay prepared from one case to the next.)
    QTest::newRow("ids asked after rows added without") << "tOrderHistory" << 70 << true;
    QTest::newRow("one row") << "tClientOpenPositions" << 1 << false;
    QTest::newRow("a few, a counter") << "tClientOpenPositions" << 7 << false;
    QTest::newRow("more than one statement holds, a counter") << "tClientOpenPositions" << 150 << false;
    QTest::newRow("more than one statement holds, a row key") << "tOrderHistory" << 150 << false;
}

void TestPgEngine::manyRows()
{
    // Rows added many per statement land whole, each under the id told for
    // it, on both engines.
    QFETCH(QString, table);
    QFETCH(int, rows);
    QFETCH(bool, keysLater);
    const bool book = table == QLatin1String("tClientOpenPositions");
    const QString insert = book ? QStringLiteral("INSERT INTO tClientOpenPositions (quantity, code, [Position]) VALUES (:q, :code, :side)")
                                : QStringLiteral("INSERT INTO tOrderHistory (trans_id, trans_text, code) VALUES (:q, :side, :code)");
    std::vector<QVariantMap> params;
    for (int i = 0; i < rows; ++i)
        params.push_back({{QStringLiteral("q"), 1000 + i}, {QStringLiteral("code"), QStringLiteral("M%1").arg(i)},
                          {QStringLiteral("side"), i % 2 ? QStringLiteral("Long") : QStringLiteral("Short")}});
    std::vector<const QVariantMap *> refs;
    for (const QVariantMap &p : params)
        refs.push_back(&p);
    for (Database *db : {m_sqliteQuik.get(), m_pgQuik.get()}) {
        QVERIFY(db->isRowInsert(insert));
        std::vector<qint64> ids;
        if (keysLater) {
            db->begin();
            db->insertRows(insert, refs, nullptr);
            db->commit();
        }
        db->begin();
        db->insertRows(insert, refs, &ids);
        db->commit();
        QCOMPARE(ids.size(), size_t(rows));
        const QString read = book ? QStringLiteral("SELECT quantity, code, [Position] AS side FROM tClientOpenPositions WHERE id = :id")
                                  : QStringLiteral("SELECT trans_id AS quantity, code, trans_text AS side FROM tOrderHistory WHERE id = :id");
        for (int i = 0; i < rows; ++i) {
            const Database::Rows got = db->fetch(read, {{QStringLiteral("id"), ids[size_t(i)]}});
            QVERIFY2(got.rows.size() == 1, qPrintable(QStringLiteral("row %1, id %2").arg(i).arg(ids[size_t(i)])));
            QCOMPARE(got.rows[0].value(0).toInt(), 1000 + i);
            QCOMPARE(got.rows[0].value(1).toString(), QStringLiteral("M%1").arg(i));
            QCOMPARE(got.rows[0].value(2).toString(), params[size_t(i)].value(QStringLiteral("side")).toString());
        }
    }
    // A statement with a value that is no parameter is not one of them.
    QVERIFY(!m_sqliteQuik->isRowInsert(QStringLiteral("INSERT INTO tOrderNumber (trans_id, code) VALUES (1, :code)")));
}

void TestPgEngine::manyRowsTakeEveryKindOfValue()
{
    // Many rows sent to the server in one go read back as the same rows
    // written on files: times, nulls, empty texts, yes/no, fractions, text
    // beyond ASCII.
    const QString insert = QStringLiteral("INSERT INTO tOrderHistory (session, sent_at, trans_id, trans_text, id_order, filled, code, "
                                          "order_number) VALUES (:session, :sent_at, :trans_id, :trans_text, :id_order, :filled, :code, :number)");
    std::vector<QVariantMap> params;
    for (int i = 0; i < 70; ++i)
        params.push_back({{QStringLiteral("session"), qint64(7000000000LL + i)},
                          {QStringLiteral("sent_at"), QDateTime(QDate(2026, 3, 14), QTime(10, 0, 0).addMSecs(i * 1001))},
                          {QStringLiteral("trans_id"), 5000 + i},
                          {QStringLiteral("trans_text"), i % 3 == 0 ? QString() : i % 3 == 1 ? QString(QLatin1String("")) : QStringLiteral("Заявка №%1 'в' \"кавычках\"").arg(i)},
                          {QStringLiteral("id_order"), i % 4 ? QVariant(qint64(i)) : QVariant()},
                          {QStringLiteral("filled"), i % 2 == 0},
                          {QStringLiteral("code"), QStringLiteral("K%1").arg(i)},
                          {QStringLiteral("number"), 1234.5 + i / 4.0}});
    std::vector<const QVariantMap *> refs;
    for (const QVariantMap &p : params)
        refs.push_back(&p);
    for (Database *db : {m_sqliteQuik.get(), m_pgQuik.get()}) {
        db->begin();
        db->insertRows(insert, refs, nullptr);
        db->commit();
    }
    const QString read = QStringLiteral("SELECT session, sent_at, trans_id, trans_text, id_order, filled, code, order_number FROM tOrderHistory "
                                        "WHERE trans_id >= 5000 AND trans_id < 5070 ORDER BY trans_id");
    const QStringList files = normalized(m_sqliteQuik->fetch(read));
    QCOMPARE(files.size(), 70);
    QCOMPARE(normalized(m_pgQuik->fetch(read)), files);
}

void TestPgEngine::refusedRowFailsItsRowsWhole()
{
    // One row the server refuses fails its statement and the transaction:
    // nothing of the batch stays, the fault is the row's own (not a lost
    // server), and the connection takes the next batch.
    const QString insert = QStringLiteral("INSERT INTO tClientOpenPositions (quantity, code, [Position]) VALUES (:q, :code, :side)");
    auto batch = [&](int bad) {
        std::vector<QVariantMap> params;
        for (int i = 0; i < 100; ++i)
            params.push_back({{QStringLiteral("q"), i == bad ? QVariant(QStringLiteral("много")) : QVariant(i)},
                              {QStringLiteral("code"), QStringLiteral("R%1").arg(i)},
                              {QStringLiteral("side"), QStringLiteral("Long")}});
        return params;
    };
    const std::vector<QVariantMap> refused = batch(70);
    std::vector<const QVariantMap *> refs;
    for (const QVariantMap &p : refused)
        refs.push_back(&p);
    std::vector<qint64> ids;
    m_pgQuik->begin();
    try {
        m_pgQuik->insertRows(insert, refs, &ids);
        QFAIL("no failure");
    } catch (const KorvinaError &e) {
        QVERIFY2(!e.transient(), qPrintable(e.message()));
    }
    m_pgQuik->rollback();
    const QString count = QStringLiteral("SELECT COUNT(*) FROM tClientOpenPositions WHERE code LIKE \"R%\"");
    QCOMPARE(m_pgQuik->fetch(count).rows.value(0).value(0).toInt(), 0);
    const std::vector<QVariantMap> good = batch(-1);
    refs.clear();
    for (const QVariantMap &p : good)
        refs.push_back(&p);
    m_pgQuik->begin();
    m_pgQuik->insertRows(insert, refs, &ids);
    m_pgQuik->commit();
    QCOMPARE(m_pgQuik->fetch(count).rows.value(0).value(0).toInt(), 100);
    QCOMPARE(ids.size(), size_t(100));
    QVERIFY(ids.front() > 0 && ids.back() > ids.front());
}

// The dispatcher keeps a terminal's active clients from one order to the
// next while this stamp stands: on a server it must move with any session's
// change to the clients or the terminals, and with nothing else.
void TestPgEngine::clientsStampFollowsEverySession_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("undo");
    QTest::addColumn<bool>("moves");
    QTest::newRow("a client switched off") << "UPDATE tClients SET Active = False WHERE Code = \"C1\""
                                           << "UPDATE tClients SET Active = True WHERE Code = \"C1\"" << true;
    QTest::newRow("a client added") << "INSERT INTO tClients (Code, Active) VALUES (\"C77\", False)"
                                    << "DELETE FROM tClients WHERE Code = \"C77\"" << true;
    QTest::newRow("a terminal renamed") << "UPDATE tQuik SET Quik = Quik" << "" << true;
    QTest::newRow("a statement that changed no row") << "UPDATE tClients SET Active = False WHERE Code = \"nobody\"" << "" << true;
    QTest::newRow("quotes") << "UPDATE tParam SET last = last" << "" << false;
    QTest::newRow("the book") << "INSERT INTO tClientOpenPositions (quantity, code) VALUES (1, \"S1\")"
                              << "DELETE FROM tClientOpenPositions WHERE code = \"S1\"" << false;
}

void TestPgEngine::clientsStampFollowsEverySession()
{
    QFETCH(QString, change);
    QFETCH(QString, undo);
    QFETCH(bool, moves);
    const QStringList tables{QStringLiteral("tClients"), QStringLiteral("tQuik")};
    const qint64 before = m_pgQuik->othersStampOf(tables);
    QVERIFY(before >= 0);
    QCOMPARE(m_pgQuik->othersStampOf(tables), before);
    // Another session (another program, or another robot) makes the change.
    Database other(QStringLiteral("other"));
    QString error;
    QVERIFY2(other.open(m_pgQuik->path(), &error), qPrintable(error));
    other.execute(change);
    const qint64 after = m_pgQuik->othersStampOf(tables);
    if (!undo.isEmpty())
        other.execute(undo);
    QCOMPARE(after != before, moves);
}

void TestPgEngine::selectInto()
{
    // Jet's make-table statement: the new table takes the source's columns
    // (its counter too) and the matching rows.
    const QString jet = QStringLiteral("SELECT * INTO tClients9 FROM tClients WHERE Active = True");
    m_sqliteQuik->exec(jet);
    m_pgQuik->exec(jet);
    QVERIFY(m_pgQuik->hasTable(QStringLiteral("tClients9")));
    const QString read = QStringLiteral("SELECT Code, Active FROM tClients9 ORDER BY Code");
    QCOMPARE(normalized(m_pgQuik->fetch(read)), normalized(m_sqliteQuik->fetch(read)));
    QCOMPARE(m_pgQuik->fetch(read).rows.size(), 2);
    qint64 id = -1;
    m_pgQuik->execute(QStringLiteral("INSERT INTO tClients9 (Code) VALUES (\"C9\")"), {}, &id);
    QVERIFY(id > 0);
    // Made again: the engine's own failure, as on SQLite.
    QVERIFY_THROWS_EXCEPTION(KorvinaError, m_pgQuik->exec(jet));
}

void TestPgEngine::mergedViews()
{
    // MULTI mode: each terminal's copy of the export tables, read through
    // the union with the terminal's name.
    for (int n : {1, 2}) {
        for (const QString &base : schema::exportTables()) {
            const QString jet = QStringLiteral("SELECT * INTO %1%2 FROM %1 WHERE False").arg(base).arg(n);
            m_sqliteQuik->exec(jet);
            m_pgQuik->exec(jet);
        }
        both(QStringLiteral("INSERT INTO tPortfolio%1 (code, firm, curassets, ddate) VALUES (\"C%1\", \"MC01\", :assets, #2026-03-0%1 10:00#)")
                 .arg(n),
             {{QStringLiteral("assets"), n * 1000 + 0.5}});
        both(QStringLiteral("INSERT INTO tTrades%1 (code, stock, Operation, Price, Quantity, tradetime) VALUES (\"C%1\", \"Сбербанк\", \"Купля\", 250.5, %1, :t)")
                 .arg(n),
             {{QStringLiteral("t"), QTime(10, n, 0)}});
    }
    const QVector<TQuikTerminal> terminals{{1, true, QStringLiteral("Брокер 1"), QString()},
                                           {2, false, QStringLiteral("Брокер \"2\""), QString()}};
    for (const QString &table : {QStringLiteral("tPortfolio"), QStringLiteral("tTrades")}) {
        const QString union_ = BuildUnionQuery(table, AccountMode::Multi, terminals);
        const QString ordered = QStringLiteral("SELECT code, QuikName FROM (") + union_ + QStringLiteral(") ORDER BY code");
        const QStringList sqlite = normalized(m_sqliteQuik->fetch(ordered));
        QCOMPARE(sqlite.size(), 2);
        QCOMPARE(normalized(m_pgQuik->fetch(ordered)), sqlite);
        // The view as the window reads it, every column.
        const Database::Rows rows = m_pgQuik->fetch(union_);
        QCOMPARE(rows.rows.size(), 2);
        QVERIFY(rows.fields.contains(QStringLiteral("quikname"), Qt::CaseInsensitive));
    }
}

void TestPgEngine::failureKinds()
{
    // A statement the server refuses is the statement's fault (permanent);
    // a server that went away is transient, so rows wait in the queue.
    try {
        m_pgQuik->execute(QStringLiteral("INSERT INTO tNoSuchTable (x) VALUES (1)"));
        QFAIL("no failure");
    } catch (const KorvinaError &e) {
        QVERIFY(!e.transient());
    }
    PgServer lone;
    QVERIFY2(lone.start(), qPrintable(lone.error()));
    const QString uri = lone.createDatabase(QStringLiteral("q"));
    schema::createDatabaseFile(uri, schema::Kind::QuikData);
    Database db(QStringLiteral("lone"));
    QString error;
    QVERIFY(db.open(uri, &error));
    db.execute(QStringLiteral("INSERT INTO tStrategy (strategy) VALUES (\"Trend\")"));
    // A table without its counter (dropped and made again): no stamp, so
    // the clients are read for every order.
    QVERIFY(db.othersStampOf({QStringLiteral("tClients"), QStringLiteral("tQuik")}) >= 0);
    db.native(QStringLiteral("DROP TRIGGER ") + QLatin1String(schema::ChangeCounterTrigger) + QStringLiteral(" ON tquik"));
    QCOMPARE(db.othersStampOf({QStringLiteral("tClients"), QStringLiteral("tQuik")}), qint64(-1));
    lone.stop(true);
    try {
        db.execute(QStringLiteral("INSERT INTO tStrategy (strategy) VALUES (\"Trend\")"));
        QFAIL("no failure");
    } catch (const KorvinaError &e) {
        QVERIFY2(e.transient(), qPrintable(e.message()));
    }
    // Many rows at once to a server gone in the middle of a transaction.
    QVERIFY2(lone.restart(), qPrintable(lone.error()));
    db.begin();
    lone.stop(true);
    const QVariantMap row{{QStringLiteral("q"), 1}, {QStringLiteral("code"), QStringLiteral("G")}, {QStringLiteral("side"), QStringLiteral("Long")}};
    const std::vector<const QVariantMap *> rows(20, &row);
    try {
        db.insertRows(QStringLiteral("INSERT INTO tClientOpenPositions (quantity, code, [Position]) VALUES (:q, :code, :side)"), rows, nullptr);
        QFAIL("no failure");
    } catch (const KorvinaError &e) {
        QVERIFY2(e.transient(), qPrintable(e.message()));
    }
}

void TestPgEngine::editTablesByKey_data()
{
    // The tables the options dialog and the editors change, named as the
    // data module names them (in mixed case, made in lower case on a server).
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("field");
    QTest::newRow("watched workspaces") << "tWorkSpaces" << "workspace";
    QTest::newRow("watched strategies") << "tStrategy" << "strategy";
    QTest::newRow("groups") << "tGroup" << "group";
    QTest::newRow("clients") << "tClients" << "client";
    QTest::newRow("directory, no key") << "tSecCode" << "SecCode";
    QTest::newRow("terminal list, no key") << "tQuik" << "quik";
}

void TestPgEngine::editTablesByKey()
{
    // A row changed and deleted through the dataset is found by the
    // table's key, as on SQLite by its rowid.
    QFETCH(QString, table);
    QFETCH(QString, field);
    DataSet ds(table, m_pgQuik.get(), DataSet::Kind::Table);
    ds.setTableName(table);
    ds.setReadOnly(false);
    ds.Open();
    ds.Append();
    ds.setFieldValue(field, QStringLiteral("Новая"));
    if (table == QLatin1String("tSecCode")) {
        // Without a key the row is found by every value: fractions and
        // decimals as they were read, empty cells as empty.
        ds.setFieldValue(QStringLiteral("FixVol"), 30000.55);
        ds.setFieldValue(QStringLiteral("MinMov"), 0.01);
        ds.setFieldValue(QStringLiteral("Traded"), true);
    }
    QVERIFY2(ds.Post(), qPrintable(ds.lastError()));
    const QString count = QStringLiteral("SELECT COUNT(*) FROM [%1] WHERE [%2] = :v").arg(table, field);
    auto rows = [&](const QString &value) {
        return m_pgQuik->fetch(count, {{QStringLiteral("v"), value}}).rows.value(0).value(0).toInt();
    };
    QCOMPARE(rows(QStringLiteral("Новая")), 1);
    QVERIFY(ds.Locate(field, QStringLiteral("Новая")));
    ds.Edit();
    ds.setFieldValue(field, QStringLiteral("Измененная"));
    QVERIFY2(ds.Post(), qPrintable(ds.lastError()));
    QCOMPARE(rows(QStringLiteral("Новая")), 0);
    QCOMPARE(rows(QStringLiteral("Измененная")), 1);
    QVERIFY(ds.Locate(field, QStringLiteral("Измененная")));
    QVERIFY2(ds.Delete(), qPrintable(ds.lastError()));
    QCOMPARE(rows(QStringLiteral("Измененная")), 0);
}

void TestPgEngine::platformTableByPagesAsOnFiles_data()
{
    // The platform's table has no key of its own: its numbers may repeat or
    // be missing. Read only, it goes by pages in the numbers' order (rows of
    // one number in the order the server keeps them, rows without one last),
    // as a whole read orders it and as SQLite keeps rows added in that order.
    QTest::addColumn<QString>("range");     // the rows of one symbol only ("" all)
    QTest::addColumn<bool>("othersChange"); // another session adds and deletes rows after opening
    QTest::addColumn<int>("count");
    QTest::newRow("every row") << QString() << false << 602;
    QTest::newRow("one symbol, other letter case") << QStringLiteral("pages1") << false << 201;
    QTest::newRow("rows added and deleted elsewhere") << QString() << true << 698;
}

void TestPgEngine::platformTableByPagesAsOnFiles()
{
    QFETCH(QString, range);
    QFETCH(bool, othersChange);
    QFETCH(int, count);
    const QString insert = QStringLiteral("INSERT INTO FilledOrders (ID, Symbol, [System]) VALUES (:id, :s, \"Pages\")");
    // Numbers 1000, 1000, 1001, 1001, ... (each twice), and the case's
    // last rows end with a row without one.
    auto addRows = [&](Database &db, int from, int to, bool last) {
        Database::WriteBatch batch(db);
        for (int i = from; i < to; ++i)
            db.execute(insert, {{QStringLiteral("id"), 1000 + i / 2}, {QStringLiteral("s"), QStringLiteral("PAGES%1").arg(i % 3)}});
        if (last)
            db.execute(insert, {{QStringLiteral("id"), QVariant()}, {QStringLiteral("s"), QStringLiteral("PAGES1")}});
    };
    const QString cleanup = QStringLiteral("DELETE FROM FilledOrders WHERE [System] = \"Pages\"");
    auto shown = [](DataSet &ds) {
        QStringList out;
        for (int r = 0; r < ds.RecordCount(); ++r)
            if (ds.value(r, QStringLiteral("System")).toString() == QLatin1String("Pages"))
                out << (ds.value(r, QStringLiteral("ID")).isNull() ? QStringLiteral("none") : ds.value(r, QStringLiteral("ID")).toString())
                        + QLatin1Char('/') + ds.value(r, QStringLiteral("Symbol")).toString();
        return out;
    };
    struct Side {
        Database *db;
        QString where;
        std::unique_ptr<DataSet> ds;
        QStringList rows;
        QString last;
        int located = 0;
    };
    Side sides[] = {{m_sqliteAlerts.get(), m_dir.filePath(QStringLiteral("a.sqlite")), {}, {}, {}, 0},
                    {m_pgAlerts.get(), m_pgAlertsUri, {}, {}, {}, 0}};
    for (Side &side : sides) {
        side.db->execute(cleanup);
        addRows(*side.db, 0, 601, !othersChange);
        side.ds = std::make_unique<DataSet>(QStringLiteral("filled"), side.db, DataSet::Kind::Table);
        side.ds->setTableName(QStringLiteral("FilledOrders"));
        if (!range.isEmpty())
            side.ds->setRange(QStringLiteral("Symbol"), range);
        side.ds->Open();
        const QVariant last = side.ds->value(side.ds->RecordCount() - 1, QStringLiteral("ID"));
        side.last = last.isNull() ? QStringLiteral("none") : last.toString();
        QCOMPARE(side.last, othersChange ? QStringLiteral("1300") : QStringLiteral("none"));
        if (othersChange) {
            Database other(QStringLiteral("other"));
            QString error;
            QVERIFY2(other.open(side.where, &error), qPrintable(error));
            addRows(other, 601, 701, true);
            other.execute(QStringLiteral("DELETE FROM FilledOrders WHERE ID IN (1001, 1200) AND [System] = \"Pages\""));
        }
        RefreshDataSet(*side.ds);
        QVERIFY2(side.ds->Active(), qPrintable(side.ds->lastError()));
        side.rows = shown(*side.ds);
        // The first of a repeated number, on a later page.
        QVERIFY(side.ds->Locate(QStringLiteral("ID"), 1290));
        side.located = side.ds->RecNo();
        QCOMPARE(side.ds->value(side.located - 1, QStringLiteral("ID")).toInt(), 1290);
        QVERIFY(side.located == 1 || side.ds->value(side.located - 2, QStringLiteral("ID")).toInt() != 1290);
    }
    QCOMPARE(sides[0].rows.size(), count);
    QCOMPARE(sides[1].rows, sides[0].rows);
    QCOMPARE(sides[1].rows.last(), QStringLiteral("none/PAGES1")); // the row without a number comes last
    for (Side &side : sides) {
        side.ds->Close();
        side.db->execute(cleanup);
    }
}

void TestPgEngine::tableByPagesAsOnFiles_data()
{
    // A table of many pages (a day's book, journal or alerts), read on a
    // server by pages in its counter's order as SQLite reads it by rowid.
    QTest::addColumn<QString>("range");     // the rows of one code only ("" all)
    QTest::addColumn<bool>("othersChange"); // another session adds and deletes rows after opening
    QTest::addColumn<int>("count");         // the rows of the case shown then
    QTest::newRow("every row") << QString() << false << 700;
    QTest::newRow("one code, other letter case") << QStringLiteral("pg1") << false << 234;
    QTest::newRow("rows added and deleted elsewhere") << QString() << true << 896;
    QTest::newRow("one code, rows added and deleted elsewhere") << QStringLiteral("pg1") << true << 297;
}

void TestPgEngine::tableByPagesAsOnFiles()
{
    QFETCH(QString, range);
    QFETCH(bool, othersChange);
    QFETCH(int, count);
    const QString insert = QStringLiteral("INSERT INTO tClientOpenPositions (symbol, quantity, code, [System], [Position]) "
                                          "VALUES (:s, :q, :c, \"Pages\", \"Long\")");
    auto addRows = [&](Database &db, int from, int to) {
        Database::WriteBatch batch(db);
        for (int i = from; i < to; ++i)
            db.execute(insert, {{QStringLiteral("s"), QStringLiteral("S%1").arg(i)}, {QStringLiteral("q"), i},
                                {QStringLiteral("c"), i % 3 == 0 ? QStringLiteral("PG1") : QStringLiteral("PG2")}});
    };
    const QString cleanup = QStringLiteral("DELETE FROM tClientOpenPositions WHERE [System] = \"Pages\"");
    // (Other cases leave rows of their own in the table: these rows are told
    // by their system.)
    auto shown = [](DataSet &ds) {
        QStringList out;
        for (int r = 0; r < ds.RecordCount(); ++r)
            if (ds.value(r, QStringLiteral("System")).toString() == QLatin1String("Pages"))
                out << ds.value(r, QStringLiteral("symbol")).toString() + QLatin1Char('/') + ds.value(r, QStringLiteral("quantity")).toString()
                    + QLatin1Char('/') + ds.value(r, QStringLiteral("code")).toString();
        return out;
    };
    struct Side {
        Database *db;
        QString where;
        std::unique_ptr<DataSet> ds;
        QStringList rows;
        QString last;
    };
    Side sides[] = {{m_sqliteQuik.get(), m_dir.filePath(QStringLiteral("q.sqlite")), {}, {}, {}},
                    {m_pgQuik.get(), m_pgQuikUri, {}, {}, {}}};
    for (Side &side : sides) {
        side.db->execute(cleanup);
        addRows(*side.db, 0, 700);
        side.ds = std::make_unique<DataSet>(QStringLiteral("book"), side.db, DataSet::Kind::Table);
        side.ds->setTableName(QStringLiteral("tClientOpenPositions"));
        if (!range.isEmpty())
            side.ds->setRange(QStringLiteral("code"), range);
        side.ds->Open();
        // The newest row first, alone, as the robot reads it.
        side.last = side.ds->value(side.ds->RecordCount() - 1, QStringLiteral("symbol")).toString();
        if (othersChange) {
            Database other(QStringLiteral("other"));
            QString error;
            QVERIFY2(other.open(side.where, &error), qPrintable(error));
            addRows(other, 700, 900);
            other.execute(QStringLiteral("DELETE FROM tClientOpenPositions WHERE symbol IN (\"S3\", \"S300\", \"S301\", \"S699\")"));
        }
        RefreshDataSet(*side.ds);
        QVERIFY2(side.ds->Active(), qPrintable(side.ds->lastError()));
        side.rows = shown(*side.ds);
        QVERIFY(side.ds->Locate(QStringLiteral("symbol"), QStringLiteral("s603")));
        QCOMPARE(side.ds->value(side.ds->RecNo() - 1, QStringLiteral("symbol")).toString(), QStringLiteral("S603"));
    }
    QCOMPARE(sides[0].rows.size(), count);
    QCOMPARE(sides[1].rows, sides[0].rows);
    QCOMPARE(sides[0].last, QStringLiteral("S699"));
    QCOMPARE(sides[1].last, QStringLiteral("S699"));
    for (Side &side : sides) {
        side.ds->Close();
        side.db->execute(cleanup);
    }
}

QTEST_GUILESS_MAIN(TestPgEngine)
#include "tst_pgengine.moc"
