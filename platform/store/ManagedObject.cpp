/*
 * Implements property storage and key-value access for one managed object. Values live in a sparse
 * slot list, and each of the loaded, changed, event-changed and changed-during-save masks holds
 * one bit per property index. Reads go through loadedValue, which asks the context to fulfil the
 * fault when a property of a saved object was never loaded. Writes go through setValueForKey,
 * which checks the value against the property's type, stores it, marks the key changed and reports
 * to the context. A to-one write also marks the inverse to-many key on the old and new
 * destinations, and to-many reads are fetches of destinations whose inverse holds this object's
 * ID.
 */
#include "platform/store/ManagedObject.h"

#include <mutex>

#include "platform/store/Context.h"

namespace store {

namespace {
// A shared nil that loadedValue can return by reference when no slot holds a value, so the
// reference outlives the call.
const Value kNil;

// Masks are 64 bits wide. Indexes stay below 64 because the model refuses entities with more than
// 64 properties.
uint64_t bit(int property) { return uint64_t(1) << property; }
}  // namespace

ManagedObject::~ManagedObject() {
    if (!anchor_) return;
    // A reader lock is enough here: many destructors may run at once, and only the context's end
    // takes the writer lock.
    std::shared_lock lock(anchor_->mutex);
    if (anchor_->context) anchor_->context->unregister(*this);
}

const Value* ManagedObject::slot(int property) const { return slots_.find(property); }

void ManagedObject::storeSlot(int property, Value value) {
    slots_.set(property, std::move(value));
    // Setting the loaded bit keeps a later read of this property from firing the fault again.
    loaded_ |= bit(property);
}

const Value& ManagedObject::loadedValue(int property) const {
    // An inserted object has no row to read, and an object without a context cannot load one, so
    // their unloaded properties read as nil. The const_cast is needed because filling the fault
    // changes the object inside a const read.
    if (!(loaded_ & bit(property)) && context_ && !inserted_) context_->fulfillFault(const_cast<ManagedObject&>(*this));
    const Value* v = slot(property);
    return v ? *v : kNil;
}

bool ManagedObject::hasReadableRow() const {
    if (isFault() && context_ && !inserted_) context_->fulfillFault(const_cast<ManagedObject&>(*this));
    return !unreadable_;
}

void ManagedObject::markChanged(int property) {
    // Only the first change since the last save reports the object through noteChanged, so the
    // context hears of it once. Inserted and deleted objects are not reported this way.
    bool wasClean = changed_ == 0;
    changed_ |= bit(property);
    eventChanged_ |= bit(property);
    changedDuringSave_ |= bit(property);
    if (!context_) return;
    if (wasClean && !inserted_ && !deleted_) context_->noteChanged(*this);
    // Every change is reported as an event change, even when the object was already dirty.
    context_->noteEventChange();
}

Value ManagedObject::valueForKey(std::string_view key) const {
    int index = entity_->propertyIndex(key);
    // An unknown key reads as nil instead of failing.
    if (index < 0) return {};
    if (entity_->property(index).isToMany()) {
        std::vector<Value> ids;
        // The members come from a fetch, so the result reflects the destinations' current inverse
        // values.
        for (const auto& member : objectsForKey(key)) ids.emplace_back(member->objectID());
        return Value(std::move(ids));
    }
    return loadedValue(index);
}

bool ManagedObject::setValueForKey(std::string_view key, const Value& value) {
    int index = entity_->propertyIndex(key);
    // A deleted object refuses every write, as does an unknown key.
    if (index < 0 || deleted_) return false;
    // The context's children read its changed objects from their own threads.
    std::unique_lock<std::recursive_mutex> lock;
    if (context_) lock = std::unique_lock(context_->mutex_);
    const Property& p = entity_->property(index);
    Value stored;
    // A to-many cannot be set directly. Its members change through their inverse to-one, for
    // example by addObjectForKey.
    if (p.isToMany()) return false;
    if (p.isToOne()) {
        // A to-one takes nil, or an object value whose ID belongs to the destination entity. An ID
        // of any other entity is refused.
        if (!value.isNull() && !(value.kind() == Value::Kind::Object && value.objectID().entity == p.destinationEntity))
            return false;
        stored = value;
    } else if (!value.isNull()) {
        switch (p.type) {
        case AttributeType::String:
            if (value.kind() != Value::Kind::String) return false;
            stored = value;
            break;
        case AttributeType::Integer:
            if (!value.isNumeric()) return false;
            // Numbers are converted to the attribute's own type. A double given to an Integer
            // attribute is stored as its integerValue, so it reads back as an integer.
            stored = Value(value.integerValue());
            break;
        case AttributeType::Double:
            if (!value.isNumeric()) return false;
            stored = Value(value.doubleValue());
            break;
        case AttributeType::Boolean:
            if (!value.isNumeric()) return false;
            stored = Value(value.boolValue());
            break;
        case AttributeType::Date:
            if (value.kind() != Value::Kind::Date) return false;
            stored = value;
            break;
        case AttributeType::Binary:
            if (value.kind() != Value::Kind::Data) return false;
            stored = value;
            break;
        }
    }
    Value previous;
    if (p.isToOne()) previous = loadedValue(index);  // its inverse side changes too
    else if (const Value* current = slot(index); current && *current == stored) return true;
    // Setting the same destination again changes nothing, and neither side is marked.
    if (p.isToOne() && previous == stored) return true;
    storeSlot(index, stored);
    markChanged(index);
    // Moving from destination A to B marks the inverse to-many key on both A and B. A nil side is
    // skipped, as is a destination the context cannot find or that was deleted.
    if (p.isToOne() && p.inverseIndex >= 0 && context_) {
        // The destinations' to-many sets changed: they report the key as changed.
        for (const Value* side : {&previous, &stored}) {
            if (side->isNull()) continue;
            auto destination = context_->objectWithID(side->objectID());
            if (destination && !destination->deleted_) destination->markChanged(p.inverseIndex);
        }
    }
    return true;
}

Value ManagedObject::valueForKeyPath(const KeyPath& keyPath) const {
    if (keyPath.empty()) return {};
    const ManagedObject* current = this;
    std::shared_ptr<ManagedObject> hold;
    // Follows every key but the last through to-one relationships. For ["owner", "name"] it reads
    // the owner's ID, looks up that object, then reads its name. Any missing, non-to-one or nil
    // link gives nil. hold keeps each intermediate object alive while current points to it.
    for (size_t i = 0; i + 1 < keyPath.size(); ++i) {
        int index = current->entity_->propertyIndex(keyPath[i]);
        if (index < 0 || !current->entity_->property(index).isToOne() || !current->context_) return {};
        Value id = current->loadedValue(index);
        if (id.isNull()) return {};
        hold = current->context_->objectWithID(id.objectID());
        if (!hold) return {};
        current = hold.get();
    }
    return current->valueForKey(keyPath.back());
}

std::shared_ptr<ManagedObject> ManagedObject::objectForKey(std::string_view key) const {
    int index = entity_->propertyIndex(key);
    if (index < 0 || !entity_->property(index).isToOne() || !context_) return nullptr;
    // loadedValue fires the fault if needed. A nil ID, or an ID the context cannot resolve, gives
    // null.
    const Value& id = loadedValue(index);
    return id.isNull() ? nullptr : context_->objectWithID(id.objectID());
}

bool ManagedObject::setObjectForKey(std::string_view key, const std::shared_ptr<ManagedObject>& object) {
    return setValueForKey(key, object ? Value(object->objectID()) : Value());
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObject::objectsForKey(std::string_view key) const {
    const Property* p = entity_->property(key);
    if (!p || !p->isToMany() || !context_) return {};
    const Entity& destination = context_->model().entity(p->destinationEntity);
    FetchRequest request(destination.name());
    // Members are the destination objects whose inverse to-one equals this object's ID.
    request.predicate = Predicate::comparison(p->inverse, Operator::Equal, Value(id_));
    auto members = context_->fetch(request);
    // A failed fetch gives an empty list, the same answer as a relationship with no members.
    return members ? std::move(members.value()) : std::vector<std::shared_ptr<ManagedObject>>{};
}

void ManagedObject::addObjectForKey(std::string_view key, const std::shared_ptr<ManagedObject>& object) {
    const Property* p = entity_->property(key);
    // Pointing the member's inverse at this object also takes it out of any other owner's set.
    if (p && p->isToMany() && object) object->setValueForKey(p->inverse, Value(id_));
}

void ManagedObject::removeObjectForKey(std::string_view key, const std::shared_ptr<ManagedObject>& object) {
    const Property* p = entity_->property(key);
    if (!p || !p->isToMany() || !object) return;
    // The inverse is cleared only when it names this object, so removing a member of another owner
    // changes nothing.
    if (object->valueForKey(p->inverse) == Value(id_)) object->setValueForKey(p->inverse, Value());
}

// Turns a mask into property names by index. A mask of 0b101 gives the names of properties 0 and
// 2.
std::vector<std::string> ManagedObject::keysOf(uint64_t mask) const {
    std::vector<std::string> keys;
    for (size_t i = 0; i < entity_->properties().size(); ++i)
        if (mask & bit(static_cast<int>(i))) keys.push_back(entity_->properties()[i].name);
    return keys;
}

std::vector<std::string> ManagedObject::changedKeys() const { return keysOf(changed_); }
std::vector<std::string> ManagedObject::changedKeysForCurrentEvent() const { return keysOf(eventChanged_); }

bool ManagedObject::hasChangedKey(std::string_view key) const {
    int index = entity_->propertyIndex(key);
    // An unknown key answers false.
    return index >= 0 && (changed_ & bit(index));
}

std::optional<std::string> ManagedObject::stringForKey(std::string_view key) const {
    Value v = valueForKey(key);
    // Nil and values of other kinds give nullopt.
    if (v.kind() != Value::Kind::String) return std::nullopt;
    return v.string();
}

std::shared_ptr<const std::string> ManagedObject::sharedStringForKey(std::string_view key) const {
    return valueForKey(key).sharedString();
}

std::optional<int64_t> ManagedObject::integerForKey(std::string_view key) const {
    Value v = valueForKey(key);
    // Any numeric kind is accepted and converted, so a boolean or double attribute also answers
    // here.
    if (!v.isNumeric()) return std::nullopt;
    return v.integerValue();
}

std::optional<double> ManagedObject::doubleForKey(std::string_view key) const {
    Value v = valueForKey(key);
    if (!v.isNumeric()) return std::nullopt;
    return v.doubleValue();
}

std::optional<bool> ManagedObject::boolForKey(std::string_view key) const {
    Value v = valueForKey(key);
    if (!v.isNumeric()) return std::nullopt;
    return v.boolValue();
}

std::optional<foundation::Date> ManagedObject::dateForKey(std::string_view key) const {
    Value v = valueForKey(key);
    if (v.kind() != Value::Kind::Date) return std::nullopt;
    return foundation::Date(v.dateSeconds());
}

std::optional<foundation::Data> ManagedObject::dataForKey(std::string_view key) const {
    Value v = valueForKey(key);
    if (v.kind() != Value::Kind::Data) return std::nullopt;
    return foundation::Data(v.data());
}

void ManagedObject::setOptionalString(std::string_view key, const std::optional<std::string>& value) {
    // An empty optional writes nil, clearing the property. The false answer of setValueForKey is
    // not passed on to the caller.
    setValueForKey(key, value ? Value(*value) : Value());
}
void ManagedObject::setOptionalInteger(std::string_view key, std::optional<int64_t> value) {
    setValueForKey(key, value ? Value(*value) : Value());
}
void ManagedObject::setOptionalDouble(std::string_view key, std::optional<double> value) {
    setValueForKey(key, value ? Value(*value) : Value());
}
void ManagedObject::setOptionalBool(std::string_view key, std::optional<bool> value) {
    setValueForKey(key, value ? Value(*value) : Value());
}
void ManagedObject::setOptionalDate(std::string_view key, const std::optional<foundation::Date>& value) {
    // A date is stored as its seconds since 1970.
    setValueForKey(key, value ? Value::date(value->timeIntervalSince1970()) : Value());
}
void ManagedObject::setOptionalData(std::string_view key, const std::optional<foundation::Data>& value) {
    // The bytes are copied into the value.
    setValueForKey(key, value ? Value(Value::Bytes(value->bytes(), value->bytes() + value->length())) : Value());
}
void ManagedObject::setSharedString(std::string_view key, std::shared_ptr<const std::string> value) {
    setValueForKey(key, Value(std::move(value)));
}

}  // namespace store
