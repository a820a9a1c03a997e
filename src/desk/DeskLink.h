#pragma once

#include "desk/CardOrder.h"
#include "desk/CardOutcome.h"
#include "desk/EncoderDirectory.h"

#include <chrono>
#include <stdexcept>

namespace keyvane {

// Another desk that did not answer an order: refused, unreachable, no
// whole answer in time, or the exchange cancelled.
class DeskLinkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How this desk hands an order for another desk's encoder to that desk.
// The card service knows only this; how the desks talk is the link's.
class DeskLink {
  public:
    virtual ~DeskLink();
    // The other desk's outcome of `order` (Issue, ReadCard, ReadNumber or
    // Erase) on its encoder, within `limit`. Throws DeskLinkError.
    virtual CardOutcome Send(const EncoderRoute& desk, const CardOrder& order,
                             std::chrono::milliseconds limit) = 0;
};

// The desk's XML port, as the PMS speaks it: the request's reply tells
// written or not and the card's number, nothing more.
class XmlDeskLink : public DeskLink {
  public:
    CardOutcome Send(const EncoderRoute& desk, const CardOrder& order,
                     std::chrono::milliseconds limit) override;
};

} // namespace keyvane
