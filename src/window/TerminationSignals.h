#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace keyvane {

// SIGTERM, SIGINT and SIGHUP (the session ends, the machine shuts down,
// Ctrl+C in a terminal, the terminal closes) brought onto the GUI thread
// through a self-pipe. On arrival every open dialog is cancelled, so that no
// modal loop holds up the shutdown, and Received is emitted. A second signal
// ends the program at once. The handlers go with the object.
class TerminationSignals : public QObject {
    Q_OBJECT
  public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    bool Arrived() const { return arrived_; }
    // Readable from the first signal until the GUI thread has taken it:
    // for whoever watches for a stop while that thread is held up.
    int Descriptor() const { return pipe_[0]; }

  signals:
    void Received();

  private:
    void Drain();

    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    bool arrived_ = false;
};

// Cancels every dialog that is open, innermost first.
void CancelOpenDialogs();

} // namespace keyvane
