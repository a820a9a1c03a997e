#include "window/TerminationSignals.h"

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace keyvane {
namespace {

// The write end for the handler; one set of handlers per process.
std::atomic<int> signalPipe{-1};
std::atomic<int> signalCount{0};
constexpr int StopSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction oldActions[std::size(StopSignals)]{};

extern "C" void OnTerminationSignal(int) {
    // The first asks for an orderly close; a second ends the program at
    // once, whatever holds up the first.
    if (signalCount.fetch_add(1) > 0)
        _exit(1);
    const int saved = errno;
    const int fd = signalPipe.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("cannot create the signal pipe");
    signalPipe = pipe_[1];
    signalCount = 0;
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(StopSignals); ++i)
        sigaction(StopSignals[i], &action, &oldActions[i]);
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::Drain);
}

TerminationSignals::~TerminationSignals() {
    for (std::size_t i = 0; i < std::size(StopSignals); ++i)
        sigaction(StopSignals[i], &oldActions[i], nullptr);
    signalPipe = -1;
    notifier_.reset();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void TerminationSignals::Drain() {
    char bytes[16];
    while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
    }
    arrived_ = true;
    CancelOpenDialogs();
    emit Received();
}

void CancelOpenDialogs() {
    // A cancelled dialog's exec() returns once control is back in its own
    // loop; rejecting them all now lets the nested loops unwind in turn.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible())
            dialog->reject();
}

} // namespace keyvane
