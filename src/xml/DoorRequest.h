#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keyvane {

// A request that cannot be handled: the XML reader rejected it, a child is
// missing or a value does not read. It ends the request without a reply.
class RequestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One parsed request document: the root is its first top-level element, its
// children are taken by position (elements only, document order, from 0).
// No DTD is processed and no external entity is ever read.
class DoorRequest {
  public:
    // Throws RequestError when the text holds no element or its markup is broken.
    explicit DoorRequest(std::string_view text);
    ~DoorRequest();
    DoorRequest(const DoorRequest&) = delete;
    DoorRequest& operator=(const DoorRequest&) = delete;

    // The `type` attribute (name matched without regard to case), trimmed of
    // blanks and control characters; empty when absent.
    std::string Kind() const;

    // Text of the child at `position`, entities resolved; RequestError when
    // there is no such child.
    std::string ChildText(int position) const;
    bool HasChild(int position) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The copy flag of position 10: "True" in any letter case or a number other
// than 0; anything else, the empty text included, is false.
bool ReadCopyFlag(std::string_view text);

} // namespace keyvane
