#include "desk/CardOrder.h"

#include "common/TextConvert.h"

namespace keyvane {

std::string IntentRequestText(const CardOrder& order) {
    std::string text = AsciiUpper(order.From.Way);
    if (!order.What.empty())
        text += " " + order.What;
    if (!order.From.Who.empty())
        text += " from " + order.From.Who;
    return text;
}

} // namespace keyvane
