/*
 * Builds the "start_checkout" event from a total price, a currency and an item count, each added
 * only when usable.
 */
#include "sdk/tally/BBXTallyStartCheckoutEvent.h"

BBXTallyStartCheckoutEvent::BBXTallyStartCheckoutEvent(const std::optional<tally::Decimal>& price,
                                                       const std::optional<std::string>& currency,
                                                       const std::optional<foundation::PlistValue>& itemCount,
                                                       const std::optional<Dictionary>& customAttributes)
    : BBXTallyPredefinedEvent("start_checkout", customAttributes) {
    // The key is "total_price", not "item_price"; 20.5 becomes 20500000.
    addPredefinedNumber(serializePriceToMicros(price), "total_price");
    addPredefinedString(currency, "currency");
    // The count is cut toward zero, so 3.9 gives 3; a non-number adds nothing.
    addPredefinedNumber(serializeNSNumberAsInteger(itemCount), "item_count");
}
