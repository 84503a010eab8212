/*
 * Builds the "purchase" event from a price, currency, success flag and item fields, each added
 * only when present.
 */
#include "sdk/tally/BBXTallyPurchaseEvent.h"

BBXTallyPurchaseEvent::BBXTallyPurchaseEvent(const std::optional<tally::Decimal>& price,
                                             const std::optional<std::string>& currency, std::optional<bool> success,
                                             const std::optional<std::string>& itemName,
                                             const std::optional<std::string>& itemId,
                                             const std::optional<std::string>& itemType,
                                             const std::optional<Dictionary>& customAttributes)
    : BBXTallyPredefinedEvent("purchase", customAttributes) {
    // A price that cannot be shifted into range adds no "item_price"; 9.99 gives 9990000.
    addPredefinedNumber(serializePriceToMicros(price), "item_price");
    addPredefinedString(currency, "currency");
    addPredefinedString(serializeSuccess(success), "success");
    addPredefinedString(itemName, "item_name");
    // The parameters take the identifier before the type, and Tally passes its itemId and itemType
    // in that order to match.
    addPredefinedString(itemId, "item_id");
    addPredefinedString(itemType, "item_type");
}
