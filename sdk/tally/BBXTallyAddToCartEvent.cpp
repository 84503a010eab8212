/*
 * Builds the predefined "add_to_cart" event: each optional argument is added under a fixed
 * attribute name, and any custom attributes pass to the base class.
 */
#include "sdk/tally/BBXTallyAddToCartEvent.h"

BBXTallyAddToCartEvent::BBXTallyAddToCartEvent(const std::optional<tally::Decimal>& price,
                                               const std::optional<std::string>& currency,
                                               const std::optional<std::string>& itemName,
                                               const std::optional<std::string>& itemType,
                                               const std::optional<std::string>& itemId,
                                               const std::optional<Dictionary>& customAttributes)
    : BBXTallyPredefinedEvent("add_to_cart", customAttributes) {
    // The price is added as a number after serializePriceToMicros, and the other fields are added
    // as strings.
    addPredefinedNumber(serializePriceToMicros(price), "item_price");
    addPredefinedString(currency, "currency");
    addPredefinedString(itemName, "item_name");
    addPredefinedString(itemType, "item_type");
    addPredefinedString(itemId, "item_id");
}
