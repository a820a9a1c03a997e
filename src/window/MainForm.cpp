#include "window/MainForm.h"

#include "common/DateTime.h"
#include "desk/MessageSink.h"
#include "device/BaseDoorlock.h"
#include "device/Keyvane.h"
#include "qt/QtTranslations.h"
#include "runtime/KeyvaneRuntime.h"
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
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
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

// The server's start and stop lines, in the memo. They come from the GUI
// thread; the FIAS link's come from its own thread and are queued to it.
class MemoSink final : public MessageSink {
  public:
    // `linkState`: the status bar's label for the FIAS link's state, or null.
    MemoSink(QPlainTextEdit* memo, QLabel* linkState) : memo_(memo), linkState_(linkState) {}

    void LinkState(const std::string& state) override {
        if (!linkState_)
            return;
        QPointer<QLabel> label = linkState_;
        const QString text = QStringLiteral("FIAS链路：") + QString::fromStdString(state);
        QMetaObject::invokeMethod(
            linkState_,
            [label, text] {
                if (label)
                    label->setText(text);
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

bool TMainForm::FormCloseQuery() {
    const bool answer = CheckAdminPassword(runtime_.SysOption(), this);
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
    if (CheckAdminPassword(runtime_.SysOption(), this) && InterfaceKind == DoorlockInterfaceKind &&
        Doorlock)
        Doorlock->ShowOptionDialog();
    TakeFocusBack();
}

void TMainForm::ChangePasswordActionExecute() {
    if (CheckAdminPassword(runtime_.SysOption(), this))
        ChangeAdminPassword(runtime_.SysOption(), this);
    TakeFocusBack();
}

void TMainForm::TestActionExecute() {
    if (InterfaceKind != DoorlockInterfaceKind || !Doorlock)
        return;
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
    QString text;
    switch (encoderState_) {
    case EncoderState::Connected:
        text = QStringLiteral("发卡器：已连接");
        break;
    case EncoderState::NotConnected:
        text = QStringLiteral("发卡器：未连接");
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
