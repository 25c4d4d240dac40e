// korvina-db: creates Korvina's databases and demo workspaces.
//
//   korvina-db create quikdata FILE
//   korvina-db create alerts FILE
//   korvina-db sample DIR
//   korvina-db history QUIKDATA [--from DATE] [--to DATE] [--out FILE [--force]]
//   korvina-db tables QUIKDATA
//   korvina-db reconcile QUIKDATA [--ini FILE] [--out FILE [--force]]
//   korvina-db report QUIKDATA --date DATE --out FILE.pdf [--alerts FILE] [--force]
//
// Exit codes: 0 done, 1 failed (nothing is overwritten), 2 wrong command line.

#include "deskcommands.h"
#include "toolcli.h"

#include "config/korvinaerror.h"
#include "config/operationlog.h"
#include "data/database.h"
#include "data/datmod.h"
#include "data/historyexport.h"
#include "data/databaseaddress.h"
#include "data/sampleworkspace.h"
#include "data/schema.h"
#include "data/terminaltables.h"

#include <QCommandLineParser>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cstdlib>
#include <memory>

namespace {

using toolcli::err;
using toolcli::failed;
using toolcli::out;
using toolcli::usageError;
constexpr int kUsage = toolcli::Usage;

const char kProgram[] = "korvina-db";

const char kMainHelp[] =
    "Usage: korvina-db COMMAND [ARGUMENTS]\n"
    "\n"
    "Creates the databases Korvina works on, as SQLite files, and ready demo\n"
    "workspaces.\n"
    "\n"
    "Commands:\n"
    "  create quikdata FILE   create a QuikData database with every table, empty\n"
    "  create alerts FILE     create an alert database (FilledOrders, ActiveOrders,\n"
    "                         CanceledOrders, OpenPositions), empty\n"
    "  sample DIR             write a demo workspace into DIR: both databases,\n"
    "                         folders and a Korvina.ini pointing at them\n"
    "  history QUIKDATA       export the history of every transaction the robot\n"
    "                         sent as CSV (--from, --to, --out, --force)\n"
    "  tables QUIKDATA        create the MULTI-mode tables of every terminal\n"
    "                         listed in tQuik that are still missing\n"
    "  counters URI           add the change counters to a PostgreSQL QuikData\n"
    "                         made before them\n"
    "  reconcile QUIKDATA     the robot's book against the terminals' balances\n"
    "                         as CSV; exit code 1 when anything differs\n"
    "  report QUIKDATA        the day's activity report as PDF (--date, --out)\n"
    "\n"
    "Options:\n"
    "  -h, --help             show this help (with a command: that command's help)\n"
    "  -v, --version          show the version\n"
    "\n"
    "Existing files are never overwritten (history replaces its --out FILE only\n"
    "with --force).\n"
    "Exit codes: 0 done, 1 failed, 2 wrong command line.\n";

const char kCreateHelp[] =
    "Usage: korvina-db create quikdata|alerts FILE|URI\n"
    "\n"
    "Creates a new SQLite database FILE (and the folders above it) holding every\n"
    "table of the kind, all of them empty:\n"
    "\n"
    "  quikdata  the robot's tables (tSecCode, tWorkSpaces, tStrategy, tClients,\n"
    "            tGroup, tGroupClients, tQuik, tOrderNumber, tClientOpenPositions,\n"
    "            the history tOrderHistory and the robot's state tRobotState),\n"
    "            the quotes table tParam and the base export tables of a terminal\n"
    "            (tLimitStock, tLimitFut, tLimitMoney, tPortfolio, tPortfolioFut,\n"
    "            tQuikOrders, tTrades). The per-terminal copies of MULTI mode are\n"
    "            made later, once the terminals are listed in tQuik: from the\n"
    "            options dialog, or with 'korvina-db tables FILE'.\n"
    "  alerts    the strategy platform's tables FilledOrders, ActiveOrders,\n"
    "            CanceledOrders and OpenPositions.\n"
    "\n"
    "Text columns compare without regard to letter case. The journal mode is WAL.\n"
    "\n"
    "An existing FILE is left untouched and the command fails with exit code 1.\n"
    "Access files (.mdb, .accdb) are not created.\n"
    "\n"
    "A URI postgresql://USER[:PASSWORD]@HOST[:PORT]/DBNAME[?sslmode=...] makes the\n"
    "tables in that (existing, empty) PostgreSQL database instead, with the text\n"
    "type citext (the extension is created when missing) so that text compares\n"
    "without regard to letter case; for alerts also a trigger that notifies the\n"
    "channel korvina_filled_orders of every new FilledOrders row, for quikdata\n"
    "the change counters (table korvina_changes, see 'korvina-db counters').\n"
    "A database that already holds one of the tables is left untouched (exit\n"
    "code 1). A password missing from the URI comes from PGPASSWORD or the\n"
    "password file.\n";

const char kSampleHelp[] =
    "Usage: korvina-db sample DIR [--quikdata URI] [--alerts URI]\n"
    "\n"
    "Writes a ready demo workspace into DIR (created when missing):\n"
    "\n"
    "  DIR/Korvina.ini              settings: the paths below, connect at start-up,\n"
    "                               everything else at its default (SINGLE mode,\n"
    "                               client code 111)\n"
    "  DIR/Data/dbQuikData.sqlite   QuikData with demo content\n"
    "  DIR/Omega/Alerts11.sqlite    alert database; its four tables are EMPTY:\n"
    "                               a strategy (or its stand-in) fills them\n"
    "  DIR/Trans                    QUIK transaction files\n"
    "  DIR/SmartTrade/Orders        SmartTrade order files\n"
    "  DIR/QUIK/info.log            QUIK's connection log (empty)\n"
    "\n"
    "QuikData holds: securities SBER, GAZP, LKOH (traded), VTBR (not traded) of\n"
    "class TQBR and the futures contract RIZ6 (ticker RI, class SPBFUT) with\n"
    "their quotes; the workspace Demo.orw and the strategy Demo MA Cross;\n"
    "terminals 1 QUIK1 and 2 QUIK2, both active; clients 10001, 10002, 10003\n"
    "(not active) on terminal 1, 20001 and 20002 on terminal 2, and the SINGLE\n"
    "account 111 (not active); groups Основная and Фьючерсы; limits,\n"
    "portfolios, orders and trades of each client in its terminal's tables\n"
    "(tLimitStock1 ... tTrades2), and those of account 111 in the base tables.\n"
    "\n"
    "With --quikdata URI (and --alerts URI) the database goes into that empty\n"
    "PostgreSQL database instead of a file, and Korvina.ini names the URI.\n"
    "\n"
    "Fails with exit code 1, changing nothing, when DIR already holds\n"
    "Korvina.ini or one of the two databases.\n";

const char kHistoryHelp[] =
    "Usage: korvina-db history QUIKDATA [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--out FILE [--force]]\n"
    "\n"
    "Writes the history of every transaction the robot sent (table tOrderHistory\n"
    "of the QuikData database QUIKDATA) as CSV, to standard output or to FILE:\n"
    "one line per transaction, in the order they were sent, with the series of\n"
    "transaction numbers it belongs to (the numbers start again at every\n"
    "connection), the time it was queued, its number and text, the alert row\n"
    "(id_order) and client it came from, the terminal file it went to, and what\n"
    "the terminal answered (status, trans_name, description, order_number and\n"
    "when). carried_from names the series and number of a transaction that was\n"
    "sent again under a new number because the terminal had not taken it.\n"
    "\n"
    "  --from DATE, --to DATE  only the transactions sent on these days (both\n"
    "                          included)\n"
    "  --out FILE              write FILE instead of standard output; the file\n"
    "                          is readable and writable by its owner only\n"
    "  --force                 with --out: replace FILE when it exists (without\n"
    "                          it an existing FILE is refused)\n"
    "\n"
    "A FILE that is a symbolic link is refused, also with --force: nothing is\n"
    "written through a link.\n"
    "\n"
    "UTF-8 with a byte order mark, comma-separated, CR LF line ends.\n"
    "Exit codes: 0 written, 1 failed (nothing written), 2 wrong command line.\n";

const char kTablesHelp[] =
    "Usage: korvina-db tables QUIKDATA\n"
    "\n"
    "Creates, in the QuikData database QUIKDATA, the tables into which each QUIK\n"
    "terminal exports in MULTI mode, as the options dialog's button\n"
    "\"Создать таблицы ...\" does: for every row of tQuik (active or not, in\n"
    "the table's order) with terminal number N, the copies tLimitStockN,\n"
    "tLimitFutN, tPortfolioN, tPortfolioFutN, tLimitMoneyN, tQuikOrdersN and\n"
    "tTradesN of the base tables, with the base tables' columns as they are\n"
    "(columns a terminal's export added included), empty.\n"
    "\n"
    "Prints the lines the robot would log. A table that is already there is left\n"
    "as it is, with its rows; its line \"Сообщение: ...\" says so. Run it after\n"
    "adding terminals to tQuik, before the robot connects in MULTI mode.\n"
    "\n"
    "Exit codes: 0 it ran (whether or not some tables were there already),\n"
    "1 QUIKDATA cannot be opened or has no readable tQuik, 2 wrong command line.\n";

const char kCountersHelp[] =
    "Usage: korvina-db counters URI\n"
    "\n"
    "Adds the change counters to the PostgreSQL QuikData database URI, for a\n"
    "database made before 'korvina-db create quikdata' made them: the table\n"
    "korvina_changes (one row per terminal table: its name and how many\n"
    "statements changed it) and, on the quotes tParam, the clients tClients,\n"
    "the group members tGroupClients, the export tables and every terminal's\n"
    "copies of them, a trigger that raises the table's counter in the writer's\n"
    "own transaction. The robot then reads the merged views of the terminals\n"
    "again only when a counter of one of their tables moved, instead of at\n"
    "every tick (it takes them at its next connection).\n"
    "\n"
    "Running it again makes nothing twice. Copies made later by the options\n"
    "dialog or 'korvina-db tables' get their triggers there.\n"
    "\n"
    "Exit codes: 0 done, 1 failed (nothing changed), 2 wrong command line.\n";

void printAndExit(const char *text)
{
    out() << QString::fromUtf8(text);
    out().flush();
    std::exit(0);
}

// Parses the arguments of one command; answers the positional arguments.
// --help prints the command's help and ends the program.
QStringList parseCommand(const QStringList &args, const char *help, const QString &command, bool *ok)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOption(helpOption);
    *ok = parser.parse(args);
    if (!*ok) {
        usageError(parser.errorText(), command);
        return {};
    }
    if (parser.isSet(helpOption))
        printAndExit(help);
    return parser.positionalArguments();
}

// A database argument: a file as an absolute path, a PostgreSQL URI as it is.
QString databaseArgument(const QString &arg)
{
    if (DatabaseAddress::isServer(arg))
        return arg;
    return QDir::toNativeSeparators(QFileInfo(arg).absoluteFilePath());
}

// The database as it may be printed: a URI without its password.
QString shown(const QString &database) { return DatabaseAddress::shown(database); }

int runCreate(const QStringList &args)
{
    bool ok = false;
    const QStringList pos = parseCommand(args, kCreateHelp, QStringLiteral("create"), &ok);
    if (!ok)
        return kUsage;
    // pos[0] is the command itself.
    if (pos.size() < 3)
        return usageError(QStringLiteral("create needs a kind (quikdata or alerts) and a FILE"), QStringLiteral("create"));
    if (pos.size() > 3)
        return usageError(QStringLiteral("too many arguments: ") + pos.mid(3).join(QLatin1Char(' ')),
                          QStringLiteral("create"));
    const QString kindName = pos[1].toLower();
    schema::Kind kind;
    if (kindName == QLatin1String("quikdata"))
        kind = schema::Kind::QuikData;
    else if (kindName == QLatin1String("alerts"))
        kind = schema::Kind::Alerts;
    else
        return usageError(QStringLiteral("unknown database kind '") + pos[1] + QStringLiteral("' (quikdata or alerts)"),
                          QStringLiteral("create"));

    const QString file = databaseArgument(pos[2]);
    try {
        schema::createDatabaseFile(file, kind);
    } catch (const KorvinaError &e) {
        return failed(e.message());
    }
    out() << "Created " << (kind == schema::Kind::QuikData ? "QuikData" : "alert") << " database " << shown(file) << " ("
          << schema::tables(kind).size() << " tables, empty)\n";
    return 0;
}

int runSample(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption quikDataOption(QStringLiteral("quikdata"), QString(), QStringLiteral("URI"));
    const QCommandLineOption alertsOption(QStringLiteral("alerts"), QString(), QStringLiteral("URI"));
    parser.addOptions({helpOption, quikDataOption, alertsOption});
    if (!parser.parse(args))
        return usageError(parser.errorText(), QStringLiteral("sample"));
    if (parser.isSet(helpOption))
        printAndExit(kSampleHelp);
    for (const QCommandLineOption *o : {&quikDataOption, &alertsOption})
        if (parser.isSet(*o) && !DatabaseAddress::isServer(parser.value(*o)))
            return usageError(QStringLiteral("--") + o->names().constFirst() + QStringLiteral(" needs a postgresql:// URI"),
                              QStringLiteral("sample"));
    const QStringList pos = parser.positionalArguments();
    if (pos.size() < 2)
        return usageError(QStringLiteral("sample needs a folder DIR"), QStringLiteral("sample"));
    if (pos.size() > 2)
        return usageError(QStringLiteral("too many arguments: ") + pos.mid(2).join(QLatin1Char(' ')),
                          QStringLiteral("sample"));

    sample::Summary summary;
    try {
        summary = sample::createWorkspace(pos[1], parser.value(quikDataOption), parser.value(alertsOption));
    } catch (const KorvinaError &e) {
        return failed(e.message());
    }
    const sample::Paths &p = summary.paths;
    out() << "Demo workspace in " << p.dir << ":\n"
          << "  settings        " << p.settings << "\n"
          << "  QuikData        " << shown(p.quikData) << "\n"
          << "  alerts (empty)  " << shown(p.alerts) << "\n"
          << "  transactions    " << p.trans << "\n"
          << "  SmartTrade      " << p.smartTrade << "\n"
          << "  QUIK log        " << p.infoLog << "\n"
          << "QuikData rows:\n";
    for (const auto &[table, rows] : summary.rows)
        out() << "  " << qSetFieldWidth(22) << Qt::left << table << qSetFieldWidth(0) << rows << "\n";
    return 0;
}

int runHistory(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption fromOption(QStringLiteral("from"), QString(), QStringLiteral("DATE"));
    const QCommandLineOption toOption(QStringLiteral("to"), QString(), QStringLiteral("DATE"));
    const QCommandLineOption outOption(QStringLiteral("out"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption forceOption(QStringLiteral("force"));
    parser.addOptions({helpOption, fromOption, toOption, outOption, forceOption});
    const QString command = QStringLiteral("history");
    if (!parser.parse(args))
        return usageError(parser.errorText(), command);
    if (parser.isSet(helpOption))
        printAndExit(kHistoryHelp);
    const QStringList pos = parser.positionalArguments();
    if (pos.size() < 2)
        return usageError(QStringLiteral("history needs the QuikData database file"), command);
    if (pos.size() > 2)
        return usageError(QStringLiteral("too many arguments: ") + pos.mid(2).join(QLatin1Char(' ')), command);
    std::optional<QDate> from, to;
    for (const auto &[option, date] : {std::pair{&fromOption, &from}, std::pair{&toOption, &to}}) {
        if (!parser.isSet(*option))
            continue;
        const QDate d = QDate::fromString(parser.value(*option), Qt::ISODate);
        if (!d.isValid())
            return usageError(QStringLiteral("--") + option->names().constFirst() + QStringLiteral(" needs a date YYYY-MM-DD, not '")
                                  + parser.value(*option) + QStringLiteral("'"),
                              command);
        *date = d;
    }
    if (from && to && *to < *from)
        return usageError(QStringLiteral("--to is before --from"), command);
    if (parser.isSet(forceOption) && !parser.isSet(outOption))
        return usageError(QStringLiteral("--force goes with --out"), command);

    const QString path = databaseArgument(pos[1]);
    Database db(QStringLiteral("history"));
    QString error;
    if (!db.open(path, &error))
        return failed(QStringLiteral("cannot open ") + shown(path) + QStringLiteral(": ") + error);
    if (!db.hasTable(QStringLiteral("tOrderHistory")))
        return failed(shown(path) + QStringLiteral(" keeps no history (no table tOrderHistory): the robot makes it at its first connection"));
    try {
        if (parser.isSet(outOption)) {
            const int n = ExportHistoryCsvFile(db, parser.value(outOption), parser.isSet(forceOption), from, to);
            err() << "Wrote " << n << " transactions to " << QDir::toNativeSeparators(QFileInfo(parser.value(outOption)).absoluteFilePath())
                  << "\n";
        } else {
            QFile stdoutFile;
            if (!stdoutFile.open(stdout, QIODevice::WriteOnly))
                return failed(QStringLiteral("cannot write to standard output"));
            ExportHistoryCsv(db, stdoutFile, from, to);
            stdoutFile.flush();
        }
    } catch (const KorvinaError &e) {
        return failed(e.message());
    }
    return 0;
}

int runTables(const QStringList &args)
{
    bool ok = false;
    const QString command = QStringLiteral("tables");
    const QStringList pos = parseCommand(args, kTablesHelp, command, &ok);
    if (!ok)
        return kUsage;
    if (pos.size() < 2)
        return usageError(QStringLiteral("tables needs the QuikData database file"), command);
    if (pos.size() > 2)
        return usageError(QStringLiteral("too many arguments: ") + pos.mid(2).join(QLatin1Char(' ')), command);

    const QString path = databaseArgument(pos[1]);
    TDatMod dm;
    QString error;
    if (!dm.conQuikData.open(path, &error))
        return failed(QStringLiteral("cannot open ") + shown(path) + QStringLiteral(": ") + error);
    // The log's lines go to standard output as they come; no log file is written.
    OperationLog log;
    QObject::connect(&log, &OperationLog::lineAdded, [](const QString &line) {
        out() << line << "\n";
        out().flush();
    });
    OperationLog::setCurrent(&log);
    try {
        CreateTerminalTables(dm);
    } catch (const std::exception &e) {
        OperationLog::setCurrent(nullptr);
        return failed(QStringLiteral("cannot read the terminal list tQuik of ") + shown(path) + QStringLiteral(": ") + failureText(e));
    }
    OperationLog::setCurrent(nullptr);
    return 0;
}

int runCounters(const QStringList &args)
{
    bool ok = false;
    const QString command = QStringLiteral("counters");
    const QStringList pos = parseCommand(args, kCountersHelp, command, &ok);
    if (!ok)
        return kUsage;
    if (pos.size() < 2)
        return usageError(QStringLiteral("counters needs the QuikData database URI"), command);
    if (pos.size() > 2)
        return usageError(QStringLiteral("too many arguments: ") + pos.mid(2).join(QLatin1Char(' ')), command);
    if (!DatabaseAddress::isServer(pos[1]))
        return usageError(QStringLiteral("counters needs a postgresql:// URI: a QuikData file is read by other means"), command);
    Database db(QStringLiteral("counters"));
    QString error;
    if (!db.open(pos[1], &error))
        return failed(QStringLiteral("cannot open ") + shown(pos[1]) + QStringLiteral(": ") + error);
    QStringList tables;
    try {
        tables = schema::addChangeCounters(db);
    } catch (const std::exception &e) {
        return failed(QStringLiteral("cannot add the change counters to ") + shown(pos[1]) + QStringLiteral(": ") + failureText(e));
    }
    out() << "Change counters in " << shown(pos[1]) << " on " << tables.size() << " tables: " << tables.join(QStringLiteral(", "))
          << "\n";
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // The report draws charts: a QApplication, on no screen.
    bool gui = false;
    for (int i = 1; i < argc && !gui; ++i)
        if (argv[i][0] != '-') {
            gui = commandNeedsGui(QString::fromLocal8Bit(argv[i]));
            break;
        }
    if (gui && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::unique_ptr<QCoreApplication> application = gui ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(kProgram));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVINA_VERSION));

    const QStringList args = QCoreApplication::arguments();

    // The command is the first argument that is not an option; options
    // before it belong to the program.
    QStringList programArgs{args.value(0)};
    int commandAt = -1;
    for (int i = 1; i < args.size(); ++i) {
        if (!args[i].startsWith(QLatin1Char('-')) || args[i] == QLatin1String("-")) {
            commandAt = i;
            break;
        }
        programArgs << args[i];
    }

    QCommandLineParser parser;
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    parser.addOption(helpOption);
    parser.addOption(versionOption);
    if (!parser.parse(programArgs))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption) && commandAt < 0)
        printAndExit(kMainHelp);
    if (parser.isSet(versionOption)) {
        out() << kProgram << ' ' << KORVINA_VERSION << "\n";
        return 0;
    }
    if (commandAt < 0)
        return usageError(QStringLiteral("no command given"));

    const QString command = args[commandAt];
    // The command's parser sees the options given before the command too.
    QStringList commandArgs{args.value(0)};
    commandArgs << programArgs.mid(1) << args.mid(commandAt);
    if (command == QLatin1String("create"))
        return runCreate(commandArgs);
    if (command == QLatin1String("sample"))
        return runSample(commandArgs);
    if (command == QLatin1String("history"))
        return runHistory(commandArgs);
    if (command == QLatin1String("tables"))
        return runTables(commandArgs);
    if (command == QLatin1String("counters"))
        return runCounters(commandArgs);
    if (command == QLatin1String("reconcile"))
        return runReconcile(commandArgs);
    if (command == QLatin1String("report"))
        return runReport(commandArgs);
    if (command == QLatin1String("help"))
        printAndExit(kMainHelp);
    return usageError(QStringLiteral("unknown command '") + command + QStringLiteral("'"));
}
