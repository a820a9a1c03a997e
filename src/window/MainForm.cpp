#include "window/MainForm.h"

#include "common/DateTime.h"
#include "desk/MessageSink.h"
#include "device/BaseDoorlock.h"
#include "device/Keyvane.h"
#include "log/LogFile.h"
#include "qt/QtTranslations.h"
#include "runtime/KeyvaneRuntime.h"
#include "settings/AdminPassword.h"
#include "settings/SysOption.h"
#include "window/AboutForm.h"
#include "window/ChangePasswordForm.h"
#include "window/CheckPasswordForm.h"
#include "window/DoorlockTestForm.h"
#include "window/FormKit.h"
#include "window/Pictures.h"
#include "window/TerminationSignals.h"
#include "xml/DoorlockServer.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStatusBar>
#include <QThread>
#include <QToolBar>
#include <QToolButton>

#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

namespace keyvane {
namespace {

const QString DoorlockTitle = QStringLiteral("Tavrin门锁接口");

// The memo keeps its last lines only: a window left running for months
// must not grow without end.
constexpr int MemoLineLimit = 5000;

// A part of the status bar that is down is red, so that it is seen from
// across the desk; the rest have the ordinary colour.
void MarkDown(QLabel& label, bool down) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText,
                     down ? QColor(192, 0, 0)
                          : QGuiApplication::palette().color(QPalette::WindowText));
    label.setPalette(palette);
}

// "自2024-03-05 14:07起": to the minute, which is what a desk needs to know.
QString SinceText(TDateTime since) {
    return QStringLiteral("自%1起").arg(
        QString::fromStdString(FormatDateTime("yyyy-mm-dd hh:nn", since)));
}

// The link's part of the status bar: its state, and while it is down since
// when and how many connection attempts failed.
QString LinkText(const LinkStanding& link) {
    QString text = QStringLiteral("FIAS链路：") + QString::fromStdString(link.State);
    if (link.Up)
        return text;
    QString more = SinceText(link.Since);
    if (link.FailedTries > 0)
        more += QStringLiteral("，已失败%1次").arg(link.FailedTries);
    return text + QStringLiteral("（") + more + QStringLiteral("）");
}

const std::string FactoryPasswordLogLine =
    "管理员密码仍是出厂密码：知道它的人都能关闭本程序、修改门锁参数和手工写卡，"
    "请在“工具 → 更改管理员密码”中更改";

// The server's start and stop lines, in the memo. They come from the GUI
// thread; the FIAS link's come from its own thread and are queued to it.
class MemoSink final : public MessageSink {
  public:
    // `linkState`: the status bar's label for the FIAS link's state, or null.
    MemoSink(QPlainTextEdit* memo, QLabel* linkState) : memo_(memo), linkState_(linkState) {}

    void LinkState(const LinkStanding& standing) override {
        if (!linkState_)
            return;
        QPointer<QLabel> label = linkState_;
        const QString text = LinkText(standing);
        const bool down = !standing.Up;
        QMetaObject::invokeMethod(
            linkState_,
            [label, text, down] {
                if (label) {
                    label->setText(text);
                    MarkDown(*label, down);
                }
            },
            Qt::QueuedConnection);
    }

    void AddLine(const std::string& line) override {
        const QString text = QString::fromStdString(line);
        if (QThread::currentThread() == memo_->thread()) {
            memo_->appendPlainText(text);
            return;
        }
        QPointer<QPlainTextEdit> memo = memo_;
        QMetaObject::invokeMethod(
            memo_,
            [memo, text] {
                if (memo)
                    memo->appendPlainText(text);
            },
            Qt::QueuedConnection);
    }

  private:
    QPlainTextEdit* memo_;
    QLabel* linkState_;
};

struct StartFailure {
    QString MemoLine;
    QString BoxText;
};

// What the operator is told of a server that did not start, in the window's
// language: that it does not run, why, and what to do about a port in use.
StartFailure DescribeStartFailure(const std::exception& error, const TSysOption& sysOption) {
    const QString notRunning = QStringLiteral("门锁接口监听服务器没有启动：");
    if (dynamic_cast<const PortInUseError*>(&error)) {
        const QString reason =
            QStringLiteral("端口 %1 已被其他程序占用。").arg(sysOption.DoorlockPortNo.load());
        return {notRunning + reason,
                notRunning + reason +
                    QStringLiteral("\n请先退出占用该端口的程序（例如另一个正在运行的门锁接口），"
                                   "再重新启动本程序。")};
    }
    const QString reason = QString::fromUtf8(error.what());
    return {notRunning + reason, notRunning + reason};
}

QAction* NewAction(QObject* list, const char* name, const QString& caption, const QIcon& icon) {
    auto* action = new QAction(icon, caption, list);
    action->setObjectName(QString::fromLatin1(name));
    action->setShortcuts({}); // none has a shortcut key
    action->setIconVisibleInMenu(true);
    return action;
}

// A menu item of its own name that runs its action, as the window's
// resource has one item object per menu entry.
void AddMenuItem(QMenu* menu, const char* name, QAction* action) {
    auto* item = new QAction(action->icon(), action->text(), menu);
    item->setObjectName(QString::fromLatin1(name));
    item->setIconVisibleInMenu(true);
    QObject::connect(item, &QAction::triggered, action, &QAction::trigger);
    menu->addAction(item);
}

void AddToolButton(QToolBar* bar, const char* name, QAction* action) {
    bar->addAction(action);
    bar->widgetForAction(action)->setObjectName(QString::fromLatin1(name));
}

} // namespace

TMainForm::TMainForm(KeyvaneRuntime& runtime, int interfaceKind, QWidget* parent)
    : QMainWindow(parent), runtime_(runtime), InterfaceKind(interfaceKind) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowIcon(ProgramIcon());
    resize(873, 500);

    for (int i = 0; i < ToolImageCount; ++i)
        ImageList << QIcon(ToolImage(i));

    ActionList = new QObject(this);
    ActionList->setObjectName(QStringLiteral("ActionList"));
    ExitAction = NewAction(ActionList, "ExitAction", QStringLiteral("退出(&X)"), ImageList[3]);
    OptionAction =
        NewAction(ActionList, "OptionAction", QStringLiteral("选项(&O)..."), ImageList[0]);
    TestAction = NewAction(ActionList, "TestAction", QStringLiteral("测试(&T)"), QIcon());
    ChangePasswordAction = NewAction(ActionList, "ChangePasswordAction",
                                     QStringLiteral("更改管理员密码(&C)"), ImageList[1]);
    AboutAction = NewAction(ActionList, "AboutAction", QStringLiteral("关于(&A)..."), ImageList[2]);
    connect(ExitAction, &QAction::triggered, this, &TMainForm::ExitActionExecute);
    connect(OptionAction, &QAction::triggered, this, &TMainForm::OptionActionExecute);
    connect(TestAction, &QAction::triggered, this, &TMainForm::TestActionExecute);
    connect(ChangePasswordAction, &QAction::triggered, this,
            &TMainForm::ChangePasswordActionExecute);
    connect(AboutAction, &QAction::triggered, this, &TMainForm::AboutActionExecute);

    QMenuBar* mainMenu = menuBar();
    mainMenu->setObjectName(QStringLiteral("MainMenu"));
    FileMenu = mainMenu->addMenu(QStringLiteral("文件(&F)"));
    FileMenu->setObjectName(QStringLiteral("FileMenu"));
    AddMenuItem(FileMenu, "ExitMenuItem", ExitAction);
    ToolMenu = mainMenu->addMenu(QStringLiteral("工具(&T)"));
    ToolMenu->setObjectName(QStringLiteral("ToolMenu"));
    AddMenuItem(ToolMenu, "OptionMenuItem", OptionAction);
    AddMenuItem(ToolMenu, "T1", TestAction);
    ToolMenu->addSeparator();
    AddMenuItem(ToolMenu, "ChangePasswordMenuItem", ChangePasswordAction);
    HelpMenu = mainMenu->addMenu(QStringLiteral("帮助(&H)"));
    HelpMenu->setObjectName(QStringLiteral("HelpMenu"));
    AddMenuItem(HelpMenu, "AboutMenuItem", AboutAction);

    ToolBar = addToolBar(QStringLiteral("ToolBar"));
    ToolBar->setObjectName(QStringLiteral("ToolBar"));
    ToolBar->setMovable(false);
    ToolBar->setFloatable(false);
    ToolBar->setIconSize(QSize(16, 16));
    ToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar->toggleViewAction()->setEnabled(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    AddToolButton(ToolBar, "OptionButton", OptionAction);
    AddToolButton(ToolBar, "ChangePasswordButton", ChangePasswordAction);
    ToolBar->addSeparator();
    AddToolButton(ToolBar, "HelpButton", AboutAction);
    ToolBar->addSeparator();
    AddToolButton(ToolBar, "ExitButton", ExitAction);

    InfoMemo = new QPlainTextEdit(this);
    InfoMemo->setObjectName(QStringLiteral("InfoMemo"));
    // The server's lines are a record for the operator, not a note to edit.
    InfoMemo->setReadOnly(true);
    InfoMemo->setMaximumBlockCount(MemoLineLimit);
    setCentralWidget(InfoMemo);
    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    setStatusBar(StatusBar);
    EncoderStateLabel = AddStatusLabel("EncoderStateLabel");
    ServerPortLabel = AddStatusLabel("ServerPortLabel");
    FactoryPasswordLabel = AddStatusLabel("FactoryPasswordLabel");
    MarkDown(*FactoryPasswordLabel, true);
    FactoryPasswordLabel->hide();
    passwordTries_ = std::make_unique<AdminPasswordTries>();
    if (runtime_.HasFiasLink()) {
        FiasStateLabel = new QLabel(QStringLiteral("FIAS链路：未连接"), StatusBar);
        FiasStateLabel->setObjectName(QStringLiteral("FiasStateLabel"));
        StatusBar->addPermanentWidget(FiasStateLabel);
    }
    memoSink_ = std::make_unique<MemoSink>(InfoMemo, FiasStateLabel);

    // The device reports from whichever thread used the encoder; the
    // window takes the report over to its own.
    encoderState_ = runtime_.Device().Status().State();
    ShowEncoderState();
    runtime_.Device().Status().SetListener([this](const EncoderStatus::Report& report) {
        const EncoderState state = report.State;
        const QString operation = QString::fromStdString(report.Operation);
        QMetaObject::invokeMethod(
            this, [this, state, operation] { EncoderReported(state, operation); },
            Qt::QueuedConnection);
    });

    CenterOnScreen(*this);
    FormCreate();
}

TMainForm::~TMainForm() {
    // No report may reach a window that is going.
    runtime_.Device().Status().SetListener({});
    FormDestroy();
}

void TMainForm::FormCreate() {
    // Dates and times are read and written in the program's own fixed
    // forms; nothing in the window may follow the regional settings.
    QLocale::setDefault(QLocale::c());
    if (InterfaceKind == DoorlockInterfaceKind) {
        SetApplicationTitle(DoorlockTitle);
        setWindowTitle(DoorlockTitle);
    }
    if (QCoreApplication* app = QCoreApplication::instance())
        InstallQtTranslations(*app);
    StartServer();
    // Start-up's open found no encoder: the desk hears it now, not at the
    // first guest's card.
    if (encoderState_ == EncoderState::NotConnected)
        AddStampedLine(QStringLiteral("发卡器没有应答：请检查发卡器的USB线是否插好、电源是否打开；"
                                      "接好后不必重启程序，下次读卡、写卡时会自动连接。"));
    if (ShowFactoryPassword())
        runtime_.LogFile().WriteLog(FactoryPasswordLogLine);
}

void TMainForm::FormDestroy() {
    try {
        StopServer();
    } catch (const std::exception& e) {
        // The window is going: the operator may be gone too.
        std::fprintf(stderr, "keyvane: %s\n", e.what());
        if (!terminating_)
            ShowApplicationError(QString::fromStdString(e.what()));
    }
}

void TMainForm::StartServer() {
    std::vector<QString> failures;
    // Each way starts whether or not the others could; the link's lines
    // come to the memo for as long as it runs.
    for (const auto& failed : runtime_.StartWays(*memoSink_)) {
        try {
            std::rethrow_exception(failed.Error);
        } catch (const std::exception& e) {
            // The XML port's refusal is told in the window's own words.
            if (failed.Way == "xml") {
                const StartFailure failure = DescribeStartFailure(e, runtime_.SysOption());
                memoSink_->AddLine(failure.MemoLine.toStdString());
                failures.push_back(failure.BoxText);
            } else {
                memoSink_->AddLine(e.what());
                failures.push_back(QString::fromStdString(e.what()));
            }
        }
    }
    ShowServerPort();
    for (const QString& failure : failures)
        ShowApplicationError(failure);
}

void TMainForm::StopServer() {
    runtime_.StopServer(*memoSink_);
}

AdminPasswordContext TMainForm::Admin() {
    return {runtime_.SysOption(), runtime_.LogFile(), *passwordTries_};
}

bool TMainForm::FormCloseQuery() {
    const bool answer = CheckAdminPassword(Admin(), this);
    // A signal that arrived while the prompt was open decides for it.
    return answer || terminating_;
}

void TMainForm::closeEvent(QCloseEvent* event) {
    if (!terminating_ && !FormCloseQuery()) {
        event->ignore();
        TakeFocusBack();
        return;
    }
    event->accept();
    emit Closed();
}

void TMainForm::CloseWithoutPassword() {
    terminating_ = true;
    CancelOpenDialogs();
    close();
}

void TMainForm::ExitActionExecute() {
    close();
}

void TMainForm::OptionActionExecute() {
    if (CheckAdminPassword(Admin(), this) && InterfaceKind == DoorlockInterfaceKind && Doorlock)
        Doorlock->ShowOptionDialog();
    TakeFocusBack();
}

void TMainForm::ChangePasswordActionExecute() {
    if (CheckAdminPassword(Admin(), this) && ChangeAdminPassword(Admin(), this))
        ShowFactoryPassword();
    TakeFocusBack();
}

void TMainForm::TestActionExecute() {
    // The dialog cuts keys that open rooms: the administrator's alone.
    if (!CheckAdminPassword(Admin(), this) || InterfaceKind != DoorlockInterfaceKind || !Doorlock) {
        TakeFocusBack();
        return;
    }
    {
        TDoorlockTestForm form(runtime_.Context());
        form.exec();
    }
    TakeFocusBack();
}

void TMainForm::AboutActionExecute() {
    {
        TAboutForm form;
        form.exec();
    }
    TakeFocusBack();
}

void TMainForm::TakeFocusBack() {
    // A modal dialog that goes does not always hand the keyboard back (one
    // after another, or one without an owner): the operator would type
    // into nothing.
    if (!isVisible())
        return;
    activateWindow();
    if (!focusWidget())
        InfoMemo->setFocus();
}

QLabel* TMainForm::AddStatusLabel(const char* name) {
    auto* label = new QLabel(StatusBar);
    label->setObjectName(QString::fromLatin1(name));
    label->setContentsMargins(4, 0, 12, 0);
    StatusBar->addWidget(label);
    return label;
}

void TMainForm::ShowEncoderState() {
    // The newest report, which may be ahead of the one that asked.
    const EncoderStatus::Report last = runtime_.Device().Status().Last();
    QString text;
    switch (last.State) {
    case EncoderState::Connected:
        text = QStringLiteral("发卡器：已连接");
        break;
    case EncoderState::NotConnected:
        text = QStringLiteral("发卡器：未连接（%1，连续%2次没有应答）")
                   .arg(SinceText(last.Since))
                   .arg(last.Failures);
        break;
    case EncoderState::Closed:
        text = QStringLiteral("发卡器：串口已关闭，下次读卡、写卡时重新连接");
        break;
    case EncoderState::Unknown:
        text = QStringLiteral("发卡器：状态未知");
        break;
    }
    // The simulator serves tests and training; it must never pass for the
    // desk's encoder.
    if (!runtime_.Device().SimulatorName().empty())
        text += QStringLiteral("（模拟发卡器）");
    EncoderStateLabel->setText(text);
    MarkDown(*EncoderStateLabel, last.State == EncoderState::NotConnected);
}

bool TMainForm::ShowFactoryPassword() {
    bool factory = false;
    try {
        factory = IsFactoryAdminPassword(runtime_.SysOption().Password);
    } catch (const std::exception& e) {
        // A hash that cannot be checked is no proof of a changed password.
        runtime_.LogFile().WriteLog(e.what());
    }
    FactoryPasswordLabel->setText(QStringLiteral("管理员密码仍是出厂密码，请更改"));
    FactoryPasswordLabel->setToolTip(QString::fromStdString(FactoryPasswordLogLine));
    FactoryPasswordLabel->setVisible(factory);
    return factory;
}

void TMainForm::ShowServerPort() {
    const DoorlockServer& server = runtime_.Server();
    if (server.Active())
        ServerPortLabel->setText(QStringLiteral("监听端口：%1").arg(server.Port()));
    else
        ServerPortLabel->setText(QStringLiteral("监听端口：%1（服务器没有启动）")
                                     .arg(runtime_.SysOption().DoorlockPortNo.load()));
}

void TMainForm::EncoderReported(EncoderState state, const QString& operation) {
    const EncoderState before = std::exchange(encoderState_, state);
    ShowEncoderState();
    // The PMS gets its failure reply; the desk must learn why from here,
    // not from the log.
    if (state == EncoderState::NotConnected)
        AddStampedLine(operation + QStringLiteral("失败：发卡器没有应答，请检查发卡器是否连接。"));
    else if (before == EncoderState::NotConnected && state == EncoderState::Connected)
        AddStampedLine(QStringLiteral("发卡器已恢复应答。"));
}

void TMainForm::AddStampedLine(const QString& text) {
    const std::string stamp = FormatDateTime("yyyy-mm-dd hh:nn:ss ", runtime_.Clock().Now());
    InfoMemo->appendPlainText(QString::fromStdString(stamp) + text);
}

void RunDoorlockInterface(KeyvaneRuntime& runtime, TerminationSignals* termination) {
    TMainForm form(runtime, DoorlockInterfaceKind);
    QEventLoop loop;
    QObject::connect(&form, &TMainForm::Closed, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    if (termination) {
        QObject::connect(termination, &TerminationSignals::Received, &form,
                         &TMainForm::CloseWithoutPassword);
        if (termination->Arrived()) {
            form.CloseWithoutPassword();
            return;
        }
    }
    form.show();
    loop.exec();
}

} // namespace keyvane
