#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keyvane::test {

// The PMS's end of a FIAS link, as a test plays it over loopback: records
// framed with STX and ETX both ways, in the link's code page, and the
// handshake a PMS does. It listens for a lock side whose PmsAddress names
// it, or connects to a lock side's ListenPort.
class FakePms {
  public:
    using Ms = std::chrono::milliseconds;
    static constexpr Ms Patience{15000};

    explicit FakePms(std::string codePage = "UTF-8");
    ~FakePms();
    FakePms(const FakePms&) = delete;
    FakePms& operator=(const FakePms&) = delete;

    // Listens on a free loopback port; the lock side's PmsAddress is
    // 127.0.0.1 and this port.
    std::uint16_t Listen();
    // Takes the lock side's next connection; false when none came in time.
    bool Accept(Ms limit = Patience);
    // Connects to the lock side's ListenPort, trying until it listens, from
    // the loopback address `from`.
    void Connect(std::uint16_t port, Ms limit = Patience, const std::string& from = "127.0.0.1");
    // Closes the connection at once, without LE.
    void Drop();

    // The bytes as they are.
    void SendBytes(const std::string& bytes);
    // A record's text, converted from UTF-8 and framed.
    void Send(const std::string& text);
    // The next record from the lock side, as UTF-8 text; nullopt when the
    // link closed or nothing came in time.
    std::optional<std::string> Next(Ms limit = Patience);
    // Records up to and including the first of `type`; throws when none
    // comes.
    std::vector<std::string> Until(const std::string& type, Ms limit = Patience);
    // Whether the lock side closed the connection within `limit`, records
    // still unread or arriving meanwhile aside.
    bool ClosedByLockSide(Ms limit = Patience);

    // LS; the lock side's LD, LRs and LA (returned); LA.
    std::vector<std::string> Handshake();
    // One key record, and the answer to it (the next KA or KZ).
    std::string Ask(const std::string& record);

    // Whole records sent and taken so far.
    int RecordsSent() const { return sent_; }
    int RecordsTaken() const { return taken_; }

  private:
    bool Fill(Ms limit); // false: closed or no bytes in time

    std::string codePage_;
    int listenFd_ = -1;
    int fd_ = -1;
    std::string inbox_; // bytes not yet cut into records
    bool closed_ = false;
    int sent_ = 0, taken_ = 0;
};

// The value of field `id` in a record's text ("" when absent).
std::string Field(const std::string& record, const std::string& id);

} // namespace keyvane::test
