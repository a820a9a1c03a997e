#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

// What the framer found in the bytes it was fed: a whole record (the bytes
// between STX and ETX), or a record it dropped, with one line saying why.
struct FiasFrame {
    enum class Kind { Record, Dropped };
    Kind FrameKind = Kind::Record;
    std::string Bytes; // Record: the record; Dropped: the line to log
};

// Cuts a byte stream into records framed by STX (0x02) and ETX (0x03), in
// whatever chunks the bytes come. Bytes outside a frame are skipped. An STX
// inside an unfinished record drops what came before it and starts over: a
// PMS that lost its place resends whole records, so the later STX is the
// one to trust. A record longer than MaxRecordBytes is dropped as soon as it
// passes the limit, reported once, and skipped up to its ETX (or the next
// STX). Nothing fed to it ends it; it holds at most MaxRecordBytes.
class FiasFramer {
  public:
    static constexpr std::size_t MaxRecordBytes = 2000;
    static constexpr char STX = '\x02';
    static constexpr char ETX = '\x03';

    // The records and drops completed by `chunk`, in the order they ended.
    std::vector<FiasFrame> Feed(std::string_view chunk);

  private:
    enum class State { Outside, Inside, Skipping };
    State state_ = State::Outside;
    std::string record_;
};

// STX, the record's bytes, ETX; empty when the bytes hold STX or ETX
// themselves, since the PMS could not read them back as one record.
std::string FiasFramed(std::string_view recordBytes);

// Whether `bytes` is exactly one framed record: STX first, ETX last, neither
// anywhere between, and no more than MaxRecordBytes inside.
bool IsWellFramed(std::string_view bytes);

} // namespace keyvane
