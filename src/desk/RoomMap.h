#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keyvane {

// A room file that cannot be used; the message names the file and the line.
class RoomMapError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The lock's codes for one room. Room is the code the card carries (at most
// 8 characters); building and floor go with it into the room's stored stay.
struct LockRoom {
    std::string Building, Floor, Room;
    bool operator==(const LockRoom&) const = default;
};

// The PMS's room numbers and the lock's rooms, both ways. FiasRooms.csv
// holds one room a line, "RN,building,floor,room", blanks around each value
// cut; blank lines, lines starting with "#" and a first line
// "RN,building,floor,room" are skipped. A room number without a line
// follows the default rule: building "00", the number left-padded with
// zeros to four characters, the floor its first two characters.
class RoomMap {
  public:
    static constexpr std::size_t MaxRoomCode = 8;

    // The default rule alone.
    RoomMap() = default;
    // No file: the default rule alone. A file that is there but does not
    // read, or a line that does not, throws RoomMapError.
    static RoomMap Load(const std::string& path);

    // The lock's room for a PMS room number (blanks around it cut); nullopt
    // when neither the file nor the default rule gives one, or when the
    // default rule's room is another room number's in the file.
    std::optional<LockRoom> Find(std::string_view roomNumber) const;
    // The PMS room number for the room code a card carries.
    std::optional<std::string> RoomNumber(std::string_view roomCode) const;

  private:
    std::map<std::string, LockRoom, std::less<>> byNumber_;
    std::map<std::string, std::string, std::less<>> byCode_;
};

} // namespace keyvane
