/*
 * Loads an optional CSV mapping PMS room numbers to lock rooms (building, floor, room code) and
 * looks rooms up in both directions. Load refuses the whole file on its first bad line and names
 * that line; a missing file gives an empty map. A room the file does not list falls back to a
 * default derived from an all-digit number. The reverse lookup accepts a code only when that
 * default gives the same code back.
 */
#include "desk/RoomMap.h"

#include "common/TextConvert.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace keyvane {
namespace {

// Larger files are refused before reading, keeping the whole-file read into memory bounded.
constexpr std::size_t MaxFileSize = 1024 * 1024;

bool AllDigits(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Pads to four digits and takes the first two as the floor: "512" gives building "00", floor "05",
// room "0512"; "12345" gives floor "12", room "12345".
std::optional<LockRoom> DefaultRoom(std::string_view number) {
    if (!AllDigits(number) || number.size() > RoomMap::MaxRoomCode)
        return std::nullopt;
    std::string room(number);
    if (room.size() < 4)
        room.insert(0, 4 - room.size(), '0');
    return LockRoom{"00", room.substr(0, 2), room};
}

// A trailing comma yields an empty last field and "a,,b" keeps its empty middle field, so the
// field count checked by Load is exact.
std::vector<std::string> SplitFields(std::string_view line) {
    std::vector<std::string> fields;
    while (true) {
        const std::size_t comma = line.find(',');
        fields.emplace_back(Trim(line.substr(0, comma)));
        if (comma == std::string_view::npos)
            return fields;
        line.remove_prefix(comma + 1);
    }
}

// Called only after the line is known to have four fields; the names match without regard to case.
bool IsHeader(const std::vector<std::string>& f) {
    const char* names[] = {"RN", "building", "floor", "room"};
    for (std::size_t i = 0; i < 4; ++i)
        if (strcasecmp(f[i].c_str(), names[i]) != 0)
            return false;
    return true;
}

} // namespace

RoomMap RoomMap::Load(const std::string& path) {
    RoomMap rooms;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A missing file is not an error: every room then uses its default.
        if (errno == ENOENT)
            return rooms;
        throw RoomMapError(path + " cannot be read: " + std::strerror(errno));
    }
    // Checked before opening, so a directory or device is never read and the size cap holds.
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(MaxFileSize))
        throw RoomMapError(path + " cannot be read: not a regular file of at most 1 MiB");
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (!in)
        throw RoomMapError(path + " cannot be read");

    // First line of each room number and each lock code, so a duplicate's message can point back
    // to it.
    std::map<std::string, std::size_t, std::less<>> lineOfNumber, lineOfCode;
    std::string line;
    bool first = true;
    // Counts every physical line, blanks and comments included, so messages match the file as an
    // editor shows it.
    for (std::size_t number = 1; std::getline(content, line); ++number) {
        // A UTF-8 byte-order mark on the first line would otherwise become part of the first RN.
        if (number == 1 && line.starts_with("\xEF\xBB\xBF"))
            line.erase(0, 3);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == '#')
            continue;
        const auto refuse = [&](const std::string& why) {
            throw RoomMapError(path + " line " + std::to_string(number) + " (" +
                               ShowControlBytes(text) + "): " + why);
        };
        const std::vector<std::string> f = SplitFields(text);
        if (f.size() != 4)
            refuse("a line is RN,building,floor,room");
        // Only the first data line may be a header; exchange clears the flag even when that line
        // is data, so a later header-like row is read as a room.
        if (std::exchange(first, false) && IsHeader(f))
            continue;
        for (const auto& value : f)
            if (value.empty() || HasControlCharacter(value))
                refuse("each of RN, building, floor and room must be given, without control "
                       "characters");
        if (f[3].size() > MaxRoomCode)
            refuse("the lock's room code has at most 8 characters");
        if (auto [it, added] = lineOfNumber.emplace(f[0], number); !added)
            refuse("room " + f[0] + " is on line " + std::to_string(it->second) + " already");
        if (auto [it, added] = lineOfCode.emplace(f[3], number); !added)
            refuse("room code " + f[3] + " is on line " + std::to_string(it->second) + " already");
        // Both maps are filled together, and the duplicate checks above keep each one-to-one.
        rooms.byNumber_.emplace(f[0], LockRoom{f[1], f[2], f[3]});
        rooms.byCode_.emplace(f[3], f[0]);
    }
    return rooms;
}

std::optional<LockRoom> RoomMap::Find(std::string_view roomNumber) const {
    const std::string_view number = Trim(roomNumber);
    if (auto it = byNumber_.find(number); it != byNumber_.end())
        return it->second;
    // An unlisted number takes its default unless that code belongs to a listed room: with
    // "101,A,1,0512" in the file, "512" finds nothing.
    auto room = DefaultRoom(number);
    // Two PMS rooms must never share one lock room.
    if (room && byCode_.contains(room->Room))
        return std::nullopt;
    return room;
}

std::optional<std::string> RoomMap::RoomNumber(std::string_view roomCode) const {
    if (auto it = byCode_.find(roomCode); it != byCode_.end())
        return it->second;
    // Only all-digit codes of four to eight characters can have come from a default.
    if (!AllDigits(roomCode) || roomCode.size() < 4 || roomCode.size() > MaxRoomCode)
        return std::nullopt;
    // Strips leading zeros but keeps at least one digit: "0512" gives "512", "0000" gives "0".
    const std::size_t zeros = std::min(roomCode.find_first_not_of('0'), roomCode.size() - 1);
    std::string number(roomCode.substr(zeros));
    const auto room = Find(number);
    // The round trip refuses codes the default would not produce: "00512" strips to "512", whose
    // default is "0512", so it is refused; so is a number the file maps elsewhere.
    if (!room || room->Room != roomCode)
        return std::nullopt;
    return number;
}

} // namespace keyvane
