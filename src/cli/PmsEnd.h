#pragma once

#include "common/FdWait.h"
#include "fias/FiasCodePage.h"
#include "fias/FiasFramer.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

class Clock;

// The link failed the PMS: no connection, no handshake, no answer, a
// record that cannot go out or did not come in whole.
class PmsEndError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The PMS's end of a FIAS link, as keyvane-client fias, the tests and the
// benchmark play it: records framed with STX and ETX both ways in the
// link's code page, and the handshake a PMS does. It listens for a lock
// side whose PmsAddress names it, or connects to a lock side's ListenPort.
// Each wait has its limit; a limit of 0 does not wait.
class PmsEnd {
  public:
    using Ms = std::chrono::milliseconds;
    // The limit of a wait in the tests: far beyond any wait of the lock side.
    static constexpr Ms Patience{15000};
    // A limit that is none.
    static constexpr Ms Forever = Ms::max();

    // Throws FiasCodePageError for a code page the link could not use.
    // `wallClock` dates the LS that starts the handshake.
    explicit PmsEnd(const std::string& codePage = "UTF-8");
    PmsEnd(const std::string& codePage, const Clock& wallClock);
    ~PmsEnd();
    PmsEnd(const PmsEnd&) = delete;
    PmsEnd& operator=(const PmsEnd&) = delete;

    // Each record sent ("> LS|...") and taken ("< LA|") as a line on `out`.
    void EchoTo(std::ostream& out) { echo_ = &out; }

    // Listens at `port` (0: a free one) on the IPv4 address `address`, for
    // a lock side whose PmsAddress names it; the port. Throws PmsEndError.
    std::uint16_t Listen(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
    // Takes the lock side's next connection in place of the one held;
    // false when none came in time.
    bool Accept(Ms limit = Patience);
    // Connects to the lock side's ListenPort on this machine, trying until
    // it listens, from the loopback address `from`. Throws PmsEndError.
    void Connect(std::uint16_t port, Ms limit = Patience, const std::string& from = "127.0.0.1");
    // Connects once to the lock side's ListenPort at `host`, each of its
    // addresses in turn. Throws PmsEndError saying why it failed.
    void ConnectTo(const std::string& host, std::uint16_t port, Ms limit);
    // Closes the connection at once, without LE.
    void Drop();

    // The bytes as they are.
    void SendBytes(std::string_view bytes);
    // A record's text, converted from UTF-8 and framed; throws PmsEndError
    // when it does not go into the code page or holds STX or ETX.
    void Send(const std::string& text);
    // The next record from the lock side, as UTF-8 text; nullopt when the
    // link closed or nothing came in time. Throws PmsEndError for a record
    // that is not in the code page or that the framer dropped.
    std::optional<std::string> Next(Ms limit = Patience);
    // Records up to and including the first of `type`; throws PmsEndError,
    // naming what came, when none comes.
    std::vector<std::string> Until(const std::string& type, Ms limit = Patience);
    // Whether the lock side closed the connection within `limit`, records
    // still unread or arriving meanwhile aside.
    bool ClosedByLockSide(Ms limit = Patience);

    // LS; the lock side's LD, LRs and LA (returned), each LS of its own
    // answered with LA; then LA.
    std::vector<std::string> Handshake(Ms limit = Patience);
    // One key record, and the answer to it (the next KA, or KZ for a KZ);
    // throws PmsEndError when the lock side ends the link or none comes.
    std::string Ask(const std::string& record, Ms limit = Patience);
    // LE, and the lock side's LE within `limit`; whether it came.
    bool End(Ms limit = Ms(2000));

    // Whole records sent and taken so far.
    int RecordsSent() const { return sent_; }
    int RecordsTaken() const { return taken_; }

  private:
    bool Fill(const Deadline& deadline); // false: closed, or no bytes in time
    void Echo(std::string_view mark, std::string_view text) const;
    void Opened(int fd);

    FiasCodePage codePage_;
    const Clock& clock_;
    std::ostream* echo_ = nullptr;
    UniqueFd listener_;
    UniqueFd link_;
    FiasFramer framer_;
    std::deque<FiasFrame> frames_; // cut from the bytes, not yet taken
    bool closed_ = false;
    int sent_ = 0, taken_ = 0;
};

// The value of field `id` in a record's text ("" when absent).
std::string RecordField(std::string_view record, std::string_view id);

} // namespace keyvane
