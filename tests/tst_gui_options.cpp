// The options dialog and the two editors, driven as an operator drives
// them: controls found by name, the dialog's modal showings answered one
// after another, boxes answered through the program's dialog wrapper, and
// what reached the settings file and QuikData read back.

#include "config/textcodec.h"
#include "datagrid.h"
#include "guiwindow.h"
#include "navigatorbar.h"
#include "smtpserver.h"
#include "tfmclients.h"
#include "tfmopt.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QTcpServer>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTableView>
#include <QtTest>

#include <functional>

namespace {

using Step = std::function<void(TfmOpt &)>;

bool runOpt(TfmOpt &opt, QList<Step> steps, int *shown = nullptr)
{
    // One step per showing; a step ends with OK or Отмена pressed.
    OnEachShowing<TfmOpt> s(opt, [&steps](TfmOpt &o, int i) {
        if (i < steps.size())
            steps[i](o);
    });
    const bool saved = opt.execOpt();
    if (shown)
        *shown = s.shown;
    return saved;
}

void ok(TfmOpt &o) { o.btOK->click(); }
void cancel(TfmOpt &o) { o.btCancel->click(); }

QString fileText(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return cp1251::decode(f.readAll());
}

// The boxes asked since the responder was set, by text.
QStringList boxTexts()
{
    QStringList out;
    for (const Dialogs::Request &r : Dialogs::asked())
        out << r.text;
    return out;
}

// Boxes answered with OK from now on, none asked yet (after connecting,
// whose own box is not what a test is about).
void freshBoxes()
{
    QCoreApplication::processEvents();
    Dialogs::setResponder([](const Dialogs::Request &) { return Dialogs::Answer{}; });
}

const QString modeChanged = QStringLiteral("Внимание! Режим SINGLE/MULTI изменен. \r\nДля корректной работы перезапустите программу.");
const QString terminalsChanged = QStringLiteral("Внимание! Список терминалов изменен. \r\nДля корректной работы перезапустите программу.");

} // namespace

class TestOptions : public QObject {
    Q_OBJECT
private slots:
    void freshDialogShowsDefaultsAndWritesCompleteFile();
    void badEntryReopensWithEntriesKept_data();
    void badEntryReopensWithEntriesKept();
    void connectUsesTypedEntries();
    void cancelPutsStoredValuesBack();
    void serverPasswordNotShown();
    void standbyBox_data();
    void standbyBox();
    void restartMessages();
    void terminalPathButton();
    void defaultGroupBox();
    void directoryFooterAndCheck();
    void mailTestSendsThroughServer();
    void mailButtonsShowOutcome_data();
    void mailButtonsShowOutcome();
    void clientsEditor();
    void groupsEditorFollowsTheGroup();
};

void TestOptions::freshDialogShowsDefaultsAndWritesCompleteFile()
{
    Window w;
    // No settings file at all: the defaults.
    QFile::remove(w.paths.settings);
    w.settings.resetToDefaults();
    TfmOpt *opt = w.main->opt();
    QString ini;
    QVERIFY(runOpt(*opt, {[&](TfmOpt &o) {
                    QCOMPARE(o.windowTitle(), QStringLiteral("Настройки"));
                    QCOMPARE(o.rgpPositionSize->checkedId(), 0);
                    QCOMPARE(o.rgpSingleMulti->checkedId(), 0);
                    QCOMPARE(o.rgpTerminal->checkedId(), 0);
                    QCOMPARE(o.rgpFilled->checkedId(), 1);
                    QVERIFY(!o.rgpFilled->button(0)->isEnabled());
                    QVERIFY(o.chExitQty->isChecked());
                    QVERIFY(o.findChild<QCheckBox *>(QStringLiteral("chSoundOnRefusal"))->isChecked());
                    QCOMPARE(o.edtMsg->text(), QStringLiteral("Test."));
                    QCOMPARE(o.edtFixVol->text(), QStringLiteral("30000"));
                    QCOMPARE(o.edtSlippage->text(), QStringLiteral("0,20"));
                    QStringList tabs;
                    for (int i = 0; i < o.pcOpt->count(); ++i)
                        tabs << o.pcOpt->tabText(i);
                    QCOMPARE(tabs, (QStringList{"Общие", "Терминалы", "Торговля", "Сообщения", "Инструменты", "Фильтры"}));
                    ok(o);
                }}));
    ini = fileText(w.paths.settings);
    for (const char *line : {"ExitQty=-1", "KillOrder=0", "rgpFilled=1", "Connect=0", "id_group=-1", "Set=20", "slippage=0,2",
                             "PositionSize=0", "intTable=1", "Port=25", "SoundOnRefusal=-1"})
        QVERIFY2(ini.contains(QLatin1String(line)), line);
    QVERIFY(ini.contains(QStringLiteral("[trading]"), Qt::CaseInsensitive));
    QVERIFY(boxTexts().isEmpty()); // no restart message without a change
    // The refusal sound switched off in the dialog.
    QVERIFY(runOpt(*opt, {[&](TfmOpt &o) {
                    o.findChild<QCheckBox *>(QStringLiteral("chSoundOnRefusal"))->setChecked(false);
                    ok(o);
                }}));
    QVERIFY(!w.settings.chSoundOnRefusal);
    QVERIFY(fileText(w.paths.settings).contains(QStringLiteral("SoundOnRefusal=0")));
}

void TestOptions::badEntryReopensWithEntriesKept_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("told");
    // The field named by its caption, with what it takes (numbers in the
    // Russian locale's form).
    const QString wrong = QStringLiteral("Введите верные данные! Поле «");
    const QString number = QStringLiteral("»: нужно число, например 0,5.");
    const QString whole = QStringLiteral("»: нужно целое число, например 5.");
    QTest::newRow("sum") << "edtFixVol" << "3O000" << wrong + "Фиксированная сумма (руб.)" + number;
    QTest::newRow("share") << "edtPart" << "" << wrong + "Доля счета (%)" + number;
    QTest::newRow("port") << "edtPort" << "25.5" << wrong + "Порт" + whole;
    QTest::newRow("strategy interval") << "edtIntTable" << "1,5" << wrong + "Интервал обновления данных Омеги (сек.)" + whole;
    QTest::newRow("link interval") << "edtQuikConnectTimeOut" << "сорок"
                                   << wrong + "Проверять связь Quik`а с сервером через (сек.)" + whole;
    QTest::newRow("terminal interval") << "edtIntQuik" << "1.5" << wrong + "Интервал обновления данных Квика (сек.)" + whole;
    QTest::newRow("quick volume") << "edtVol2" << "20 лотов" << wrong + "Объем 2" + number;
    QTest::newRow("quick share to set") << "edtSet" << "x" << wrong + "Доля для устанвки (%)" + number;
    QTest::newRow("quick slippage") << "edtSlippage" << "0.2" << wrong + "Проскальзывание (%)" + number; // a Russian locale's separator is the comma
    QTest::newRow("folder beyond Windows-1251")
        << "edtdirTT" << "/srv/quik/café"
        << wrong + "Путь к файлам транзакций»: символ «é» нельзя сохранить в файле настроек, его нет в кодировке Windows-1251.";
    QTest::newRow("password with ю")
        << "edtPassword" << "ключ"
        << wrong + "Пароль»: символ «ю» нельзя сохранить в файле настроек, пароль хранится со сдвигом кодов и обрезался бы на нем.";
    QTest::newRow("client code longer than 20")
        << "edtCode" << "ABCDEFGHIJKLMNOPQRSTU" << wrong + "Код/портфель клиента»: длина 21 символов, допускается не более 20.";
    QTest::newRow("tab in an account") << "edtAccountMicex" << "L01\t00"
                                       << wrong + "Номер счета на ММВБ»: управляющий символ U+0009 недопустим.";
}

void TestOptions::badEntryReopensWithEntriesKept()
{
    QFETCH(QString, control);
    QFETCH(QString, entry);
    QFETCH(QString, told);
    Window w;
    TfmOpt *opt = w.main->opt();
    const QString before = fileText(w.paths.settings);
    int shown = 0;
    const bool saved = runOpt(*opt,
                              {[&](TfmOpt &o) {
                                   o.rgpSingleMulti->button(1)->setChecked(true); // a change not to be lost
                                   o.findChild<QLineEdit *>(control)->setText(entry);
                                   ok(o);
                               },
                               [&](TfmOpt &o) {
                                   // Shown again: the entries as typed, the focus on the one to mend.
                                   QLineEdit *e = o.findChild<QLineEdit *>(control);
                                   QCOMPARE(e->text(), entry);
                                   QCOMPARE(o.rgpSingleMulti->checkedId(), 1);
                                   QCOMPARE(o.focusWidget(), e);
                                   cancel(o);
                               }},
                              &shown);
    QVERIFY(!saved);
    QCOMPARE(shown, 2);
    QCOMPARE(boxTexts(), QStringList{told});
    QCOMPARE(fileText(w.paths.settings), before); // nothing saved
    QCOMPARE(w.settings.rgpSingleMulti, 0);
}

void TestOptions::connectUsesTypedEntries()
{
    Window w;
    TfmOpt *opt = w.main->opt();
    const QString before = fileText(w.paths.settings);
    const int storedStart = w.settings.edtTrans_id;
    QVERIFY(storedStart != 500);
    QStringList questions;
    Dialogs::setResponder([&](const Dialogs::Request &r) {
        if (r.kind == Dialogs::Kind::Question)
            questions << r.text;
        return Window::answerOk(r);
    });
    QVERIFY(!runOpt(*opt, {[&](TfmOpt &o) {
                         o.edtTrans_id->setText(QStringLiteral("500"));
                         o.pcOpt->setCurrentIndex(1);
                         // A bad entry: told as by OK, the focus on it, no
                         // question and no connection; the dialog stays.
                         o.edtIntQuik->setText(QStringLiteral("1.5"));
                         o.btConnectToBase->click();
                         QCOMPARE(boxTexts().size(), 1);
                         QVERIFY(boxTexts().first().startsWith(QStringLiteral("Введите верные данные! Поле «Интервал обновления данных Квика")));
                         QVERIFY(questions.isEmpty());
                         QVERIFY(!w.data.conQuikData.isOpen());
                         QVERIFY(o.isVisible());
                         QCOMPARE(o.focusWidget(), o.edtIntQuik);
                         // Mended: the question and the connection take the entries as typed.
                         o.edtIntQuik->setText(QStringLiteral("1"));
                         o.btConnectToBase->click();
                         QCoreApplication::processEvents();
                         QCOMPARE(questions.size(), 1);
                         QVERIFY2(questions.first().contains(QStringLiteral("начнется заново с 500.")), qPrintable(questions.first()));
                         QVERIFY(w.data.conQuikData.isOpen());
                         QCOMPARE(w.robot().TransId(), 500);
                         QCOMPARE(w.settings.edtTrans_id, 500);
                         QCOMPARE(fileText(w.paths.settings), before); // nothing saved until OK
                         cancel(o);
                     }}));
    // Отмена: the stored settings come back; the file is as it was.
    QCOMPARE(w.settings.edtTrans_id, storedStart);
    QCOMPARE(fileText(w.paths.settings), before);
}

void TestOptions::cancelPutsStoredValuesBack()
{
    Window w;
    TfmOpt *opt = w.main->opt();
    // Periods changed in memory since the file was read: Cancel reads the
    // file again and applies its periods.
    w.settings.edtIntTable = 9;
    w.robot().ApplyTimerPeriods();
    QVERIFY(!runOpt(*opt, {[](TfmOpt &o) {
                         o.edtIntTable->setText(QStringLiteral("7"));
                         o.edtCode->setText(QStringLiteral("999"));
                         cancel(o);
                     }}));
    QCOMPARE(w.settings.edtIntTable, 1);
    QCOMPARE(w.robot().timUpdateTable().interval(), 1000);
    QCOMPARE(w.settings.edtCode, QStringLiteral("111"));
    QVERIFY(runOpt(*opt, {[](TfmOpt &o) {
                        QCOMPARE(o.edtIntTable->text(), QStringLiteral("1"));
                        QCOMPARE(o.edtCode->text(), QStringLiteral("111"));
                        cancel(o);
                    }}) == false);
}

void TestOptions::serverPasswordNotShown()
{
    // The dialog shows a server's address without its password and keeps
    // the password when the operator presses OK.
    Window w;
    const QString quik = QStringLiteral("postgresql://korvina:s3cret@db.example:5433/quikdata");
    const QString alerts = QStringLiteral("postgresql://korvina:s3cret@db.example:5433/alerts");
    w.settings.edtQuikData = quik;
    w.settings.edtAlerts = alerts;
    QVERIFY(w.settings.SaveSettings());
    TfmOpt *opt = w.main->opt();
    QVERIFY(runOpt(*opt, {[&](TfmOpt &o) {
                        QCOMPARE(o.edtQuikData->text(), QStringLiteral("postgresql://korvina@db.example:5433/quikdata"));
                        QCOMPARE(o.edtAlerts->text(), QStringLiteral("postgresql://korvina@db.example:5433/alerts"));
                        for (QLineEdit *e : o.findChildren<QLineEdit *>())
                            QVERIFY2(!e->text().contains(QStringLiteral("s3cret")), qPrintable(e->objectName()));
                        // Another database on the same server, same user.
                        o.edtAlerts->setText(QStringLiteral("postgresql://korvina@db.example:5433/alerts2"));
                        ok(o);
                    }}));
    QCOMPARE(w.settings.edtQuikData, quik);
    QCOMPARE(w.settings.edtAlerts, QStringLiteral("postgresql://korvina:s3cret@db.example:5433/alerts2"));
    QVERIFY(fileText(w.paths.settings).contains(QStringLiteral("korvina:s3cret@db.example:5433/quikdata")));
}

void TestOptions::standbyBox_data()
{
    QTest::addColumn<QString>("quikData");
    QTest::addColumn<bool>("server");
    QTest::newRow("file") << "/home/robot/Korvina/Data/dbQuikData.sqlite" << false;
    QTest::newRow("server") << "postgresql://korvina@db.example/quikdata" << true;
    QTest::newRow("server with password") << "postgresql://korvina:s3cret@db.example:5433/quikdata" << true;
}

void TestOptions::standbyBox()
{
    // The standby setting is shown and edited as its neighbours are; for a
    // QuikData file it cannot apply, so the box is greyed and says why.
    QFETCH(QString, quikData);
    QFETCH(bool, server);
    Window w;
    w.settings.edtQuikData = quikData;
    w.settings.chStandby = true;
    QVERIFY(w.settings.SaveSettings());
    TfmOpt *opt = w.main->opt();
    QVERIFY(runOpt(*opt, {[&](TfmOpt &o) {
                        auto *box = o.findChild<QCheckBox *>(QStringLiteral("chStandby"));
                        QVERIFY(box);
                        QVERIFY(box->isChecked()); // the stored value, also where it cannot apply
                        QCOMPARE(box->isEnabled(), server);
                        QCOMPARE(box->toolTip().contains(QStringLiteral("postgresql://")), !server);
                        QVERIFY(!box->toolTip().isEmpty());
                        // The box follows the address as it is typed.
                        const QString other = server ? QStringLiteral("/tmp/q.sqlite") : QStringLiteral("postgresql://korvina@db/quikdata");
                        o.edtQuikData->setText(other);
                        QCOMPARE(box->isEnabled(), !server);
                        o.edtQuikData->setText(quikData);
                        QCOMPARE(box->isEnabled(), server);
                        if (server)
                            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
                        ok(o);
                    }}));
    // Unticked on a server, kept on a file: in memory and in the file.
    QCOMPARE(w.settings.chStandby, !server);
    QVERIFY(fileText(w.paths.settings).contains(server ? QStringLiteral("Standby=0") : QStringLiteral("Standby=-1")));
    if (!server)
        return;
    QVERIFY(runOpt(*opt, {[](TfmOpt &o) {
                        auto *box = o.findChild<QCheckBox *>(QStringLiteral("chStandby"));
                        QVERIFY(!box->isChecked());
                        box->setChecked(true);
                        ok(o);
                    }}));
    QVERIFY(w.settings.chStandby);
    QVERIFY(fileText(w.paths.settings).contains(QStringLiteral("Standby=-1")));
}

void TestOptions::restartMessages()
{
    Window w;
    w.connectNow();
    freshBoxes();
    TfmOpt *opt = w.main->opt();
    // SINGLE to MULTI: told once; confirming again without a change: nothing.
    QVERIFY(runOpt(*opt, {[](TfmOpt &o) {
                        o.rgpSingleMulti->button(1)->setChecked(true);
                        ok(o);
                    }}));
    QCOMPARE(boxTexts(), QStringList{modeChanged});
    QCOMPARE(w.settings.rgpSingleMulti, 1);
    QVERIFY(runOpt(*opt, {ok}));
    QCOMPARE(boxTexts().size(), 1);

    // A terminal row posted while the dialog is open, then OK.
    DataSet &quik = w.data.tQuik;
    QVERIFY(runOpt(*opt, {[&](TfmOpt &o) {
                        quik.First();
                        quik.setFieldValue(QStringLiteral("quik"), QStringLiteral("Renamed"));
                        QVERIFY(quik.Post());
                        ok(o);
                    }}));
    QCOMPARE(boxTexts().last(), terminalsChanged);

    // Cancel: no message; the row posted stays, the row still in editing goes.
    const int boxes = boxTexts().size();
    QVERIFY(!runOpt(*opt, {[&](TfmOpt &o) {
                         quik.First();
                         quik.setFieldValue(QStringLiteral("quik"), QStringLiteral("Posted"));
                         QVERIFY(quik.Post());
                         quik.Last();
                         quik.setFieldValue(QStringLiteral("quik"), QStringLiteral("Typed"));
                         cancel(o);
                     }}));
    QCOMPARE(boxTexts().size(), boxes);
    const Database::Rows names = w.data.conQuikData.fetch(QStringLiteral("SELECT quik FROM tQuik ORDER BY id_quik"));
    QCOMPARE(names.rows.first().first().toString(), QStringLiteral("Posted"));
    for (const auto &row : names.rows)
        QVERIFY(row.first().toString() != QLatin1String("Typed"));

    // A mode switched before a failed check still tells at the OK after it.
    QVERIFY(runOpt(*opt, {[](TfmOpt &o) {
                            o.rgpSingleMulti->button(0)->setChecked(true);
                            o.edtFixVol->setText(QStringLiteral("много"));
                            ok(o);
                        },
                        [](TfmOpt &o) {
                            o.edtFixVol->setText(QStringLiteral("30000"));
                            ok(o);
                        }}));
    QCOMPARE(boxTexts().last(), modeChanged);
    QCOMPARE(w.settings.rgpSingleMulti, 0);
}

void TestOptions::terminalPathButton()
{
    Window w;
    w.connectNow();
    freshBoxes();
    QString askedTitle;
    QString answer = QStringLiteral("/opt/quik2/info.exe");
    Dialogs::setResponder([&](const Dialogs::Request &r) {
        if (r.kind == Dialogs::Kind::OpenFile) {
            askedTitle = r.title;
            return Dialogs::Answer{QMessageBox::Ok, answer};
        }
        return Dialogs::Answer{};
    });
    DataSet &quik = w.data.tQuik;
    quik.First();
    TfmOpt *opt = w.main->opt();
    opt->choosePath();
    QCOMPARE(askedTitle, QStringLiteral("Укажите путь к EXE-файлу терминала"));
    QVERIFY(!quik.editing());
    auto stored = [&] { return w.data.conQuikData.fetch(QStringLiteral("SELECT path FROM tQuik ORDER BY id_quik")).rows.first().first().toString(); };
    QCOMPARE(stored(), QStringLiteral("/opt/quik2"));
    answer.clear(); // the file dialog cancelled: nothing changes
    opt->choosePath();
    QCOMPARE(stored(), QStringLiteral("/opt/quik2"));
}

void TestOptions::defaultGroupBox()
{
    Window w;
    w.connectNow();
    freshBoxes();
    TfmOpt *opt = w.main->opt();
    QVERIFY(runOpt(*opt, {[](TfmOpt &o) {
                        QVERIFY(o.cboGroup->count() >= 2);
                        o.cboGroup->setCurrentIndex(1);
                        ok(o);
                    }}));
    const int second = w.data.conQuikData.fetch(QStringLiteral("SELECT id_group FROM tGroup")).rows.value(1).value(0).toInt();
    QCOMPARE(w.settings.cboGroup, second);
    QVERIFY(runOpt(*opt, {[](TfmOpt &o) {
                        o.cboGroup->setEditText(QStringLiteral("   "));
                        ok(o);
                    }}));
    QCOMPARE(w.settings.cboGroup, -1);
    QVERIFY(fileText(w.paths.settings).contains(QStringLiteral("id_group=-1")));
}

void TestOptions::directoryFooterAndCheck()
{
    Window w;
    w.connectNow();
    freshBoxes();
    TfmOpt *opt = w.main->opt();
    DataGrid *g = opt->grid(QStringLiteral("grdSecCode"));
    QVERIFY(g);
    QVERIFY(g->footerVisible());
    QCOMPARE(g->footerText(QStringLiteral("Traded")), w.data.SumList.traded);
    QVERIFY(!w.data.SumList.traded.isEmpty());
    QStringList titles;
    for (int c = 0; c < g->model()->columnCount(); ++c)
        titles << g->model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(titles.value(8), QStringLiteral("Код в Quik`е"));

    // A row without a code is refused with the message, and stays open.
    NavigatorBar *nav = opt->navigator(QStringLiteral("nbSecCode"));
    nav->click(NavigatorBar::Insert);
    w.data.tSecCode.setFieldValue(QStringLiteral("Ticker"), QStringLiteral("NEW"));
    nav->click(NavigatorBar::Post);
    QVERIFY(w.data.tSecCode.editing());
    QCOMPARE(boxTexts().last(), QStringLiteral("Введите данные в поле \"Код в Quik`е\""));
    // A traded row posted: the footer follows.
    const QString before = g->footerText(QStringLiteral("Traded"));
    w.data.tSecCode.setFieldValue(QStringLiteral("SecCode"), QStringLiteral("NEWC"));
    w.data.tSecCode.setFieldValue(QStringLiteral("Traded"), true);
    nav->click(NavigatorBar::Post);
    QVERIFY(!w.data.tSecCode.editing());
    QCOMPARE(g->footerText(QStringLiteral("Traded")), QString::number(before.toInt() + 1));
}

void TestOptions::mailTestSendsThroughServer()
{
    SmtpTestServer server;
    if (!server.port())
        QSKIP(qPrintable(server.error()));
    Window w;
    TfmOpt *opt = w.main->opt();
    QVERIFY(!runOpt(*opt, {[&](TfmOpt &o) {
                         o.edtSMTP->setText(QStringLiteral("127.0.0.1"));
                         o.edtPort->setText(QString::number(server.port()));
                         o.edtEmail1->setText(QStringLiteral("a@example.com"));
                         o.edtEmail2->setText(QStringLiteral("b@example.com"));
                         o.btTest->click();
                         QVERIFY(w.robot().mail().waitIdle(std::chrono::seconds(10)));
                         cancel(o);
                     }}));
    QVERIFY(server.waitFor([](const QList<QJsonObject> &) { return true; }));
    QTRY_COMPARE(server.messages().size(), 1);
    QCOMPARE(QString::fromLatin1(messageBody(server.messages().first())).trimmed(), QStringLiteral("Test."));
    QVERIFY(w.log.lines().join('\n').contains(QStringLiteral("\"Test.\" is sending to <a@example.com>, <b@example.com>")));
    const QString sent = QStringLiteral("Сообщение отправлено через почтовый сервер 127.0.0.1:") + QString::number(server.port()) + QLatin1Char('.');
    QVERIFY(w.log.lines().join('\n').contains(sent));
}

void TestOptions::mailButtonsShowOutcome_data()
{
    QTest::addColumn<QString>("server");   // "none" (nothing listening), "plain", "auth" (robot:secret), "refusing" (the second recipient)
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("auten");
    QTest::addColumn<bool>("allowPlain");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<QString>("shown"); // %S: the server; the line under the buttons starts with it
    QTest::addColumn<bool>("failed");

    const QStringList connect{QStringLiteral("btSmtpConnect")};
    const QStringList test{QStringLiteral("btTest")};
    QTest::newRow("Коннект: nothing listening") << "none" << "" << false << false << connect
                                                << "Почтовый сервер %S не отвечает (соединение не установлено)." << true;
    QTest::newRow("Коннект: login refused") << "auth" << "wrong" << true << true << connect
                                            << "Почтовый сервер %S отклонил вход (AUTH) пользователя «User»: 535" << true;
    QTest::newRow("Коннект: no encryption for the login")
        << "auth" << "secret" << true << false << connect << "Почтовый сервер %S не предлагает шифрование (STARTTLS)" << true;
    QTest::newRow("Коннект, then Дисконнект")
        << "plain" << "" << false << false << QStringList{"btSmtpConnect", "btSmtpDisconnect"} << "Соединение с почтовым сервером %S закрыто."
        << false;
    QTest::newRow("Дисконнект with nothing open")
        << "plain" << "" << false << false << QStringList{"btSmtpDisconnect"} << "Соединение с почтовым сервером не было открыто." << false;
    QTest::newRow("Тест: recipient refused")
        << "refusing" << "" << false << false << test
        << "Сообщение не отправлено. Почтовый сервер %S отклонил получателя <b@example.com>: 550 5.1.1 Recipient address rejected." << true;
    QTest::newRow("Тест: sent") << "plain" << "" << false << false << test << "Сообщение отправлено через почтовый сервер %S." << false;
}

void TestOptions::mailButtonsShowOutcome()
{
    QFETCH(QString, server);
    QFETCH(QString, password);
    QFETCH(bool, auten);
    QFETCH(bool, allowPlain);
    QFETCH(QStringList, buttons);
    QFETCH(QString, shown);
    QFETCH(bool, failed);

    std::unique_ptr<SmtpTestServer> smtp;
    quint16 port = 0;
    if (server == QStringLiteral("none")) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    } else {
        SmtpTestServer::Options options;
        if (server == QStringLiteral("auth"))
            options.auth = QStringLiteral("User:secret");
        if (server == QStringLiteral("refusing"))
            options.refuseRcpt = QStringLiteral("b@example.com");
        smtp = std::make_unique<SmtpTestServer>(options);
        if (!smtp->port())
            QSKIP(qPrintable(smtp->error()));
        port = smtp->port();
    }
    shown.replace(QStringLiteral("%S"), QStringLiteral("127.0.0.1:") + QString::number(port));
    Window w;
    TfmOpt *opt = w.main->opt();
    QString label;
    QString colour;
    QVERIFY(!runOpt(*opt, {[&](TfmOpt &o) {
                         o.pcOpt->setCurrentIndex(3);
                         o.edtSMTP->setText(QStringLiteral("127.0.0.1"));
                         o.edtPort->setText(QString::number(port));
                         o.edtPassword->setText(password);
                         o.chAuten->setChecked(auten);
                         o.findChild<QCheckBox *>(QStringLiteral("chAllowPlainAuth"))->setChecked(allowPlain);
                         o.edtEmail1->setText(QStringLiteral("a@example.com"));
                         o.edtEmail2->setText(QStringLiteral("b@example.com"));
                         for (const QString &b : buttons)
                             o.findChild<QPushButton *>(b)->click();
                         auto *result = o.findChild<QLabel *>(QStringLiteral("lblMailResult"));
                         QVERIFY(result && result->isVisible());
                         label = result->text();
                         colour = result->styleSheet();
                         QVERIFY(o.btTest->isEnabled() && o.btSmtpConnect->isEnabled());
                         cancel(o);
                     }}));
    QVERIFY2(label.startsWith(shown), qPrintable(label));
    QCOMPARE(colour.contains(QStringLiteral("#b71c1c")), failed);
    // The log tells the same, in the same words (a message's line names it).
    const QString logged = w.log.lines().join('\n');
    const QString reason = failed && buttons == QStringList{QStringLiteral("btTest")} ? label.mid(label.indexOf(QStringLiteral("Почтовый"))) : label;
    QVERIFY2(buttons == QStringList{QStringLiteral("btSmtpDisconnect")} || logged.contains(reason), qPrintable(logged));
    QVERIFY(!logged.contains(QStringLiteral("Cann`t")));
    QVERIFY(!logged.contains(QStringLiteral("Success")));
    // Cancelled: nothing of the mail entries stays.
    QCOMPARE(w.settings.edtPort, 25);
}

void TestOptions::clientsEditor()
{
    Window w;
    w.connectNow();
    freshBoxes();
    TfmClients *editor = w.main->clients();
    DataGrid *g = editor->grdClients;
    QCOMPARE(editor->windowTitle(), QStringLiteral("Клиенты"));
    QStringList titles;
    for (int c = 0; c < g->model()->columnCount(); ++c)
        titles << g->model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(titles, (QStringList{"Код клиента", "Активен", "Владелец счета", "Терминал", "Лонги", "Шорты", "ММВБ", "ФОРТС", "Плечо",
                                  "Единый счет", "Счет на ММВБ", "Счет на ФОРТС", "Комментарии"}));
    const int terminalColumn = 3;
    DataSet &clients = w.data.tClients;
    DataSet &quik = w.data.tQuik;
    QVERIFY(quik.RecordCount() >= 1);

    // The terminal is picked by its name; the row stores its number only.
    QTimer::singleShot(0, editor, [&] {
        g->view()->setCurrentIndex(g->model()->index(0, terminalColumn));
        g->view()->edit(g->model()->index(0, terminalColumn));
        auto *box = g->view()->findChild<QComboBox *>(QStringLiteral("lookupEditor"));
        QVERIFY(box);
        box->setCurrentIndex(box->count() - 1);
        g->view()->setCurrentIndex(g->model()->index(0, 0)); // commits the editor
        editor->findChild<QPushButton *>(QStringLiteral("btOK"))->click();
    });
    editor->exec();
    quik.Last();
    const QVariant lastTerminal = quik.FieldByName(QStringLiteral("id_quik"));
    const QVariant stored = w.data.conQuikData.fetch(QStringLiteral("SELECT id_quik FROM tClients ORDER BY id")).rows.first().first();
    QCOMPARE(stored.toInt(), lastTerminal.toInt());
    // Renaming the terminal renames it for its clients.
    quik.setFieldValue(QStringLiteral("quik"), QStringLiteral("Терминал-Н"));
    QVERIFY(quik.Post());
    QCOMPARE(g->model()->text(0, terminalColumn), QStringLiteral("Терминал-Н"));

    // Отмена drops only the row's unposted change.
    clients.First();
    const QString code = clients.FieldByName(QStringLiteral("Code")).toString();
    QTimer::singleShot(0, editor, [&] {
        clients.setFieldValue(QStringLiteral("Code"), QStringLiteral("ZZZ"));
        editor->findChild<QPushButton *>(QStringLiteral("btCancel"))->click();
    });
    editor->exec();
    QVERIFY(!clients.editing());
    QCOMPARE(w.data.conQuikData.fetch(QStringLiteral("SELECT Code FROM tClients ORDER BY id")).rows.first().first().toString(), code);
}

void TestOptions::groupsEditorFollowsTheGroup()
{
    Window w;
    w.connectNow();
    freshBoxes();
    TfmGroup *editor = w.main->groups();
    w.main->findChild<QAction *>(QStringLiteral("actGroup"))->trigger();
    QVERIFY(editor->isVisible());
    QVERIFY(!editor->isModal());
    QCOMPARE(editor->windowTitle(), QStringLiteral("Группы клиентов"));
    QCOMPARE(editor->size(), QSize(670, 398));
    DataSet &groups = w.data.tGroup;
    DataSet &members = w.data.tGroupClients;
    QVERIFY(groups.RecordCount() >= 2);

    auto storedMembers = [&](const QVariant &group) {
        return w.data.conQuikData
            .fetch(QStringLiteral("SELECT COUNT(*) FROM tGroupClients WHERE id_group = :g"), {{QStringLiteral("g"), group}})
            .rows.first()
            .first()
            .toInt();
    };
    for (int r = 0; r < 2; ++r) {
        editor->grdGroup->view()->setCurrentIndex(editor->grdGroup->model()->index(r, 1));
        const QVariant id = groups.FieldByName(QStringLiteral("id_group"));
        QCOMPARE(members.RecordCount(), storedMembers(id));
        for (int m = 0; m < members.RecordCount(); ++m)
            QCOMPARE(members.value(m, QStringLiteral("id_group")), id);
    }
    // A new member takes the chosen group; its client is picked by code.
    const QVariant id = groups.FieldByName(QStringLiteral("id_group"));
    const int before = storedMembers(id);
    editor->nbGroupClients->click(NavigatorBar::Insert);
    w.data.tClients.First();
    members.setFieldValue(QStringLiteral("id_client"), w.data.tClients.FieldByName(QStringLiteral("id")));
    editor->nbGroupClients->click(NavigatorBar::Post);
    QCOMPARE(storedMembers(id), before + 1);
    QCOMPARE(editor->grdGroupClients->model()->text(members.RecordCount() - 1, 0),
             w.data.tClients.FieldByName(QStringLiteral("Code")).toString());
    QVERIFY(editor->findChild<QSplitter *>()->opaqueResize());
}

QTEST_MAIN(TestOptions)
#include "tst_gui_options.moc"
