/*
 * Cuts incoming bytes into FIAS records and frames outgoing ones. Feed keeps the unfinished record
 * and its state between calls, so one record may span many chunks. Start gives the log a readable
 * prefix of any record that is dropped. FiasFramed and IsWellFramed apply the same STX/ETX and
 * size rules to a single record.
 */
#include "fias/FiasFramer.h"

namespace keyvane {
namespace {

// The first bytes of a dropped record, enough for the log to show whose it was.
std::string Start(std::string_view bytes) {
    // Up to 24 bytes are shown, each control byte or DEL as '.', so the log line stays printable.
    std::string shown;
    for (const char c : bytes.substr(0, 24)) {
        const auto b = static_cast<unsigned char>(c);
        shown += b < 0x20 || b == 0x7F ? '.' : c;
    }
    return shown;
}

} // namespace

std::vector<FiasFrame> FiasFramer::Feed(std::string_view chunk) {
    std::vector<FiasFrame> frames;
    for (const char c : chunk) {
        // STX is checked before the state switch, so it also ends Skipping and starts a new
        // record.
        if (c == STX) {
            if (state_ == State::Inside)
                frames.push_back(
                    {FiasFrame::Kind::Dropped,
                     "FIAS record cut short by a new STX, dropped: " + Start(record_)});
            record_.clear();
            state_ = State::Inside;
            continue;
        }
        switch (state_) {
        case State::Outside:
            break;
        case State::Skipping:
            if (c == ETX)
                state_ = State::Outside;
            break;
        case State::Inside:
            if (c == ETX) {
                frames.push_back({FiasFrame::Kind::Record, std::move(record_)});
                // A moved-from string has no stated contents, so it is cleared to start the next
                // record empty.
                record_.clear();
                state_ = State::Outside;
            } else if (record_.size() == MaxRecordBytes) {
                frames.push_back({FiasFrame::Kind::Dropped,
                                  "FIAS record longer than " + std::to_string(MaxRecordBytes) +
                                      " bytes, dropped: " + Start(record_)});
                record_.clear();
                state_ = State::Skipping;
            } else {
                record_ += c;
            }
            break;
        }
    }
    return frames;
}

std::string FiasFramed(std::string_view recordBytes) {
    if (recordBytes.find_first_of(std::string_view("\x02\x03", 2)) != std::string_view::npos)
        return {};
    std::string framed;
    framed.reserve(recordBytes.size() + 2);
    framed += FiasFramer::STX;
    framed += recordBytes;
    framed += FiasFramer::ETX;
    return framed;
}

bool IsWellFramed(std::string_view bytes) {
    if (bytes.size() < 2 || bytes.front() != FiasFramer::STX || bytes.back() != FiasFramer::ETX)
        return false;
    const std::string_view inside = bytes.substr(1, bytes.size() - 2);
    return inside.size() <= FiasFramer::MaxRecordBytes &&
           inside.find_first_of(std::string_view("\x02\x03", 2)) == std::string_view::npos;
}

} // namespace keyvane
